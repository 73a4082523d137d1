#include "tape_decoder.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <cstdio>
#include <numbers>
#include <optional>

#include "repair.h"
#include "zx81/zx81.h"

#if defined(__clang__)
#define UNTRACED_BY_FUZZER __attribute__((no_sanitize("coverage")))
#else
#define UNTRACED_BY_FUZZER
#endif

namespace {

// A bit at nominal speed, in milliseconds: its pulses, and the whole bit.
constexpr double BurstMs[2] = {1.2, 2.7};
constexpr double BitMs[2] = {2.5, 4.0};
// The envelope's rise and fall (the mixer's low-pass and its running
// average) make a burst look this much longer.
constexpr double SmearMs = 0.3;
// Between neighbouring blocks the pulses' level changes less than this
// much, except where a dropout begins or ends.
constexpr float Cliff = 10;
// Bits are decided this long after they were seen: by then every chain of
// bits still in the running shares them.
constexpr double CommitDelaySeconds = 0.3;
constexpr int CommitEvery = 64;
// The speed is measured over this many of the latest bits.
constexpr size_t TimingBits = 24;
// A program whose best chain of bits ended this long ago has ended.
constexpr double StoppedSeconds = 1.0;
// A false start is looked at again from its next burst, but from no further
// back than this before it was found false.
constexpr double RescanSeconds = 0.5;
constexpr double Unreached = -1e300;
// The bits that start a program: this many bursts in a row at a bit's spacing.
constexpr size_t StartingBursts = 8;
// How far from a bit's length the spacing of two starting bursts may be.
constexpr double SpacingSlack = 0.2;
constexpr size_t LongestName = 64;
// Before a program's first burst the leader is quiet at least this long:
// nothing there reaches this share of the level of the bursts that follow
// (a bad tape's hiss can come within 5 dB of them).
constexpr double LeaderSeconds = 0.15;
constexpr double LeaderShare = 0.5;
// Where hiss makes bursts that loud in the leader: the share of the time the
// envelope stands above that level, over this long, in a program (busy), and
// at most in its leader (quiet); and how far back a start may be taken so.
constexpr double BusyWindowSeconds = 0.01;
constexpr double BusyShare = 0.25;
constexpr double QuietShare = 0.25;
constexpr double BusyWalkSeconds = 0.5;
// The bursts remembered, so that a start can look back over its leader.
constexpr size_t RecentBursts = 64;
// The smallest E_LINE LOAD can stop at once E_LINE itself is loaded.
constexpr unsigned SmallestELine = zx81::ImageStart + zx81::E_LINE.Offset() + zx81::E_LINE.Size;
// A burst whose level is below this share of the program's mean is in a
// deep dropout (fades and drift stay above it).
constexpr double DeepDropout = 0.06;
// Print-through met while reading: a stretch read at a level this many
// times below the bursts that then go on for this many bits was the faint
// copy, and the program starts where the loud bursts do. (A start given up,
// far below a program that follows, is told by PrintThroughRatio.)
constexpr double PrintThroughJump = 10;  // 20 dB
constexpr unsigned PrintThroughBits = 8;
// For this long from there, a start is taken only at bursts above this share
// of their level.
constexpr double LoudSeconds = 1;
constexpr double LoudShare = 0.25;
// A bit's length may stray this far from the tape's timing before it is
// taken for a glitch of the capture (samples repeated or lost).
constexpr double TimingSlack = 0.15;
// Further than this from the timing (a sample or so off) counts towards a splice.
constexpr double SpliceStray = 0.035;
// A doubtful bit alone between clear ones is told by its length when that
// strays no further than this from the tape's timing.
constexpr double TimedSlack = 0.06;
// The start of a burst is quiet when it falls this far below the program's
// clear bursts so far, or this many times their spread if more; once this
// many bits have shown what is usual.
constexpr double HeadDrop = 0.45;
constexpr double HeadSpreads = 4;
constexpr unsigned HeadSettle = 32;
// What is left of pulses in a dropout stands this many times above a pause there.
constexpr double FaintPulses = 3;
// A stretch that could not be read goes on while bursts come within this
// long of each other.
constexpr double StretchGapSeconds = 0.5;
// A stretch whose envelope scores below this on average holds no pulses.
constexpr double QuietTail = -0.5;
// Beyond this many doubtful bits a program is past setting by its structure.
constexpr size_t MostDoubtfulBits = 4096;
// The onsets' rhythm: lags from a 0 at the fastest speed looked for (1.35)
// to two 1s at the slowest (0.75); a rise over this long; its level and
// mean followed over these; a click's onset held to this many times the level.
constexpr double RhythmShortestMs = 1.8;
constexpr double RhythmLongestMs = 10.8;
constexpr double OnsetRiseMs = 0.3;
constexpr double EnvelopeMeanSeconds = 0.02;
constexpr double OnsetMeanSeconds = 0.02;
constexpr double MostOnset = 8;
// The lengths of runs of one to four bits, at nominal speed, in milliseconds,
// up to what the lags reach.
constexpr double RhythmMs[] = {2.5, 4.0, 5.0, 6.5, 7.5, 8.0, 9.0, 10.0, 10.5};
// How far above the scores of other speeds the best must stand (in their spreads).
constexpr double RhythmStandsOut = 1.5;

}  // namespace

TapeDecoder::TapeDecoder(double envelopeRate, double mixHz, const DecoderTuning& tuning, size_t samples)
    : Rate(envelopeRate),
      MixHz(mixHz),
      Tuning(tuning),
      BlockLength(std::max(4, static_cast<int>(std::lround(envelopeRate * 0.0008)))),
      Blocks(2),
      RingSize(samples > 0 && samples < LongestRing / 2 ? std::max<size_t>(1024, std::bit_ceil(2 * samples + 2)) : LongestRing),
      RingMask(RingSize - 1),
      Level(RingSize),
      PhaseRe(RingSize),
      PhaseIm(RingSize),
      Score(RingSize),
      Peak(RingSize),
      Prefix(RingSize),
      Best(RingSize),
      Tail(RingSize),
      TailFrom(RingSize),
      Back(RingSize),
      BlockMax(1024),
      BlockMin(1024),
      PhaseDecay(std::exp(-1.0 / (envelopeRate * 0.03))) {
  Trace.reserve(4096);
  Run.reserve(StartingBursts);
  RhythmFirst = static_cast<int>(std::floor(Rate * RhythmShortestMs / 1000));
  const int last = std::min(static_cast<int>(std::ceil(Rate * RhythmLongestMs / 1000)), static_cast<int>(OnsetRing) - 1);
  Rhythm.assign(static_cast<size_t>(std::max(0, last - RhythmFirst + 1)), 0.0);
  RhythmPart.assign(Rhythm.size(), 0.0f);
  OnsetDelay = std::max(1, static_cast<int>(std::lround(Rate * OnsetRiseMs / 1000)));
  OnsetFollow = 1 - std::exp(-1.0 / (Rate * OnsetMeanSeconds));
  EnvelopeFollow = 1 - std::exp(-1.0 / (Rate * EnvelopeMeanSeconds));
}

// One sample's onset: how far the envelope rose over the last 0.3 ms,
// against its level over the last few bits (so that a loud stretch counts
// no more than a faint one), less the onsets' own mean; and its products
// with the onsets before it at each lag.
void TapeDecoder::TakeOnset(size_t at) {
  const float level = Level[at];
  EnvelopeMean += (level - EnvelopeMean) * EnvelopeFollow;
  if (In < OnsetDelay) return;
  const float before = Level[static_cast<size_t>(In - OnsetDelay) & RingMask];
  const double rise = std::min(std::max(0.0, static_cast<double>(level - before)) / (EnvelopeMean + 1e-9), MostOnset);
  OnsetMean += (rise - OnsetMean) * OnsetFollow;
  const auto onset = static_cast<float>(rise - OnsetMean);
  // (Each onset twice, a ring's length apart, so that the latest ring's
  // worth always lies in one piece.)
  const size_t slot = static_cast<size_t>(In) % OnsetRing;
  Onsets[slot] = Onsets[slot + OnsetRing] = onset;
  // (At every other sample: as many products as the rhythm needs, at half
  // the cost. Summed in floats for a while, then added up. Also while a
  // program is being read: a false start in hiss may read on for seconds.)
  if (In < static_cast<int64_t>(OnsetRing) || (In & 1) != 0) return;
  const size_t lags = RhythmPart.size();
  const float* earlier = Onsets.data() + slot + OnsetRing - static_cast<size_t>(RhythmFirst) - (lags - 1);
  for (size_t k = 0; k < lags; ++k) RhythmPart[k] += onset * earlier[k];
  if (++RhythmPartCount == RhythmPartLength) {
    for (size_t k = 0; k < lags; ++k) Rhythm[lags - 1 - k] += RhythmPart[k];
    std::fill(RhythmPart.begin(), RhythmPart.end(), 0.0f);
    RhythmPartCount = 0;
  }
}

void TapeDecoder::Push(const EnvelopeSample* samples, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const size_t at = static_cast<size_t>(In) & RingMask;
    Level[at] = samples[i].Level;
    PhaseRe[at] = samples[i].Re;
    PhaseIm[at] = samples[i].Im;
    Peak[at] = samples[i].Peak;
    TakeOnset(at);
    // A short average of the envelope, so that a click counts for less than a burst.
    BoxSum += samples[i].Level;
    if (In >= BlockLength) BoxSum -= Level[static_cast<size_t>(In - BlockLength) & RingMask];
    const auto box = static_cast<float>(BoxSum / BlockLength);
    CurrentMax = std::max(CurrentMax, box);
    CurrentMin = std::min(CurrentMin, box);
    ++In;
    if (In % BlockLength == 0) {
      CloseBlock();
      // Each block is decided as it is scaled, so that no number of samples
      // at once can run past the rings.
      RunSteps();
    }
  }
}

void TapeDecoder::CloseBlock() {
  const int64_t block = (In - 1) / BlockLength;
  BlockMax[static_cast<size_t>(block) & 1023] = CurrentMax;
  BlockMin[static_cast<size_t>(block) & 1023] = CurrentMin;
  CurrentMax = 0;
  CurrentMin = 1e30f;
  if (block >= Blocks) Normalise(block - Blocks, block);
}

// Scales the samples of one block against the strongest and weakest short
// averages of the blocks around it, and a slowly followed noise floor.
void TapeDecoder::Normalise(int64_t block, int64_t lastBlock) {
  // Outwards from the block, up to a cliff: a dropout's pulses are scaled
  // against their own level, not against the full ones just outside it.
  // (Only inside a program: before one, the leader's hiss just before the
  // first burst is scaled against that burst, not against itself.)
  float high = BlockMax[static_cast<size_t>(block) & 1023], low = BlockMin[static_cast<size_t>(block) & 1023];
  for (int side = -1; side <= 1; side += 2) {
    float reach = BlockMax[static_cast<size_t>(block) & 1023];
    for (int64_t k = 1; k <= Blocks; ++k) {
      const int64_t b = block + side * k;
      if (b < 0 || b > lastBlock) break;
      const float peak = BlockMax[static_cast<size_t>(b) & 1023];
      if (Active && peak > Cliff * reach) break;
      reach = std::max(reach, peak);
      high = std::max(high, peak);
      low = std::min(low, BlockMin[static_cast<size_t>(b) & 1023]);
    }
  }
  // The floor is the hiss measured where the tape is quiet, before a program
  // and between programs: inside a program the quietest stretches are the
  // pulses' own tails, which would hide what is left of them in a dropout.
  // So while a program is read the floor only falls.
  const double rise = static_cast<double>(BlockLength) / (Rate * 0.3);
  if (NoiseFloor < 0)
    NoiseFloor = low;
  else if (!Active || low < NoiseFloor)
    NoiseFloor += (low - NoiseFloor) * rise;
  // In a dropout the tape's hiss is gone with its pulses: what is left of
  // them stands above the local quiet, however far below the hiss it is.
  // (Not far above it on a tape with heavy hiss, which fades with them:
  // the floor is taken close to the quiet.)
  const double floor = Active ? std::min(NoiseFloor, 1.5 * low) : NoiseFloor;
  const double threshold = std::max({0.5 * high, 3.0 * floor, 1e-7});
  const double span = 0.5 * std::max(static_cast<double>(high), 3.0 * floor) + 1e-9;
  const int64_t end = std::min(In, (block + 1) * BlockLength);
  for (int64_t t = block * BlockLength; t < end; ++t) {
    const size_t at = static_cast<size_t>(t) & RingMask;
    const double b = std::clamp((Level[at] - threshold) / span, -1.0, 1.0);
    Score[at] = static_cast<float>(b);
    Prefix[static_cast<size_t>(t + 1) & RingMask] = Prefix[at] + b;
  }
  Normalised = end;
}

void TapeDecoder::RunSteps() {
  while (Cursor < Normalised) {
    const int64_t t = Cursor++;
    Step(t);
  }
}

void TapeDecoder::Step(int64_t t) {
  if (Active)
    DecideStep(t);
  else
    IdleStep(t);
}

// Between programs: bursts found by hysteresis, and a run of them at the
// spacing of bits taken as a program's first bits.
void TapeDecoder::IdleStep(int64_t t) {
  if (t < IdleFrom) return;
  const float b = Score[static_cast<size_t>(t) & RingMask];
  // A burst that dips for less than a pulse (a clipped or noisy one) is one burst.
  const int64_t shortDip = static_cast<int64_t>(Rate * 0.0004 / Tuning.Speed);
  if (!InBurst) {
    if (b > 0.25f) {
      if (HasEnded && t - BurstEnd > shortDip) {
        HasEnded = false;
        TakeBurst(BurstStart, BurstEnd);
        if (Active) return;
      }
      InBurst = true;
      if (!HasEnded) BurstStart = t;
      HasEnded = false;
    } else if (HasEnded && t - BurstEnd > shortDip) {
      HasEnded = false;
      TakeBurst(BurstStart, BurstEnd);
    }
    return;
  }
  if (b > -0.25f) return;
  InBurst = false;
  HasEnded = true;
  BurstEnd = t;
}

void TapeDecoder::TakeBurst(int64_t start, int64_t t) {
  BurstStart = start;
  // A burst of 4 pulses is followed by the next after 2.5 ms, one of 9 after
  // 4.0 ms (at nominal speed).
  const double ms = 1000.0 / Rate;
  const double length = static_cast<double>(t - BurstStart) * ms * Tuning.Speed;
  float peak = 0;
  for (int64_t k = BurstStart; k < t; ++k) peak = std::max(peak, Level[static_cast<size_t>(k) & RingMask]);
  Recent[RecentCount++ % RecentBursts] = {BurstStart, t, peak};
  if (HasPending) {
    if (Seconds(BurstStart) > Pending.End + StretchGapSeconds)
      FlushPending();
    else if (peak >= LeaderShare * PendingLevel)
      Pending.End = std::max(Pending.End, Seconds(t));
  }
  // Bursts a little longer than a bit's are counted for the speed's hint
  // too: a tape running slow stretches them.
  if (length >= 0.5 && length <= 6) {
    if (LastBurstStart >= 0) {
      const double spacing = static_cast<double>(BurstStart - LastBurstStart) * ms;
      if (spacing >= 1 && spacing < 11) ++Spacings[static_cast<size_t>((spacing - 1) / 0.05)];
    }
    LastBurstStart = BurstStart;
    ++SpeedBursts;
  } else {
    LastBurstStart = -1;
  }
  if (length < 0.75 || length > 3.6) {
    Run.clear();
    return;
  }
  if (!Run.empty()) {
    // (A burst's length tells its bit only roughly: a clipped or noisy 1 can
    // look short. Either spacing will do, within a fifth: hiss, or a noise
    // just before a program's first burst, can move where a burst seems to
    // begin by a few tenths of a millisecond.)
    const double spacing = static_cast<double>(BurstStart - Run.back().Start) * ms * Tuning.Speed;
    if (std::abs(spacing - BitMs[0]) > SpacingSlack * BitMs[0] && std::abs(spacing - BitMs[1]) > SpacingSlack * BitMs[1])
      Run.clear();
  }
  Run.push_back({BurstStart, t, peak});
  if (Run.size() >= StartingBursts) {
    const int64_t first = LeaderEnd();
    if (first >= 0)
      StartProgram(first);
    else
      Run.erase(Run.begin());
  }
}

// The first burst of a program whose run of bursts has just been found: the
// earliest one back from the run at a bit's spacing and near the run's
// level, with a quiet leader before it; -1 when no quiet leader comes before
// the run (it is inside a program, or in sound that is none).
int64_t TapeDecoder::LeaderEnd() const {
  std::vector<float> peaks;
  for (const Burst& b : Run) peaks.push_back(b.Peak);
  std::nth_element(peaks.begin(), peaks.begin() + static_cast<std::ptrdiff_t>(peaks.size() / 2), peaks.end());
  // Just after a faint copy gave way to a program's loud bursts, the start
  // is theirs: no run far below them, in the hiss just before them.
  if (Run.front().Start < LoudUntil && peaks[peaks.size() / 2] < LoudShare * LoudLevel) return -1;
  const auto loud = static_cast<float>(LeaderShare * peaks[peaks.size() / 2]);
  const double ms = 1000.0 / Rate;
  // The remembered bursts, latest first; the run's are the latest.
  const size_t count = std::min(RecentCount, RecentBursts);
  size_t k = 0;
  auto at = [&](size_t back) -> const Burst& { return Recent[(RecentCount - 1 - back) % RecentBursts]; };
  // The run's first loud burst.
  int64_t start = -1;
  for (k = 0; k < count; ++k) {
    const Burst& b = at(k);
    if (b.Start < Run.front().Start) break;
    if (b.Peak >= loud) start = b.Start;
  }
  if (start < 0) return -1;
  // Further back, bursts at a bit's spacing and near the level are the program's too.
  for (; k < count; ++k) {
    const Burst& b = at(k);
    if (b.Start < IdleFrom) break;  // looked at already
    if (b.Peak < loud) continue;
    const double spacing = static_cast<double>(start - b.Start) * ms * Tuning.Speed;
    const bool bit = std::abs(spacing - BitMs[0]) <= 0.3 * BitMs[0] || std::abs(spacing - BitMs[1]) <= 0.3 * BitMs[1];
    if (!bit) break;
    start = b.Start;
  }
  bool quiet = true;
  for (; k < count && quiet; ++k) {
    const Burst& b = at(k);
    if (static_cast<double>(start - b.End) > Rate * LeaderSeconds) break;
    if (b.Peak >= loud) quiet = false;
  }
  if (quiet) return start;
  // Hiss close to the pulses' level makes bursts as loud as theirs now and
  // then, and breaks the program's own bursts into pieces at no bit's
  // spacing. What it cannot fake is being loud most of the time: the
  // program's envelope stands above half its bursts' level for much of each
  // bit, hiss only in short spikes. So the program is taken back over every
  // stretch that is busy so, and its leader is quiet when the envelope stands
  // that high for only a small share of it.
  // (Back no further than what was looked at already, and its leader no
  // further than the rings hold: a false start just before it leaves its
  // leader as quiet as it was.)
  const int64_t kept = std::max(In - static_cast<int64_t>(RingSize) + 1, int64_t{0});
  const int64_t oldest = std::max(IdleFrom, kept);
  const auto busy = [&](int64_t from, int64_t to) {
    int64_t above = 0;
    for (int64_t t = from; t < to; ++t) above += Level[static_cast<size_t>(t) & RingMask] >= loud;
    return static_cast<double>(above) / static_cast<double>(to - from);
  };
  const auto window = static_cast<int64_t>(Rate * BusyWindowSeconds);
  const auto step = std::max<int64_t>(1, window / 4);
  const auto leader = static_cast<int64_t>(Rate * LeaderSeconds);
  int64_t edge = start;
  while (edge - window >= oldest && busy(edge - window, edge) >= BusyShare) {
    edge -= step;
    if (start - edge > static_cast<int64_t>(Rate * BusyWalkSeconds)) return -1;  // well inside a program
  }
  // The program's first burst: the earliest loud one from there.
  int64_t first = start;
  for (size_t j = 0; j < count; ++j) {
    const Burst& b = at(j);
    if (b.Start < std::max(edge - window, oldest)) break;
    if (b.Peak >= loud && b.Start < first) first = b.Start;
  }
  if (first - leader - window / 2 < kept) return -1;
  return busy(first - leader - window / 2, first - window / 2) < QuietShare ? first : -1;
}

void TapeDecoder::StartProgram(int64_t first) {
  // The speed from the pulses' frequency in the starting bursts.
  double re = 0, im = 0;
  for (const Burst& burst : Run)
    for (int64_t t = burst.Start; t < burst.End; ++t) {
      re += PhaseRe[static_cast<size_t>(t) & RingMask];
      im += PhaseIm[static_cast<size_t>(t) & RingMask];
    }
  Run.clear();
  PhaseAccRe = re;
  PhaseAccIm = im;
  const double offset = -std::atan2(im, re) * Rate / (2 * std::numbers::pi);
  MakeCandidates((MixHz + offset) / NominalPulseHz);
  FirstBurst = first;
  Begin(true);
}

// Starts deciding bits at the first burst of a run: `strict`, just there,
// or a little before it (if a weak one came first).
void TapeDecoder::Begin(bool strict) {
  HasEnded = false;
  ++Attempt;
  Active = true;
  Strict = strict;
  HeaderChecked = false;
  Current = FoundProgram{};
  BitCount = 0;
  ByteValue = 0;
  InName = true;
  NominalTime = ActualTime = 0;
  SignalSum = PeakSum = 0;
  SignalCount = PeakCount = 0;
  DoubtfulCount = 0;
  TimedCandidates.clear();
  LoudBits = 0;
  Current.NoiseLevel = LeaderNoise(FirstBurst);
  DropoutRun = 0;
  HeadMean = HeadSpread = 0;
  HeadBits = 0;
  LastWarningEnd = -1;
  Committed = -1;
  FirstBitStart = -1;
  TimedSpeed = false;
  MakeCandidates(CandidateSpeed);
  const double early = strict ? 0.0003 : 0.03;
  StartFirst = std::max({FirstBurst - static_cast<int64_t>(Rate * early), IdleFrom,
                         Normalised - static_cast<int64_t>(RingSize / 2)});
  StartLast = FirstBurst + static_cast<int64_t>(Rate * 0.0005);
  StartLast = std::max(StartLast, StartFirst);
  LastTrace = StartFirst;
  Cursor = StartFirst;
}

void TapeDecoder::MakeCandidates(double speed) {
  speed = std::clamp(speed, 0.75 * Tuning.Speed, 1.3 * Tuning.Speed);
  CandidateSpeed = speed;
  Candidates.clear();
  MaxLength = 0;
  // Until the bits' own timing gives the speed, the pulses' frequency gives
  // it, which the deck's filters can pull by a few per cent: the lengths
  // looked for spread wider then.
  const int steps = TimedSpeed ? 2 : 3;
  const double step = TimedSpeed ? 0.02 : 0.025;
  for (unsigned bit = 0; bit < 2; ++bit)
    for (int j = -steps; j <= steps; ++j) {
      const double scale = Rate / 1000.0 * (1 + step * j) / speed;
      const int length = static_cast<int>(std::lround(BitMs[bit] * scale));
      const int burst = static_cast<int>(std::lround((BurstMs[bit] + SmearMs) * scale));
      const auto penalty = static_cast<float>(0.5 * std::abs(j));
      bool seen = false;
      for (Candidate& c : Candidates)
        if (c.Length == length && c.Bit == bit) {
          seen = true;
          c.Penalty = std::min(c.Penalty, penalty);
        }
      if (!seen) Candidates.push_back({length, burst, penalty, bit});
      MaxLength = std::max(MaxLength, length);
    }
}

// One step of the search: the best chain of bits that ends exactly here.
// (The innermost loop of the program: a fuzzing build leaves its comparisons
// untraced, which otherwise take most of each run.)
UNTRACED_BY_FUZZER void TapeDecoder::DecideStep(int64_t t) {
  const size_t at = static_cast<size_t>(t) & RingMask;
  double best = Unreached;
  uint16_t back = NoBack;
  if (t >= StartFirst && t <= StartLast) {
    best = -Sum(StartFirst, t);  // quiet before the first bit
    back = StartBack;
  }
  const double here = Prefix[at];
  for (const Candidate& c : Candidates) {
    const int64_t s = t - c.Length;
    if (s < StartFirst) continue;
    const double before = Best[static_cast<size_t>(s) & RingMask];
    if (before <= Unreached) continue;
    const double v = before + 2 * Prefix[static_cast<size_t>(s + c.Burst) & RingMask] -
                     Prefix[static_cast<size_t>(s) & RingMask] - here - c.Penalty;
    if (v > best) {
      best = v;
      back = static_cast<uint16_t>(c.Length << 1 | static_cast<int>(c.Bit));
    }
  }
  Best[at] = best;
  Back[at] = back;
  const size_t before = static_cast<size_t>(t - 1) & RingMask;
  const double quiet = t > StartFirst ? Tail[before] - Score[before] : Unreached;
  if (best >= quiet) {
    Tail[at] = best;
    TailFrom[at] = t;
  } else {
    Tail[at] = quiet;
    TailFrom[at] = TailFrom[before];
  }

  // The pulses' frequency, followed through the bursts, sets the lengths
  // looked for. (The mixer's output turns backwards when the pulses run
  // faster than it.)
  if (Score[at] > 0.3f && !TimedSpeed) {
    PhaseAccRe = PhaseAccRe * PhaseDecay + PhaseRe[at];
    PhaseAccIm = PhaseAccIm * PhaseDecay + PhaseIm[at];
    const double offset = -std::atan2(PhaseAccIm, PhaseAccRe) * Rate / (2 * std::numbers::pi);
    const double speed = (MixHz + offset) / NominalPulseHz;
    if (std::abs(speed - CandidateSpeed) > 0.004 * CandidateSpeed) MakeCandidates(speed);
  }
  if (t - LastTrace >= CommitEvery) {
    LastTrace = t;
    Commit(t - static_cast<int64_t>(Rate * CommitDelaySeconds));
  }
}

// Follows the best chain back from the latest samples and takes its bits that
// end by `upTo`.
void TapeDecoder::Commit(int64_t upTo) {
  const int64_t last = Cursor - 1;
  if (last < StartFirst) return;
  const int64_t end = TailFrom[static_cast<size_t>(last) & RingMask];
  if (Tail[static_cast<size_t>(last) & RingMask] <= Unreached) return;
  // The best chain ended long ago and all since is better taken as quiet:
  // the tape has stopped (or this was no program).
  const bool stopped = last - end > static_cast<int64_t>(Rate * StoppedSeconds);
  if (stopped) upTo = end;
  Trace.clear();
  int64_t cur = end;
  while (cur > Committed && cur >= StartFirst) {
    const uint16_t back = Back[static_cast<size_t>(cur) & RingMask];
    if (back == StartBack || back == NoBack) break;
    Trace.push_back(cur);
    cur -= back >> 1;
  }
  // Once the chain is long enough, the speed comes from its latest bits'
  // lengths: unlike the pulses' frequency, no filter of the deck biases it.
  if (!stopped && Trace.size() > TimingBits) {
    double nominal = 0, actual = 0;
    for (size_t k = 0; k < TimingBits; ++k) {
      const uint16_t back = Back[static_cast<size_t>(Trace[k]) & RingMask];
      nominal += BitMs[back & 1u];
      actual += static_cast<double>(back >> 1) * 1000.0 / Rate;
    }
    const double speed = nominal / actual;
    if (!TimedSpeed || std::abs(speed - CandidateSpeed) > 0.004 * CandidateSpeed) {
      TimedSpeed = true;
      MakeCandidates(speed);
    }
  }
  const unsigned attempt = Attempt;
  for (auto it = Trace.rbegin(); it != Trace.rend() && Active && Attempt == attempt; ++it) {
    const int64_t bitEnd = *it;
    if (bitEnd > upTo) break;
    const uint16_t back = Back[static_cast<size_t>(bitEnd) & RingMask];
    int64_t bitStart = bitEnd - (back >> 1);
    if (Committed >= 0) {
      // The best chain may have moved a boundary already taken by a sample
      // or two: the bit is the one taken, not a new one.
      if (bitEnd - Committed < MaxLength / 3) continue;
      bitStart = Committed;
    }
    CommitBit(bitStart, bitEnd, back & 1u);
  }
  if (stopped && Active && Attempt == attempt) {
    if (HeaderChecked)
      EndProgram(false);
    else
      Reject(InName ? "the signal ends in its name" : "the signal ends in its system variables");
  }
}

void TapeDecoder::CommitBit(int64_t start, int64_t end, unsigned bit) {
  const double scale = static_cast<double>(end - start) / BitMs[bit];  // samples a millisecond, at this bit's speed
  // Where a 1 still has pulses and a 0 is already quiet.
  const int64_t from = start + std::lround((BurstMs[0] + SmearMs + 0.15) * scale);
  const int64_t to = std::max(from + 1, start + static_cast<int64_t>(std::lround((BitMs[0] - 0.15) * scale)));
  const double middle = Sum(from, to) / static_cast<double>(to - from);
  // The program's last bit has no next bit to fix where it ends, and the
  // tape's hiss after it can pass for the tail of a 1. It is the last bit of
  // the variables' end marker, 0x80, in every program the ZX81 saves: a 1
  // there takes pulses that plainly go on, unless the marker's first seven
  // bits came before it, which nothing but its 0 can follow (its pulses
  // plainly there, the bit is in doubt).
  const bool marker = (ByteValue & 0x7Fu) == 0x40u;
  // (Not in an image that ends inside the system variables: its last byte is no marker.)
  if (bit == 1 && (middle < 0.3 || marker) && HeaderChecked && BitCount % 8 == 7 &&
      Current.Image.size() + 1 == Current.ExpectedSize && Current.ExpectedSize > zx81::ProgramOffset) {
    bit = 0;
    end = start + std::lround(BitMs[0] * scale);
  }
  const int64_t burstEnd = start + std::max<int64_t>(1, std::lround((BurstMs[bit] + SmearMs) * scale));
  const double burst = Sum(start, burstEnd) / static_cast<double>(burstEnd - start);
  // A burst far below the program's pulses was read inside a deep dropout,
  // against its own level: it counts as a dropout however clear it looked.
  double burstLevel = 0;
  float burstPeak = 0, levelPeak = 0;
  for (int64_t t = start; t < burstEnd; ++t) {
    burstLevel += Level[static_cast<size_t>(t) & RingMask];
    burstPeak = std::max(burstPeak, Peak[static_cast<size_t>(t) & RingMask]);
    levelPeak = std::max(levelPeak, Level[static_cast<size_t>(t) & RingMask]);
  }
  burstLevel /= static_cast<double>(burstEnd - start);
  const double programLevel = SignalCount > 0 ? SignalSum / static_cast<double>(SignalCount) : 0;
  const bool deep = SignalCount > 0 && burstLevel < DeepDropout * programLevel;
  const bool dropout = burst < 0 || deep;
  const double middleMargin = bit == 0 ? -middle : middle;
  // A 1 after a 0 whose burst begins quiet may be two bits a dropout ate
  // into: the end of a 1 whose last pulses it took, read as a 0, and the
  // start of the 0 after it, read as a 1 (the 0's pulses where a 1 still has
  // them). "10" lasts as long as "01", so the lengths cannot tell them apart;
  // what can is where the dropout left faint pulses: at the start of this
  // burst (a 1 there), or just before it (the 1 before). Where neither stands
  // out, the bit is in doubt. (The burst's start is held against the
  // program's own bursts: on a tape with heavy hiss they begin ragged
  // everywhere.)
  // How the burst begins: its first half millisecond.
  const int64_t headTo = start + std::max<int64_t>(1, std::lround(0.5 * scale));
  const double head = Sum(start, headTo) / static_cast<double>(headTo - start);
  bool misshapen = false;
  if (!dropout && bit == 1 && BitCount > 0 && (ByteValue & 1u) == 0 && HeadBits >= HeadSettle) {
    const auto levelMean = [&](int64_t first, int64_t last) {
      double sum = 0;
      for (int64_t t = first; t < last; ++t) sum += Level[static_cast<size_t>(t) & RingMask];
      return last > first ? sum / static_cast<double>(last - first) : 0.0;
    };
    // Where this 1's first pulses are, and where the 1 before would have its last.
    const double here = levelMean(start + std::lround(0.1 * scale), start + std::lround(BurstMs[0] * scale));
    const double before = levelMean(start - std::lround(0.9 * scale), start - std::lround(0.1 * scale));
    misshapen = head < HeadMean - std::max(HeadDrop, HeadSpreads * HeadSpread) && here < FaintPulses * before;
  }
  const bool unclear = !dropout && (middleMargin < 0.3 || misshapen);
  // Whether the pulses and the pause fit the tape's timing: the burst's last
  // pulses there, its pause quiet, the bit as long as the tape's bits. A
  // stretch of samples repeated or lost by the capture breaks one of them.
  const int64_t tailFrom = burstEnd - std::lround(0.6 * scale), tailTo = burstEnd - std::lround(0.3 * scale);
  const double tail = tailTo > tailFrom ? Sum(tailFrom, tailTo) / static_cast<double>(tailTo - tailFrom) : 1;
  const int64_t pauseFrom = burstEnd + std::lround(0.2 * scale), pauseTo = end - std::lround(0.2 * scale);
  const double pause = pauseTo > pauseFrom ? Sum(pauseFrom, pauseTo) / static_cast<double>(pauseTo - pauseFrom) : -1;
  const double nominal = BitMs[bit] * Rate / 1000.0 / CandidateSpeed;
  const double stray = std::abs(static_cast<double>(end - start) / nominal - 1);
  const double fit = std::min({tail, -pause - 0.3, (TimingSlack - stray) / TimingSlack * 0.7});
  // A bit a little out of time whose pulses are also a little short or
  // weak, or whose pause is not quite quiet: a splice of the capture, the
  // pulses on both sides of it whole.
  const bool spliced = stray > SpliceStray && (tail < 0.15 || burst < 0.2 || pause > -0.5);
  const bool glitch = !dropout && !unclear && BitCount > 0 && (fit < 0 || spliced);
  const bool doubtful = dropout || unclear || glitch;
  // The bit's confidence: its weakest margin, 64 where it turns doubtful.
  const double margin = std::min({burst, middleMargin - 0.3, fit});
  if (!doubtful) {
    // How the program's clear bursts begin: the mean of their heads, and
    // its mean distance from that.
    const double weight = 1.0 / std::min(HeadBits + 1, HeadSettle);
    if (HeadBits > 0) HeadSpread += (std::abs(head - HeadMean) - HeadSpread) * weight;
    HeadMean += (head - HeadMean) * weight;
    ++HeadBits;
  }
  double confidence = margin >= 0 ? 64 + margin / 0.7 * 191 : 63 * std::max(0.0, 1 + margin);
  if (deep) confidence = 0;
  if (doubtful) confidence = std::min(confidence, 63.0);
  else confidence = std::max(confidence, 64.0);

  // Print-through: bursts far above all the program had so far, for several
  // bits: what was read was a faint copy of what now plays (or, read with
  // much in doubt, something fainter still that is none), and the program
  // starts where they do.
  if (BitCount >= 16 && burstLevel > PrintThroughJump * programLevel) {
    if (LoudBits++ == 0) LoudFrom = start;
    if (LoudBits >= PrintThroughBits) {
      PrintThrough = 4 * DoubtfulCount <= BitCount;
      LoudLevel = levelPeak;  // a peak, as are those of the bursts a start is held against
      LoudUntil = LoudFrom + static_cast<int64_t>(Rate * LoudSeconds);
      Active = false;
      InBurst = false;
      HasEnded = false;
      Run.clear();
      IdleFrom = Cursor = std::max(LoudFrom - static_cast<int64_t>(Rate * 0.1), Normalised - static_cast<int64_t>(RingSize / 2));
      Renormalise(IdleFrom);
      return;
    }
  } else {
    LoudBits = 0;
  }

  if (BitCount == 0) {
    Current.Start = Seconds(start);
    FirstBitStart = start;
  }
  Current.End = Seconds(end);
  NominalTime += BitMs[bit];
  ActualTime += static_cast<double>(end - start) * 1000.0 / Rate;
  for (int64_t t = start; t < end; ++t) {
    const double level = Level[static_cast<size_t>(t) & RingMask];
    if (t < burstEnd - 1) {
      SignalSum += level;
      ++SignalCount;
    }
  }
  if (!dropout) {
    PeakSum += burstPeak;
    ++PeakCount;
  }
  if (!InName) Current.Confidence.push_back(static_cast<uint8_t>(std::lround(std::clamp(confidence, 0.0, 255.0))));
  if (dropout && bit == 1 && !InName && Current.QuietTails.size() < MostDoubtfulBits) {
    const int64_t quietFrom = start + std::lround((BurstMs[0] + SmearMs) * scale);
    if (end > quietFrom && Sum(quietFrom, end) / static_cast<double>(end - quietFrom) < QuietTail)
      Current.QuietTails.push_back(static_cast<uint32_t>(8 * Current.Image.size() + BitCount % 8));
  }
  if (doubtful && !InName && Current.DoubtfulBits.size() < MostDoubtfulBits) {
    Current.DoubtfulBits.push_back(static_cast<uint32_t>(8 * Current.Image.size() + BitCount % 8));
    // A bit whose pulses faded away, or were unclear in hiss, but whose
    // length plainly fits the tape's timing: if its neighbours are clear,
    // that length alone tells it (2.5 ms a 0, 4.0 ms a 1). (Unclear pulses
    // only with a quiet pause, a length closer still and pulses that lean
    // no more than a little the other way: a glitch of the capture leaves
    // pulses in a pause, or takes them from a burst.)
    // (Not a 1 lost just after a 0: the 0 may have been the start of a 1
    // whose pulses the same dropout took, and "10" lasts as long as "01".)
    const bool afterZero = BitCount > 0 && (ByteValue & 1u) == 0;
    if (dropout ? stray <= TimedSlack && !(bit == 1 && afterZero)
                : !misshapen && stray <= TimedSlack / 2 && pause < -0.7 && middleMargin > -0.6)
      TimedCandidates.push_back(Current.DoubtfulBits.back());
  }
  if (doubtful) {
    ++DoubtfulCount;
    const WarningKind kind = dropout ? WarningKind::Dropout : unclear ? WarningKind::Unclear : WarningKind::Timing;
    if (!Current.Warnings.empty() && Current.Warnings.back().Kind == kind &&
        start - LastWarningEnd < static_cast<int64_t>(Rate * 0.05)) {
      ++Current.Warnings.back().Bits;
    } else {
      Current.Warnings.push_back({Seconds(start), 1, kind});
    }
    LastWarningEnd = end;
  }
  DropoutRun = dropout ? DropoutRun + (end - start) : 0;

  Committed = end;
  ByteValue = (ByteValue << 1 | bit) & 0xFF;
  if (++BitCount % 8 == 0) TakeByte(static_cast<uint8_t>(ByteValue));
  if (Active && Committed == end && DropoutRun > static_cast<int64_t>(Rate)) {
    // A second without a signal: the tape has stopped.
    if (HeaderChecked)
      EndProgram(false);
    else
      Reject(InName ? "the signal ends in its name" : "the signal ends in its system variables");
  }
}

void TapeDecoder::TakeByte(uint8_t value) {
  if (InName) {
    if ((value & 0x7F) > 63 || Current.Name.size() >= LongestName) return Reject("its name does not read");
    Current.Name.push_back(value);
    if (value & 0x80) InName = false;
    return;
  }
  Current.Image.push_back(value);
  const std::vector<uint8_t>& image = Current.Image;
  if (image.size() == zx81::E_LINE.Offset() + zx81::E_LINE.Size) {
    // E_LINE says how far LOAD reads: at least past E_LINE itself. (Nothing
    // else decides: a program may keep its own code over the rest of the
    // system variables.)
    const unsigned eLine = zx81::E_LINE.In(image);
    if (eLine < SmallestELine) return Reject("its E_LINE is below what LOAD needs");
    // A start in hiss or in sound that is none reads many of its bits
    // unclearly; a program's first bytes read plainly unless a dropout falls
    // on them.
    // (Heavy hiss leaves more in doubt: up to a quarter where the display
    // file, at least its 25 NEWLINEs long, the variables and E_LINE follow
    // the program in that order, below the top of 16K, as they do in every
    // save and in hardly any stretch of noise.)
    const unsigned dFile = zx81::D_FILE.In(image), vars = zx81::VARS.In(image);
    const bool ordered = dFile >= zx81::ImageStart + zx81::ProgramOffset && dFile + zx81::ScreenLines + 1 <= vars &&
                         vars < eLine && eLine < 0x8000;
    if (DoubtfulCount * (ordered ? 4 : 8) > BitCount) return Reject("its first bytes do not read clearly");
    Current.ExpectedSize = eLine - zx81::ImageStart;
    HeaderChecked = true;
  }
  if (HeaderChecked && image.size() == Current.ExpectedSize) EndProgram(true);
}

void TapeDecoder::EndProgram(bool complete) {
  // One byte short, the bits of it read so far those of 0x80: the tape
  // stopped in the variables' end marker, which every save ends with.
  const unsigned partial = BitCount % 8;
  if (!complete && Current.Image.size() + 1 == Current.ExpectedSize &&
      (ByteValue & ((1u << partial) - 1)) == (0x80u >> (8 - partial))) {
    Current.Image.push_back(0x80);
    Current.EndMarkerAdded = true;
    complete = true;
  }
  if (!complete && HeaderChecked) complete = PutBackLost(partial);
  Current.Complete = complete;
  SettleByTiming();
  Current.Speed = ActualTime > 0 ? NominalTime / ActualTime : 1;
  Current.SignalLevel = PeakCount > 0 ? PeakSum / static_cast<double>(PeakCount) : 0;
  Current.PulseLevel = SignalCount > 0 ? SignalSum / static_cast<double>(SignalCount) : 0;
  if (!complete) {
    char what[96];
    std::snprintf(what, sizeof what, "the signal ends after %zu of the %u bytes its E_LINE gives", Current.Image.size(),
                  Current.ExpectedSize);
    NoteUnread(what);
  } else {
    FlushPending(&Current);
    const double level = SignalCount > 0 ? SignalSum / static_cast<double>(SignalCount) : 0;
    Current.PrintThroughBefore = PrintThrough || (FaintLevel > 0 && Current.Start - FaintStart < PrintThroughSeconds &&
                                                  level > PrintThroughRatio * FaintLevel);
    PrintThrough = false;
    FaintLevel = 0;
    Done.push_back(std::move(Current));
  }
  Current = FoundProgram{};
  HeaderChecked = false;
  Active = false;
  Reject();
  IdleFrom = Cursor = std::max(IdleFrom, Committed);
  Renormalise(IdleFrom);
}

// A few bits short, and not of the end marker: a block of samples the
// capture dropped took them, and the bits after the gap came one place
// early. They are put back where the timing broke (see PutBackLostBits),
// doubtful, and the bits after them move along.
bool TapeDecoder::PutBackLost(unsigned partial) {
  const size_t read = 8 * Current.Image.size() + partial;
  const size_t expected = 8 * size_t{Current.ExpectedSize};
  if (read >= expected || Current.Confidence.size() != read) return false;
  std::vector<uint8_t> image = Current.Image;
  if (partial > 0) image.push_back(static_cast<uint8_t>(ByteValue << (8 - partial)));
  std::vector<BitsPutBack> places;
  if (expected - read <= MostLostBits) {
    image.resize(Current.ExpectedSize, 0);
    places = PutBackLostBits(image, read, static_cast<unsigned>(expected - read), Current.Confidence);
  }
  // Far more short than a block takes: the block may have fallen before
  // E_LINE's end, and E_LINE read from bits out of place.
  if (places.empty())
    if (const std::optional<BitsPutBack> put = PutBackLostHeaderBits(image, read, Current.Confidence)) {
      places.push_back(*put);
      Current.ExpectedSize = static_cast<unsigned>(image.size());
    }
  if (places.empty()) return false;
  Current.Image = std::move(image);
  // In tape order, each place counted in the image as it now is: the bits
  // read before it are in place already when it is put back.
  std::vector<uint8_t>& confidence = Current.Confidence;
  std::vector<uint32_t>& doubtful = Current.DoubtfulBits;
  for (const BitsPutBack& put : places) {
    const unsigned lost = put.Count - put.Replaced;
    const auto first = static_cast<uint32_t>(put.First);
    // The bits put in are guesses; the ones read after them move along.
    confidence.insert(confidence.begin() + static_cast<std::ptrdiff_t>(first), lost, 0);
    std::fill_n(confidence.begin() + static_cast<std::ptrdiff_t>(first), put.Count, uint8_t{0});
    for (std::vector<uint32_t>* bits : {&doubtful, &TimedCandidates, &Current.QuietTails}) {
      std::erase_if(*bits, [&](uint32_t bit) { return bit >= first && bit < first + put.Replaced; });
      for (uint32_t& bit : *bits)
        if (bit >= first) bit += lost;
    }
    // Where the gap may lie further back, the bits read from there on are
    // out of place if it does: doubtful too.
    for (auto bit = static_cast<uint32_t>(put.From); bit < first + put.Count; ++bit) {
      doubtful.push_back(bit);
      confidence[bit] = std::min(confidence[bit], static_cast<uint8_t>(DoubtfulConfidence - 1));
    }
    std::sort(doubtful.begin(), doubtful.end());
    doubtful.erase(std::unique(doubtful.begin(), doubtful.end()), doubtful.end());
    Current.Lost.push_back({first, static_cast<uint32_t>(put.From), lost});
  }
  return true;
}

std::vector<uint32_t> ToldBits(const std::vector<uint8_t>& image, const std::vector<uint8_t>& confidence,
                               const std::vector<uint32_t>& doubtful) {
  std::vector<uint32_t> told;
  const size_t bits = std::min(confidence.size(), 8 * image.size());
  for (size_t b = 0; b < bits; ++b)
    if (confidence[b] <= DoubtfulConfidence && !std::binary_search(doubtful.begin(), doubtful.end(), static_cast<uint32_t>(b)))
      told.push_back(static_cast<uint32_t>(b));
  return told;
}

unsigned FoundProgram::LostBits() const {
  unsigned bits = 0;
  for (const LostStretch& stretch : Lost) bits += stretch.Bits;
  return bits;
}

// Doubtful bits alone between clear ones, or two of the same value, whose
// lengths fit the timing, are told by those lengths: they are no longer in doubt.
void TapeDecoder::SettleByTiming() {
  std::vector<uint32_t>& doubtful = Current.DoubtfulBits;
  const auto candidate = [&](uint32_t bit) { return std::binary_search(TimedCandidates.begin(), TimedCandidates.end(), bit); };
  const auto value = [&](uint32_t bit) {
    return bit / 8 < Current.Image.size() ? (static_cast<unsigned>(Current.Image[bit / 8]) >> (7 - bit % 8)) & 1u : 2u;
  };
  std::vector<uint32_t> kept;
  for (size_t k = 0; k < doubtful.size();) {
    // A run of doubtful bits back to back: one alone, or two of the same
    // value (two 0s last 5.0 ms and two 1s 8.0 ms, as no other two bits
    // do), is told by the lengths when each fits the timing. (A 0 and a 1
    // stay in doubt: "01" lasts as long as "10".)
    size_t run = 1;
    while (k + run < doubtful.size() && doubtful[k + run] == doubtful[k + run - 1] + 1) ++run;
    bool settled = run <= 2;
    for (size_t j = k; j < k + run && settled; ++j)
      settled = candidate(doubtful[j]) && value(doubtful[j]) == value(doubtful[k]) && value(doubtful[j]) < 2;
    for (size_t j = k; j < k + run; ++j) {
      const uint32_t bit = doubtful[j];
      if (settled) {
        ++Current.TimedBits;
        if (bit < Current.Confidence.size()) Current.Confidence[bit] = DoubtfulConfidence;
      } else {
        kept.push_back(bit);
      }
    }
    k += run;
  }
  doubtful.swap(kept);
  TimedCandidates.clear();
}

// A stretch that started like a program and could not be read: kept, and
// joined with the next one if it follows closely, unless its bits were
// mostly unclear (sound that is no program).
void TapeDecoder::NoteUnread(const char* what) {
  if (BitCount < 16 || 10 * DoubtfulCount > BitCount) return;
  const double level = PeakCount > 0 ? PeakSum / static_cast<double>(PeakCount) : 0;
  if (HasPending && Current.Start <= Pending.End + StretchGapSeconds) {
    Pending.End = std::max(Pending.End, Current.End);
    return;
  }
  FlushPending();
  Pending = FoundProgram{};
  Pending.Start = Current.Start;
  Pending.End = Current.End;
  Pending.Name = Current.Name;
  if (!InName) Pending.Image = Current.Image;
  Pending.ExpectedSize = Current.ExpectedSize;
  Pending.Speed = ActualTime > 0 ? NominalTime / ActualTime : 1;
  Pending.SignalLevel = level;
  Pending.PulseLevel = SignalCount > 0 ? SignalSum / static_cast<double>(SignalCount) : 0;
  Pending.NoiseLevel = Current.NoiseLevel;
  Pending.Warnings = Current.Warnings;
  Pending.Unread = what;
  PendingLevel = Pending.PulseLevel;
  HasPending = true;
}

void TapeDecoder::FlushPending(const FoundProgram* next) {
  if (!HasPending) return;
  HasPending = false;
  if (next != nullptr) {
    // A stretch inside the program read next was one of its false starts;
    // one that ran on into it ends where it begins.
    if (Pending.Start >= next->Start) return;
    Pending.End = std::min(Pending.End, next->Start);
  }
  Done.push_back(std::move(Pending));
  Pending = FoundProgram{};
}

// The tape's hiss in the leader, where there are no pulses: the envelope's
// mean over the quarter second before the first burst (full scale 1).
double TapeDecoder::LeaderNoise(int64_t first) const {
  const int64_t to = first - static_cast<int64_t>(Rate * 0.02);
  const int64_t from = std::max({to - static_cast<int64_t>(Rate * 0.25), In - static_cast<int64_t>(RingSize) + 1, int64_t{0}});
  if (to <= from) return 0;
  double sum = 0;
  for (int64_t t = from; t < to; ++t) sum += Level[static_cast<size_t>(t) & RingMask];
  return 2 * sum / static_cast<double>(to - from);
}

// Back to looking for a program: after one that was read whole, from the
// end of its last bit; after a false start, from just after where it began,
// so that a start taken too early cannot hide the program's real one.
void TapeDecoder::Reject(const char* why) {
  HasEnded = false;
  // The first bit taken at the first burst that stands at the program's
  // level: a weak one before it may have been missed. The same start once
  // more, the first bit free to start a little earlier.
  if (Active && Strict && !HeaderChecked) {
    Begin(false);
    return;
  }
  if (Active && why != nullptr) NoteUnread(why);
  // A start read for a while and given up: if a program far louder follows
  // within seconds, it was that program's print-through.
  if (Active && BitCount >= 16 && 4 * DoubtfulCount <= BitCount && SignalCount > 0) {
    FaintStart = Current.Start;
    FaintLevel = SignalSum / static_cast<double>(SignalCount);
  }
  Active = false;
  InBurst = false;
  Run.clear();
  // (No further back than half a second before the rejection, so that a
  // signal that keeps almost passing for a program costs a bounded effort.)
  IdleFrom = std::max({StartFirst, StartLast + 1, Committed - static_cast<int64_t>(Rate * RescanSeconds),
                       Normalised - static_cast<int64_t>(RingSize / 2)});
  Cursor = IdleFrom;
  Renormalise(IdleFrom);
}

// The samples from `from` on scaled again as between programs: those scaled
// while a start was being read kept their cliffs, which make the leader's
// hiss just before a program's first burst look like part of it.
void TapeDecoder::Renormalise(int64_t from) {
  if (Active || Normalised <= from) return;
  const int64_t lastBlock = In / BlockLength - 1;
  const int64_t end = Normalised;
  const int64_t first = std::max(from / BlockLength, end / BlockLength - 1000);
  for (int64_t block = first; block * BlockLength < end && block <= lastBlock; ++block) Normalise(block, lastBlock);
  Normalised = end;
}

void TapeDecoder::Finish() {
  // The recording's end is the pause after its last bit: a recording that
  // stops just after the last pulse (a renderer that writes no silence
  // after it) still gives that bit its length.
  if (Active) {
    const std::vector<EnvelopeSample> quiet(static_cast<size_t>(Rate * 0.05), EnvelopeSample{0, 0, 0});
    Push(quiet.data(), quiet.size());
  }
  if (In % BlockLength != 0) CloseBlock();
  const int64_t lastBlock = (In - 1) / BlockLength;
  for (int64_t block = std::max<int64_t>(0, lastBlock - Blocks + 1); block <= lastBlock; ++block)
    if (block * BlockLength >= Normalised) Normalise(block, lastBlock);
  while (true) {
    RunSteps();
    if (!Active) break;
    Commit(Normalised);
    if (!Active) continue;
    if (HeaderChecked)
      EndProgram(false);
    else
      Reject(InName ? "the signal ends in its name" : "the signal ends in its system variables");
  }
  FlushPending();
}

// How many of the bursts' spacings are those of a 0 or a 1 at `speed`, within 4 %.
double TapeDecoder::SpacingsFitting(double speed) const {
  double n = 0;
  for (const double bit : BitMs)
    for (size_t k = 0; k < Spacings.size(); ++k) {
      const double spacing = 1 + (static_cast<double>(k) + 0.5) * 0.05;
      if (std::abs(spacing * speed / bit - 1) <= 0.04) n += Spacings[k];
    }
  return n;
}

// The speed at which most spacings are those of a 0 or a 1.
double TapeDecoder::BestPulseSpeed() const {
  double best = 1, most = -1;
  for (double speed = 0.5; speed <= 2.0; speed += 0.005) {
    const double n = SpacingsFitting(speed);
    if (n > most) {
      most = n;
      best = speed;
    }
  }
  return best;
}

double TapeDecoder::PulseSpeed() const {
  const double best = BestPulseSpeed();
  // The spacings near it, averaged as speeds.
  double sum = 0, weight = 0;
  for (const double bit : BitMs)
    for (size_t k = 0; k < Spacings.size(); ++k) {
      const double spacing = 1 + (static_cast<double>(k) + 0.5) * 0.05;
      if (std::abs(spacing * best / bit - 1) <= 0.04) {
        sum += Spacings[k] * bit / spacing;
        weight += Spacings[k];
      }
    }
  return weight > 0 ? sum / weight : best;
}

double TapeDecoder::RhythmSpeed() const {
  if (Rhythm.empty()) return 0;
  std::vector<double> rhythm = Rhythm;
  for (size_t k = 0; k < rhythm.size(); ++k) rhythm[rhythm.size() - 1 - k] += RhythmPart[k];
  const auto at = [&](double ms, double speed) {
    const double lag = Rate * ms / 1000 / speed - RhythmFirst;
    if (lag < 0 || lag > static_cast<double>(rhythm.size() - 1)) return 0.0;
    const auto k = static_cast<size_t>(lag);
    const double f = lag - static_cast<double>(k);
    return k + 1 < rhythm.size() ? rhythm[k] * (1 - f) + rhythm[k + 1] * f : rhythm[k];
  };
  // (What a program holds sets which runs are common, and a 1's onset
  // stands out less than a 0's: only what stands above most lags counts,
  // and a lag whose onsets are fewer costs nothing.)
  std::vector<double> sorted = rhythm;
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() * 3 / 4), sorted.end());
  const double usual = sorted[sorted.size() * 3 / 4];
  double best = 0, most = -std::numeric_limits<double>::infinity(), sum = 0, squares = 0;
  double n = 0;
  for (double speed = 0.75; speed <= 1.35; speed += 0.002) {
    double score = 0;
    for (const double ms : RhythmMs) score += std::max(0.0, at(ms, speed) - usual);
    sum += score;
    squares += score * score;
    ++n;
    if (score > most) {
      most = score;
      best = speed;
    }
  }
  const double mean = sum / n, spread = std::sqrt(std::max(0.0, squares / n - mean * mean));
  return spread > 0 && most > mean + RhythmStandsOut * spread ? best : 0;
}

double TapeDecoder::PulseSpeedShare() const {
  double all = 0;
  for (const uint32_t n : Spacings) all += n;
  return all > 0 ? SpacingsFitting(BestPulseSpeed()) / all : 0;
}

std::vector<FoundProgram> TapeDecoder::TakePrograms() {
  std::vector<FoundProgram> programs;
  programs.swap(Done);
  return programs;
}
