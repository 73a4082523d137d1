// A second reading of one program, for a stretch the streaming reading left
// unsound: the frames between its start and its end, kept as each channel's
// baseband at about 11 kHz (mixed down at the pulses' frequency and
// low-passed, the phase kept), read again as a whole.
//
// Inside a burst the pulses keep their phase: a 1's pulses 5 to 9 go on in
// the phase of its first four. Each bit is scored coherently, the burst's
// mixer outputs summed as they stand before the amplitude is taken, so hiss
// in the quadrature and in the pauses does not add up, where an envelope
// would add it in at every sample. The chain of bits (each a 0 or a 1 with
// its length, the speed a slowly moving quantity) is found by dynamic
// programming over the whole span, then read again with the pulses'
// frequency and lengths taken from the speed the first chain measured.
//
// What a span costs is what is kept for each of its baseband samples: the
// baseband, in floats (8 bytes), its channels added as they come; for each
// chain, a byte telling how the sample was reached; the recording's peak,
// two bytes for each eight samples. A span of more than one channel is read
// twice, the first time for the channels' weights, which come from levels
// over all of it: that pass keeps each channel's magnitudes (4 bytes a
// channel) where the baseband is kept in the second. Everything else (the local level, the
// running sums, the scores) is worked out as the chain moves on and kept for
// a bit or two.
#pragma once

#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "biquad.h"

#include "tape_decoder.h"

struct RereadHints {
  double Speed = 1;        // the first reading's speed
  unsigned ExpectedSize = 0;  // the first reading's E_LINE - 16393, 0 when not known
  double Lead = 0.02;      // the span begins this long before the first reading's first burst (seconds)
  bool Anywhere = false;   // no first reading: the program may begin anywhere in the span
  size_t Frames = 0;       // the span's length in frames, where it is known (its baseband is kept in one piece)
};

class Rereader {
 public:
  Rereader(double rate, int channels, const RereadHints& hints);
  // Takes `count` interleaved frames of the span.
  void Push(const float* frames, size_t count);
  // Ends a pass over the span's frames: true where they are to be pushed
  // once more from the first. A span of more than one channel is read twice:
  // the first pass weighs the channels over all of it (keeping each one's
  // magnitudes, 4 bytes a sample), the second adds them as they come.
  bool Again();
  // Reads the span, a few ways (the pulses' level taken a few ways), the
  // likeliest first: each a program (Complete when all the bytes its E_LINE
  // asks for were read; Start and End in seconds from the span's first
  // frame; its levels measured as the streaming reading measures them), or
  // one with `Unread` saying why not. The baseband is taken up by it: a
  // reader reads once.
  std::vector<FoundProgram> Read();

 private:
  struct Channel {
    std::array<Biquad<double>, 2> LowI, LowQ;
    // The latest baseband samples, for the envelope, and the hiss: the
    // envelope's mean over each block of samples.
    std::array<std::complex<float>, 16> Recent{};
    std::vector<float> Hiss;
    double HissSum = 0;
  };

  FoundProgram ReadAt(const std::vector<std::complex<float>>& z, double share, double fs, int64_t startFrom, int64_t startTo) const;
  void Start();
  double LeaderHiss(int64_t from, int64_t to) const;

  double Rate;
  int ChannelCount;
  RereadHints Hints;
  unsigned Decimation;
  unsigned Phase = 0;
  double MixHz;
  std::complex<double> Phasor{1, 0}, Turn;
  size_t Pushed = 0, Kept = 0;
  size_t Box;  // baseband samples in the envelope's average
  std::vector<Channel> Channels;
  std::array<Biquad<double>, 2> LowPass;
  struct Weighing;
  std::shared_ptr<const Weighing> Weights;  // once known (after the first of two passes, or at the end of one)
  // The baseband read: the one channel's, or the channels added. In the
  // first of two passes it holds each sample's magnitude in each channel
  // instead, two channels to an element, one sample's after another's (the
  // baseband then takes their place); and each ordered pair's products are
  // summed.
  std::vector<std::complex<float>> Base;
  std::vector<std::complex<double>> Cross;
  std::vector<std::complex<float>> Values;  // one sample's channels
  // The largest sample of any channel over each block of baseband samples
  // (as KeptPeak keeps it), for the program's signal level; the block so far.
  std::vector<uint16_t> Peaks;
  float PeakNow = 0;
  size_t PeakFill = 0;
};
