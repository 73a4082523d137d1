// Captures of one tape side laid over each other before any bit is decided.
// Each deck adds hiss of its own, so where a program's pulses sit so little
// above it that neither capture alone shows its start, their envelopes
// summed, each aligned against the first, stand about 3 dB further out of
// it. The decks' speeds wander apart (wow, and where the captures began), so
// the alignment is followed as the recordings go: found widely where the
// pulses begin, by how the two envelopes correlate, then kept within a few
// samples from one block to the next; where they stop correlating (the
// silence between programs, a dropout of one deck) the first capture's
// envelope goes on alone until they are found again. Two decks rarely run
// at one speed: how far the lag has moved since the captures first
// correlated carries it on through the silences, and the search where the
// pulses begin again widens with the time since they last correlated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "front_end.h"

// The envelope's mean over blocks of this length: what the first alignment
// of whole recordings works on.
constexpr double CoarseBlockSeconds = 0.002;

// How many envelope samples the second recording lags the first by, on
// average, from their envelopes' means over blocks of `blockLength` samples
// (CoarseBlockSeconds), within `reachSeconds` either way; 0 when they do not
// correlate.
int64_t CoarseLag(const std::vector<float>& first, const std::vector<float>& second, size_t blockLength, double reachSeconds);

class EnvelopeStack {
 public:
  // `rate`: the envelope rate of every capture; `lags`: each capture's
  // coarse lag against the first, in envelope samples (the first's 0).
  EnvelopeStack(double rate, std::vector<int64_t> lags);
  void Push(size_t capture, const EnvelopeSample* samples, size_t count);
  // The capture has no more samples.
  void End(size_t capture);
  // Every sample of the first capture summed: the rest of the others is not needed.
  bool Done() const { return Captures.front().Ended && Next >= Captures.front().End(); }
  // Whether the stack waits for more of this capture before it can go on.
  bool Wants(size_t capture) const;
  // Appends the summed envelope as far as it can be made (all of it once
  // every capture has ended).
  void Take(std::vector<EnvelopeSample>& out);
  // The share of the first capture's samples from `from` to `to` (seconds)
  // that were summed with another capture aligned.
  double AlignedShare(double from, double to) const;
  // How many blocks were summed with each other capture aligned (for tests).
  size_t AlignedBlocks(size_t capture) const { return Captures[capture].Aligned; }
  int64_t Lag(size_t capture) const { return Captures[capture].Lag; }

 private:
  struct Capture {
    std::vector<EnvelopeSample> Samples;
    int64_t Base = 0;  // the index of Samples[0]
    bool Ended = false;
    int64_t Lag = 0;
    bool Locked = false;
    int64_t LastGood = 0;    // where it last correlated
    int64_t GoodLag = 0;     // and the lag there
    bool Found = false;      // it has correlated
    int64_t FirstGood = 0, FirstLag = 0;  // where it first did, and at what lag
    double Drift = 0;        // how far the lag moves per sample, the decks' speeds apart
    int64_t NextSearch = 0;  // while not locked: where to search widely next
    float Level = 0;         // its pulses' level, slowly followed
    size_t Aligned = 0;
    int64_t End() const { return Base + static_cast<int64_t>(Samples.size()); }
    float At(int64_t t) const { return Samples[static_cast<size_t>(t - Base)].Level; }
  };
  int64_t Needed(size_t capture) const;
  int64_t Expected(const Capture& other) const;
  int64_t SearchReach(const Capture& other) const;
  int64_t RoughLag(const Capture& other, int64_t expected, int64_t reach) const;
  void Track(Capture& other);
  double Correlation(const Capture& other, int64_t from, int64_t length, int64_t lag, int64_t step) const;
  void Trim();

  double Rate;
  int64_t Block, Window, WideReach, WideWindow, Reach, SearchEvery, LoseAfter, FarReach, RoughBlock;
  float FloorFall, FloorRise;
  std::vector<Capture> Captures;
  int64_t Next = 0;  // the next sample of the first capture to sum
  std::vector<std::pair<int64_t, int64_t>> AlignedSpans;  // of the first capture's samples, in order
  float Floor = 0;  // the hiss's in the sum
};
