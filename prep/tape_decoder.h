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

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "front_end.h"

enum class WarningKind {
  Dropout,  // the signal was gone
  Unclear,  // the pulses did not tell a 0 from a 1
  Timing,   // the pulses or the bit's length do not fit the tape's timing (samples repeated or lost)
};

struct TapeWarning {
  double Time;       // seconds into the recording
  unsigned Bits;     // how many bits the stretch holds
  WarningKind Kind;
};

// A program read from the tape, or a stretch that looked like one and could
// not be read (`Unread` says why).
//
// The evidence for each bit of the image (not of the name), in tape order:
// bit b of the image is bit 7 - b % 8 of Image[b / 8]. `Confidence[b]` is
// 0-255: how clearly its pulses and its timing told it, the least of three
// margins (its burst against the quiet, its middle where a 0 is already
// quiet and a 1 still has pulses, its pause and length against the tape's
// timing), 255 for a perfect bit, below DoubtfulConfidence for one in
// `DoubtfulBits`. `DoubtfulBits` lists the bits whose reading is not to be
// trusted (dropouts, unclear pulses, glitches), 8 * byte + bit from the top,
// in order; the structure may have turned some of them afterwards. A bit
// whose pulses faded, were lost or were unclear alone between clear bits (or
// two such bits of the same value together), its length fitting the tape's
// timing, is told by that length: it is not doubtful (`TimedBits` counts
// them), its confidence just DoubtfulConfidence.
// Print-through: the faint copy of a program that the next layer of tape
// leaves a few seconds before it. A stretch this many times below a program
// that starts within this many seconds of it was such a copy.
constexpr double PrintThroughRatio = 17.8;  // 25 dB
constexpr double PrintThroughSeconds = 4;

// Bits the capture dropped at one place inside a program (a block of
// samples lost), put back as doubtful ones.
struct LostStretch {
  uint32_t At = 0;    // the first of them, 8 * byte + bit from the top
  uint32_t From = 0;  // the first bit that may be out of place: the gap may lie from there to At
  unsigned Bits = 0;  // how many
};

struct FoundProgram {
  double Start = 0, End = 0;        // seconds into the recording
  std::vector<uint8_t> Name;        // ZX81 codes as saved, the last with its top bit
  std::vector<uint8_t> Image;       // the bytes after the name
  unsigned ExpectedSize = 0;        // E_LINE - 16393
  bool Complete = false;            // all ExpectedSize bytes were read
  bool EndMarkerAdded = false;      // the tape stopped one byte short: the variables' end marker 0x80 was added
  bool PrintThroughBefore = false;  // a faint copy of it came before it (print-through)
  std::string Unread;               // a program-like stretch that could not be read: what failed
  double Speed = 1;                 // measured tape speed, 1 nominal
  double SignalLevel = 0;           // the pulses' mean peak sample, full scale 1
  double PulseLevel = 0;            // the pulses' mean envelope (a full-scale pulse wave gives about 0.5)
  double NoiseLevel = 0;            // the leader's hiss before the first burst, as the pulses' envelope measures it (full scale 1)
  std::vector<TapeWarning> Warnings;
  std::vector<double> RepeatsTakenOut;  // seconds into the recording: blocks of samples the capture played twice, taken out before reading
  std::vector<uint32_t> DoubtfulBits;
  std::vector<uint8_t> Confidence;
  // 1s read in a dropout whose slot was quiet from where a 0's pulses end
  // to its end, so that the next bit's burst starts where the quiet does;
  // 8 * byte + bit from the top, in order. Such a 1 and a 0 after it may be
  // a 0 and a 1 whose first pulses the dropout took: "10" lasts as long as
  // "01", and the 1's last pulses look like a 0's.
  std::vector<uint32_t> QuietTails;
  unsigned TimedBits = 0;           // bits whose pulses faded or were unclear, told by their length alone
  unsigned StructureSetBits = 0;    // how many bits the program's structure turned the other way
  unsigned StructureSlips = 0;      // and how many stretches it read as a bit more or fewer
  unsigned StructureToldSet = 0;    // of those, bits turned in pairs at a bit told by its length or by a run of a byte
  std::vector<LostStretch> Lost;    // bits the capture dropped inside the program, put back as doubtful ones
  unsigned LostBits() const;        // how many, at all places
};

// A bit whose confidence is below this is doubtful.
constexpr uint8_t DoubtfulConfidence = 64;
// A clear bit read at this confidence or more was read plainly, as the
// decoder reads most clear bits of a clean tape; below it, with some doubt.
constexpr uint8_t PlainConfidence = 179;
// The bits of a reading that are not doubtful yet were told least surely,
// at DoubtfulConfidence or below: by their length alone where their pulses
// faded (or read clear by the least margin). The structure may turn such a
// bit in a pair with its neighbour, and the judgement weighs it so.
std::vector<uint32_t> ToldBits(const std::vector<uint8_t>& image, const std::vector<uint8_t>& confidence,
                               const std::vector<uint32_t>& doubtful);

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
  // The tape's speed as the spacing of the bursts gives it (1 nominal: 2.5
  // and 4.0 ms from one to the next), and how many bursts that was; for the
  // hint when nothing is found.
  double PulseSpeed() const;
  size_t PulseBursts() const { return SpeedBursts; }
  // The share of the bursts' spacings that fit that speed's bits: most of
  // them for a tape, a few by chance for hiss or a tone's crackle.
  double PulseSpeedShare() const;
  // The tape's speed from the rhythm of the bursts' onsets, over all the
  // recording: how often an onset follows another after one bit's length
  // or a few (2.5 to 10.5 ms at nominal speed: the lengths of up to three
  // bits, and of four 0s). Hiss that hides each burst's edges averages out
  // over thousands of bits where the spacings of bursts found one by one do
  // not; 0 where no rhythm stands out.
  double RhythmSpeed() const;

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
    float Peak;  // the envelope's highest
  };

  void Normalise(int64_t block, int64_t lastBlock);
  void Renormalise(int64_t from);
  void CloseBlock();
  void RunSteps();
  void Step(int64_t t);
  void IdleStep(int64_t t);
  void TakeBurst(int64_t start, int64_t end);
  int64_t LeaderEnd() const;
  void StartProgram(int64_t first);
  void Begin(bool strict);
  void DecideStep(int64_t t);
  void MakeCandidates(double speed);
  void Commit(int64_t upTo);
  void CommitBit(int64_t start, int64_t end, unsigned bit);
  void TakeByte(uint8_t value);
  void EndProgram(bool complete);
  bool PutBackLost(unsigned partial);
  void Reject(const char* why = nullptr);
  void NoteUnread(const char* what);
  double LeaderNoise(int64_t first) const;
  double Seconds(int64_t t) const { return static_cast<double>(t) / Rate; }
  double Sum(int64_t from, int64_t to) const { return Prefix[static_cast<size_t>(to) & RingMask] - Prefix[static_cast<size_t>(from) & RingMask]; }

  double Rate;
  double MixHz;
  DecoderTuning Tuning;
  int BlockLength;
  int Blocks;  // blocks each side of a sample in its local level
  size_t RingSize, RingMask;

  // Rings indexed by sample time.
  std::vector<float> Level, PhaseRe, PhaseIm, Score, Peak;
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
  std::array<Burst, 64> Recent{};
  size_t RecentCount = 0;
  // Spacings of bursts from one to the next, 1 to 11 ms in steps of 0.05 ms.
  std::array<uint32_t, 200> Spacings{};
  int64_t LastBurstStart = -1;
  size_t SpeedBursts = 0;
  // The onsets' rhythm: each sample's rise of the envelope against its level,
  // less their mean, and the sums of their products at each lag of 1.8 to 10.8 ms.
  static constexpr size_t OnsetRing = 512;
  static constexpr unsigned RhythmPartLength = 4096;
  std::array<float, 2 * OnsetRing> Onsets{};
  std::vector<double> Rhythm;
  std::vector<float> RhythmPart;  // the latest products, the longest lag first
  unsigned RhythmPartCount = 0;
  int RhythmFirst = 0;
  int OnsetDelay = 1;
  double OnsetMean = 0, EnvelopeMean = 0, OnsetFollow = 0, EnvelopeFollow = 0;
  void TakeOnset(size_t at);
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
  double SignalSum = 0, PeakSum = 0;
  int64_t SignalCount = 0, PeakCount = 0;
  unsigned DoubtfulCount = 0;
  std::vector<uint32_t> TimedCandidates;
  void SettleByTiming();
  double SpacingsFitting(double speed) const;
  double BestPulseSpeed() const;
  int64_t DropoutRun = 0;
  double HeadMean = 0, HeadSpread = 0;  // how the program's clear bursts begin, and how much that varies
  unsigned HeadBits = 0;
  int64_t LastWarningEnd = -1;
  double LoudSum = 0;       // the latest bits' burst levels, for print-through
  unsigned LoudBits = 0;
  int64_t LoudFrom = -1;
  double LoudLevel = 0;   // the loud burst's envelope peak, where they gave a faint copy away
  int64_t LoudUntil = -1;
  bool PrintThrough = false;  // the next program found had a faint copy before it
  double FaintStart = 0, FaintLevel = 0;  // the latest start given up, and its pulses' level
  std::vector<FoundProgram> Done;
  // A stretch that looked like a program and could not be read, kept open
  // while bursts near its level go on.
  FoundProgram Pending;
  bool HasPending = false;
  double PendingLevel = 0;
  void FlushPending(const FoundProgram* next = nullptr);
};
