// The second stage: the envelope in, whole programs out. The envelope is
// scaled against its local level (the strongest burst within about a bit's
// length either side) and a noise floor; a run of bursts at the spacing of
// bits starts a program; from there the bits are decided over the stream's timing: a bit
// is a burst of 4 or 9 pulses and its pause, 2.5 or 4.0 ms at nominal speed,
// back to back with the next, and the best-scoring chain of them is found by
// dynamic programming in a sliding window, so a weak burst, a burst cut in
// two or noise in a pause cannot shift the bits after it. The bytes are
// checked as a program's: name characters up to the one with the top bit,
// the system variables, and as many bytes as E_LINE says; a start that fails
// them is tried again from its next burst, so a false start cannot hide a
// program's real one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "front_end.h"

struct TapeWarning {
  double Time;       // seconds into the recording
  unsigned Bits;     // how many bits the stretch holds
  bool Dropout;      // the signal was gone (otherwise the pulse count was unclear)
};

struct FoundProgram {
  double Start = 0, End = 0;        // seconds into the recording
  std::vector<uint8_t> Name;        // ZX81 codes as saved, the last with its top bit
  std::vector<uint8_t> Image;       // the bytes after the name
  unsigned ExpectedSize = 0;        // E_LINE - 16393
  bool Complete = false;            // all ExpectedSize bytes were read
  double Speed = 1;                 // measured tape speed, 1 nominal
  double SignalLevel = 0;           // mean envelope in bursts and in pauses (full scale about 0.5)
  double NoiseLevel = 0;
  std::vector<TapeWarning> Warnings;
  // The image's bits that were dropouts or unclear: 8 * byte + bit from the top.
  std::vector<uint32_t> DoubtfulBits;
  unsigned StructureSetBits = 0;    // how many bits the program's structure turned the other way
  unsigned StructureSlips = 0;      // and how many stretches it read as a bit more or fewer
};

struct DecoderTuning {
  double Speed = 1;  // nominal speed correction (1.1: the tape ran 10 % fast)
};

class TapeDecoder {
 public:
  // `samples`, when not 0, is the most envelope samples the recording can give.
  TapeDecoder(double envelopeRate, double mixHz, const DecoderTuning& tuning, size_t samples = 0);
  void Push(const EnvelopeSample* samples, size_t count);
  // The recording has ended: decides what is still open.
  void Finish();
  // Programs completed (or cut off) since the last call, in tape order.
  std::vector<FoundProgram> TakePrograms();

 private:
  // The rings hold about 6 s of envelope; a recording known to be shorter
  // gets rings of twice its length, which it never wraps.
  static constexpr size_t LongestRing = size_t{1} << 16;
  // Back pointers: (length << 1) | bit, or one of these.
  static constexpr uint16_t NoBack = 0;
  static constexpr uint16_t StartBack = 1;

  struct Candidate {
    int Length, Burst;
    float Penalty;
    unsigned Bit;
  };
  struct Burst {
    int64_t Start, End;
  };

  void Normalise(int64_t block, int64_t lastBlock);
  void CloseBlock();
  void RunSteps();
  void Step(int64_t t);
  void IdleStep(int64_t t);
  void TakeBurst(int64_t start, int64_t end);
  void StartProgram(int64_t first);
  void Begin(bool strict);
  void DecideStep(int64_t t);
  void MakeCandidates(double speed);
  void Commit(int64_t upTo);
  void CommitBit(int64_t start, int64_t end, unsigned bit);
  void TakeByte(uint8_t value);
  void EndProgram(bool complete);
  void Reject();
  double Seconds(int64_t t) const { return static_cast<double>(t) / Rate; }
  double Sum(int64_t from, int64_t to) const { return Prefix[static_cast<size_t>(to) & RingMask] - Prefix[static_cast<size_t>(from) & RingMask]; }

  double Rate;
  double MixHz;
  DecoderTuning Tuning;
  int BlockLength;
  int Blocks;  // blocks each side of a sample in its local level
  size_t RingSize, RingMask;

  // Rings indexed by sample time.
  std::vector<float> Level, PhaseRe, PhaseIm, Score;
  std::vector<double> Prefix, Best;
  // The best chain that ended at or before a sample, quiet since: where it ended.
  std::vector<double> Tail;
  std::vector<int64_t> TailFrom;
  std::vector<uint16_t> Back;
  std::vector<float> BlockMax, BlockMin;  // rings of blocks
  int64_t In = 0;          // samples received
  int64_t Normalised = 0;  // samples scaled
  double BoxSum = 0;
  float CurrentMax = 0, CurrentMin = 1e30f;
  double NoiseFloor = -1;

  // Looking for a program.
  bool Active = false;
  bool InBurst = false;
  int64_t BurstStart = 0, BurstEnd = 0;
  bool HasEnded = false;  // a burst has ended, unless it goes on after a short dip
  std::vector<Burst> Run;
  int64_t IdleFrom = 0;
  int64_t Cursor = 0;  // the next sample to step through
  bool HeaderChecked = false;

  // Deciding a program's bits.
  std::vector<Candidate> Candidates;
  double CandidateSpeed = 0;
  int MaxLength = 0;
  int64_t StartFirst = 0, StartLast = 0;
  int64_t FirstBurst = 0, FirstBitStart = -1;
  bool Strict = false;
  bool TimedSpeed = false;  // the speed comes from the bits' timing, no longer from the pulses' frequency
  unsigned Attempt = 0;  // counts the starts, so a decision that restarts stops what it was in
  int64_t Committed = -1;  // end of the last committed bit, -1 before the first
  int64_t LastTrace = 0;
  double PhaseAccRe = 0, PhaseAccIm = 0;
  double PhaseDecay;
  std::vector<int64_t> Trace;

  // The program so far.
  FoundProgram Current;
  unsigned BitCount = 0;
  unsigned ByteValue = 0;
  bool InName = true;
  double NominalTime = 0, ActualTime = 0;
  double SignalSum = 0, NoiseSum = 0;
  int64_t SignalCount = 0, NoiseCount = 0;
  int64_t DropoutRun = 0;
  int64_t LastWarningEnd = -1;
  std::vector<FoundProgram> Done;
};
