#include "reread.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <deque>
#include <limits>
#include <numbers>

#include "front_end.h"
#include "zx81/zx81.h"

namespace {

using Complex = std::complex<double>;

constexpr double BasebandHz = 11025;
constexpr double LowPassHz = 800;
constexpr double PulseSeconds = 300e-6;
constexpr double PauseSeconds = 1300e-6;
// How far a bit's length may stray from what the speed gives, either way.
constexpr double LengthReachSeconds = 0.3e-3;
// What straying that far costs, a share of what a clean bit's pulses tell.
constexpr double TimingWeight = 0.25;
// The local level: the envelope's highest within this either side, averaged over twice that.
constexpr double LevelReachSeconds = 8e-3;
constexpr double LevelAverageSeconds = 15e-3;
// The pulses' level around a dropout: the local level's highest within this either side.
constexpr double DropoutReachSeconds = 60e-3;
// A bit whose level is below twice this share of that is less sure, not at all at this share.
constexpr double DropoutShare = 0.25;
// The local level is taken at these shares of the envelope's highest nearby
// (which hiss lifts above the pulses' own level), one reading each.
constexpr double LevelShares[] = {0.7, 0.6, 1.0};
// Where the program may begin anywhere, the level is no less than this share of the span's loudest tenth's.
constexpr double QuietFloor = 1.0;
// A tape name is at most this long.
constexpr size_t MostNameBytes = 127;
// How many of those starts are read from.
constexpr size_t NameStartsTried = 3;
// The bits either side the speed is averaged over.
constexpr int SpeedBits = 16;
// The recording's peaks are kept for blocks of this many baseband samples,
// each channel's hiss for blocks of this many.
constexpr size_t PeakBlock = 8;
constexpr size_t HissBlock = 64;
// A burst the tape smears a little way into the pause after it.
constexpr double SmearSeconds = 0.3e-3;
// A deep dropout: the baseband below this share of its quietest tenth's
// level (the hiss of the pauses) for at least this long (and longer than a
// pause between bursts at the tape's speed), and no longer than this (a
// pause in the recording); it is raised by how far it falls below the
// baseband this far either side.
constexpr double DropoutQuietShare = 0.35;
constexpr double ShortestDropoutSeconds = 1.5e-3;
constexpr double LongestDropoutSeconds = 40e-3;
constexpr double DropoutAroundSeconds = 15e-3;

unsigned PulsesOf(unsigned bit) { return bit ? 9 : 4; }
double BitPulses(unsigned bit) { return (PulsesOf(bit) * PulseSeconds + PauseSeconds) / PulseSeconds; }

// A bit of a chain. (Its start in 32 bits, as a span's samples fit, and
// its value in 8: a long span's chain is a good part of what it costs.)
struct Decided {
  int32_t Start;
  uint8_t Bit;
  uint8_t Confidence;
};

// The values at ranks `k` from the lowest of `n` values of no less than 0
// (`value(i)` for i from 0 on, asked for twice over): from a count of their
// bits' upper halves and then of the lower halves under the ones they fall
// in (the bits of a float of no less than 0 rise as it does).
template <size_t N, typename Values>
std::array<float, N> AtRanks(size_t n, Values value, std::array<size_t, N> k) {
  std::vector<uint32_t> upper(size_t{1} << 16, 0);
  for (size_t i = 0; i < n; ++i) ++upper[std::bit_cast<uint32_t>(value(i)) >> 16];
  std::array<uint32_t, N> high{};
  for (size_t r = 0; r < N; ++r)
    for (; k[r] >= upper[high[r]]; ++high[r]) k[r] -= upper[high[r]];
  std::vector<std::vector<uint32_t>> lower(N, std::vector<uint32_t>(size_t{1} << 16, 0));
  for (size_t i = 0; i < n; ++i) {
    const auto bits = std::bit_cast<uint32_t>(value(i));
    for (size_t r = 0; r < N; ++r)
      if (bits >> 16 == high[r]) ++lower[r][bits & 0xFFFF];
  }
  std::array<float, N> values{};
  for (size_t r = 0; r < N; ++r) {
    uint32_t low = 0;
    for (; k[r] >= lower[r][low]; ++low) k[r] -= lower[r][low];
    values[r] = std::bit_cast<float>(high[r] << 16 | low);
  }
  return values;
}

// How the channels are added: each turned to the strongest one's phase (an
// azimuth delay between the heads only turns the baseband) and weighed by
// its signal against its noise, from its magnitudes over the span (the
// strongest is the one weighed most); one whose phase cannot be told is let
// go. `cross` holds, for each ordered pair of channels a and b, the sum over
// the span of a's samples times b's conjugates, at a * channels + b.
}  // namespace

struct Rereader::Weighing {
  std::vector<double> Weight, Signal;
  std::vector<Complex> Turn;
  std::vector<bool> Used;

  // (`magnitude(c, i)` is channel c's at sample i, of `n`.)
  template <typename Magnitude>
  Weighing(size_t channels, size_t n, Magnitude magnitude, const std::vector<Complex>& cross) {
    for (size_t channel = 0; channel < channels; ++channel) {
      const auto rank = [&](double share) { return static_cast<size_t>(share * static_cast<double>(n - 1)); };
      const std::array<float, 2> at =
          n == 0 ? std::array<float, 2>{} : AtRanks<2>(n, [&](size_t i) { return magnitude(channel, i); }, {rank(0.9), rank(0.1)});
      const double signal = at[0], noise = std::max(static_cast<double>(at[1]), 1e-9);
      Weight.push_back(signal / (noise * noise));
      Signal.push_back(signal);
    }
    const size_t best = static_cast<size_t>(std::max_element(Weight.begin(), Weight.end()) - Weight.begin());
    Turn.assign(channels, Complex{0, 0});
    Used.assign(channels, true);
    for (size_t c = 0; c < channels; ++c) {
      if (c == best) {
        Turn[c] = Complex{1, 0};
        continue;
      }
      const Complex sum = cross[best * channels + c];
      if (std::abs(sum) == 0) {
        Used[c] = false;
        continue;
      }
      Turn[c] = sum / std::abs(sum);
    }
  }
  // One sample's channels added.
  std::complex<float> Add(const std::complex<float>* values) const {
    Complex sum{0, 0};
    for (size_t c = 0; c < Weight.size(); ++c)
      if (Used[c]) sum += Weight[c] * Turn[c] * Complex(values[c]);
    return std::complex<float>(sum);
  }
  // What takes the sum's pulses to the level the streaming reading gives
  // them: the channels' levels averaged, each weighed by its signal against
  // its noise (squared), which is its weight here times its signal.
  double Scale() const {
    double summed = 0, weighed = 0;
    for (size_t c = 0; c < Weight.size(); ++c)
      if (Used[c]) summed += Weight[c] * Signal[c], weighed += Weight[c] * Signal[c] * Signal[c];
    return summed > 0 ? weighed / (summed * summed) : 1;
  }
  // The channels' hiss (each measured alone) as the streaming reading
  // weighs them: each against its signal, averaged with those weights, at
  // their signals' average so weighed.
  double Hiss(const std::vector<double>& hiss) const {
    double weights = 0, share = 0, signal = 0;
    for (size_t c = 0; c < Weight.size(); ++c) {
      if (!Used[c] || Signal[c] <= 0) continue;
      const double w = Weight[c] * Signal[c];
      weights += w;
      share += w * hiss[c] / Signal[c];
      signal += w * Signal[c];
    }
    return weights > 0 ? share / weights * signal / weights : 0;
  }
};

namespace {

// The pulses' local level, the half-millisecond envelope's highest nearby
// averaged, worked out from the baseband as it is asked for and kept for a
// stretch behind the furthest sample asked for (worked out again from the
// start should one further back be asked).
class LocalLevel {
 public:
  LocalLevel(const std::vector<std::complex<float>>& z, double fs)
      : Z(&z), N(z.size()), Box(std::max<size_t>(1, static_cast<size_t>(std::lround(0.5e-3 * fs)))),
        Reach(static_cast<size_t>(std::lround(LevelReachSeconds * fs))),
        Average(static_cast<size_t>(std::lround(LevelAverageSeconds * fs))), Seen(2 * Reach + 1), Sums(2 * Average + 3, 0),
        Made(Kept) {}
  size_t size() const { return N; }
  float operator()(size_t i) {
    if (i + Kept <= Done) Restart();
    while (Done <= i) Make();
    return Made[i & (Kept - 1)];
  }

 private:
  static constexpr size_t Kept = 4096;
  void Restart() {
    Sum = Complex{0, 0};
    Boxed = Highest = Summed = Done = 0;
    Window.clear();
    Sums[0] = 0;
  }
  // The envelope, a sample at a time: the mixer's outputs summed over the box
  // about each.
  float NextEnvelope() {
    for (;;) {
      const size_t i = Boxed++;
      if (i < N) Sum += Complex((*Z)[i]);
      if (i >= Box) Sum -= Complex((*Z)[i - Box]);
      if (i >= Box / 2) return static_cast<float>(std::abs(Sum) / static_cast<double>(Box));
    }
  }
  // The envelope's highest within the reach either side, a sample at a time
  // (the window's own values kept in a ring).
  float NextHighest() {
    const size_t ring = Seen.size();
    for (;;) {
      const size_t i = Highest++;
      if (i < N) {
        const float value = NextEnvelope();
        Seen[i % ring] = value;
        while (!Window.empty() && Seen[Window.back() % ring] <= value) Window.pop_back();
        Window.push_back(i);
      }
      if (i >= Reach) {
        const size_t at = i - Reach;
        while (Window.front() + Reach < at) Window.pop_front();
        return Seen[Window.front() % ring];
      }
    }
  }
  // The next level: the highest averaged over a window either side, from
  // their running sum.
  void Make() {
    const size_t i = Done, ring = Sums.size();
    const size_t from = i > Average ? i - Average : 0, to = std::min(N, i + Average + 1);
    for (; Summed < to; ++Summed) Sums[(Summed + 1) % ring] = Sums[Summed % ring] + NextHighest();
    Made[i & (Kept - 1)] = static_cast<float>(std::max(1e-9, (Sums[to % ring] - Sums[from % ring]) / static_cast<double>(to - from)));
    ++Done;
  }

  const std::vector<std::complex<float>>* Z;
  size_t N, Box, Reach, Average;
  Complex Sum{0, 0};
  size_t Boxed = 0, Highest = 0, Summed = 0, Done = 0;  // the envelope samples, highest and sums made, and levels
  std::vector<float> Seen;
  std::deque<size_t> Window;
  std::vector<double> Sums;  // the sums of the first `Summed` highest, the latest kept
  std::vector<float> Made;
};

// The pulses' level at each sample: the envelope with a floor under it
// (where the program may begin anywhere), at a share.
struct Level {
  LocalLevel* Envelope;
  double Share = 1;
  double Floor = 0;
  double operator()(size_t i) const { return std::max(static_cast<double>((*Envelope)(i)), Floor) * Share; }
};

// The highest level within `reach` either side, asked for at samples that
// only move on.
class HighestNear {
 public:
  HighestNear(const Level& level, size_t reach) : Of(level), Reach(reach) {}
  double operator()(size_t at) {
    const size_t n = Of.Envelope->size();
    for (; Next < n && Next <= at + Reach; ++Next) {
      // (What lies behind the window goes first, so that the level is only
      // ever asked for within it.)
      while (!Window.empty() && Window.front() + Reach < at) Window.pop_front();
      while (!Window.empty() && Of(Window.back()) <= Of(Next)) Window.pop_back();
      Window.push_back(Next);
    }
    while (Window.front() + Reach < at) Window.pop_front();
    return Of(Window.front());
  }

 private:
  Level Of;
  size_t Reach;
  size_t Next = 0;
  std::deque<size_t> Window;
};

// The pulses' period at each sample, in samples: the nominal one throughout,
// or from a chain's bit lengths averaged over their neighbours' (a length
// far from the rest left out).
class Period {
 public:
  explicit Period(double nominal) : Nominal(static_cast<float>(nominal)) {}
  Period(const std::vector<Decided>& chain, double fallback);
  float operator()(int64_t t) const;
  // The longest it is anywhere.
  double Longest() const;

 private:
  float Nominal;
  std::vector<int64_t> Starts;  // the chain's bits' starts
  std::vector<double> Smooth;   // each bit's averaged period
  mutable size_t Cursor = 0;
};

Period::Period(const std::vector<Decided>& chain, double fallback) : Nominal(static_cast<float>(fallback)) {
  if (chain.size() < 2 * SpeedBits) return;
  std::vector<double> each;
  for (size_t k = 0; k + 1 < chain.size(); ++k)
    each.push_back(static_cast<double>(chain[k + 1].Start - chain[k].Start) / BitPulses(chain[k].Bit));
  std::vector<double> sorted = each;
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2), sorted.end());
  const double median = sorted[sorted.size() / 2];
  Smooth.resize(each.size());
  for (size_t k = 0; k < each.size(); ++k) {
    double sum = 0;
    int count = 0;
    const size_t from = k > SpeedBits ? k - SpeedBits : 0, to = std::min(each.size(), k + SpeedBits + 1);
    for (size_t i = from; i < to; ++i)
      if (std::abs(each[i] / median - 1) < 0.12) sum += each[i], ++count;
    Smooth[k] = count > 0 ? sum / count : median;
  }
  for (const Decided& d : chain) Starts.push_back(d.Start);
}

float Period::operator()(int64_t t) const {
  if (Smooth.empty()) return Nominal;
  if (t <= Starts.front()) return static_cast<float>(Smooth.front());
  // The last bit begun by t, among those with an averaged period (most often
  // the one asked for last, or the next).
  size_t k = Cursor;
  const auto begun = [&](size_t j) { return j == 0 || Starts[j] <= t; };
  if (!(begun(k) && (k + 1 >= Smooth.size() || !begun(k + 1)))) {
    if (k + 2 < Smooth.size() && begun(k + 1) && !begun(k + 2))
      ++k;
    else
      k = static_cast<size_t>(std::upper_bound(Starts.begin() + 1, Starts.begin() + static_cast<std::ptrdiff_t>(Smooth.size()), t) -
                              Starts.begin()) - 1;
    Cursor = k;
  }
  if (k + 1 >= Smooth.size()) return static_cast<float>(Smooth.back());
  const double from = static_cast<double>(Starts[k]), to = static_cast<double>(Starts[k + 1]);
  const double share = std::clamp((static_cast<double>(t) - from) / (to - from), 0.0, 1.0);
  return static_cast<float>(Smooth[k] + share * (Smooth[k + 1] - Smooth[k]));
}

double Period::Longest() const {
  return Smooth.empty() ? Nominal : std::max<double>(Nominal, *std::max_element(Smooth.begin(), Smooth.end()));
}

// The baseband as a chain reads it: as it stands, or with the pulses' own
// frequency (from a period) mixed out.
struct Baseband {
  const std::vector<std::complex<float>>* Z;
  const Period* Turned = nullptr;
  double Fs = 0, MixHz = 0;
  size_t size() const { return Z->size(); }
};

// The baseband's running sum, kept for a stretch behind the furthest sample
// asked for (taken again from the start should one further back be asked).
class RunningSum {
 public:
  explicit RunningSum(const Baseband& z) : Z(z), Sums(Size, Complex{0, 0}) {}
  // The sum of the first `i` samples.
  Complex operator()(int64_t i) {
    if (i + Size <= Summed + 1) Restart();
    for (; Summed < i; ++Summed) {
      Complex v((*Z.Z)[static_cast<size_t>(Summed)]);
      if (Z.Turned) {
        Phase += 2 * std::numbers::pi * (Z.Fs / (*Z.Turned)(Summed) - Z.MixHz) / Z.Fs;
        v *= std::polar(1.0, -Phase);
      }
      Sums[static_cast<size_t>(Summed + 1) & (Size - 1)] = Sums[static_cast<size_t>(Summed) & (Size - 1)] + v;
    }
    return Sums[static_cast<size_t>(i) & (Size - 1)];
  }

 private:
  static constexpr int64_t Size = 1024;
  void Restart() {
    Summed = 0;
    Phase = 0;
    Sums[0] = Complex{0, 0};
  }
  Baseband Z;
  std::vector<Complex> Sums;
  int64_t Summed = 0;
  double Phase = 0;
};

// The best chain of bits over the span. Each sample keeps only how it was
// reached (how far back the bit began, shifted up, and its value; 0 where
// nothing reached it), in a `Back`; the scores are kept for `ahead` samples
// (a power of two past the longest bit) ahead.
template <typename Back>
std::vector<Decided> ChainWith(const Baseband& z, const Level& level, const Level& wideOf, const Period& period, double fs,
                               int64_t startFrom, int64_t startTo, int64_t ahead) {
  const auto n = static_cast<int64_t>(z.size());
  const int reach = std::max(1, static_cast<int>(std::lround(LengthReachSeconds * fs)));
  constexpr Back Unreached = 0;
  std::vector<Back> back(z.size() + 1, Unreached);
  const auto mask = static_cast<size_t>(ahead - 1);
  const auto initial = [&](int64_t t) {
    return t >= std::max<int64_t>(0, startFrom) && t < std::min(n, startTo) ? 0.0 : -std::numeric_limits<double>::infinity();
  };
  std::vector<double> best(static_cast<size_t>(ahead));
  for (int64_t t = 0; t < ahead; ++t) best[static_cast<size_t>(t)] = initial(t);
  RunningSum prefix(z);
  // A burst of `bit`'s pulses from t: what it gains over quiet there.
  // (`p` is the period at t.)
  const auto score = [&](RunningSum& sum, int64_t t, double p, unsigned bit, int64_t& burst) {
    burst = std::max<int64_t>(1, std::llround((PulsesOf(bit) - 0.5) * p));
    if (t + burst > n) return -std::numeric_limits<double>::infinity();
    const double h = level(static_cast<size_t>(std::min(n - 1, t + burst / 2)));
    const double total = std::abs(sum(t + burst) - sum(t));
    return 2 * h * total - static_cast<double>(burst) * h * h;
  };
  int64_t end = 0;
  double endScore = best[0];
  for (int64_t t = 0; t <= n; ++t) {
    double& slot = best[static_cast<size_t>(t) & mask];
    const double here = slot;
    if (here > endScore) endScore = here, end = t;
    slot = initial(t + ahead);
    if (t == n || here == -std::numeric_limits<double>::infinity()) continue;
    const double p = period(t);
    for (unsigned bit = 0; bit < 2; ++bit) {
      int64_t burst = 0;
      const double gain = score(prefix, t, p, bit, burst);
      if (gain == -std::numeric_limits<double>::infinity()) continue;
      const int64_t length = std::llround(BitPulses(bit) * p);
      const double h = level(static_cast<size_t>(std::min(n - 1, t + burst / 2)));
      const double stray = TimingWeight * 5 * p * h * h / (reach * reach);
      for (int j = -reach; j <= reach; ++j) {
        const int64_t u = t + length + j;
        if (u > n) break;
        if (u <= t) continue;
        const double value = here + gain - stray * j * j;
        double& to = best[static_cast<size_t>(u) & mask];
        if (value > to) {
          to = value;
          back[static_cast<size_t>(u)] = static_cast<Back>((u - t) << 1 | bit);
        }
      }
    }
  }
  std::vector<Decided> chain;
  for (int64_t u = end; back[static_cast<size_t>(u)] != Unreached; u -= back[static_cast<size_t>(u)] >> 1)
    chain.push_back({static_cast<int32_t>(u - (back[static_cast<size_t>(u)] >> 1)), static_cast<uint8_t>(back[static_cast<size_t>(u)] & 1u), 0});
  back = {};
  std::reverse(chain.begin(), chain.end());
  // Each bit's confidence: how far its pulses favour it over the other
  // value, against what a clean burst gives (the five pulses they differ by
  // at the local level).
  RunningSum again(z);
  HighestNear wide(wideOf, static_cast<size_t>(std::lround(DropoutReachSeconds * fs)));
  const auto rate = [&](Decided& d) {
    int64_t burst0 = 0, burst1 = 0;
    const double p = period(d.Start);
    const double zero = score(again, d.Start, p, 0, burst0), one = score(again, d.Start, p, 1, burst1);
    const double h = level(static_cast<size_t>(std::min(n - 1, d.Start + burst0)));
    const double clean = static_cast<double>(burst1 - burst0) * h * h;
    // (In a dropout the pulses' level falls far below what it is around it:
    // what is read there is hiss.)
    const double kept = std::clamp((h / wide(static_cast<size_t>(d.Start)) - DropoutShare) / DropoutShare, 0.0, 1.0);
    const double margin =
        std::isfinite(zero) && std::isfinite(one) && clean > 0 ? kept * (d.Bit ? one - zero : zero - one) / clean : 0;
    d.Confidence = static_cast<uint8_t>(std::clamp(std::lround(255 * margin), 0L, 255L));
  };
  if (!chain.empty()) rate(chain.front());
  // A 1 and a 0 side by side last as long in either order: only their
  // pulses tell which came first, and both bits are as sure as that is.
  for (size_t k = 0; k + 1 < chain.size(); ++k) {
    Decided &a = chain[k], &b = chain[k + 1];
    rate(b);
    if (a.Bit == b.Bit) continue;
    int64_t burst = 0, unused = 0;
    const float pa = period(a.Start);
    const int64_t moved = a.Start + std::llround(BitPulses(b.Bit) * pa);
    if (moved >= n) continue;
    const double kept = score(again, a.Start, pa, a.Bit, burst) + score(again, b.Start, period(b.Start), b.Bit, unused);
    const double swapped = score(again, a.Start, pa, b.Bit, unused) + score(again, moved, period(moved), a.Bit, unused);
    const double h = level(static_cast<size_t>(std::min(n - 1, a.Start + burst / 2)));
    const double clean = 10 * pa * h * h;  // (both bursts move)
    if (!std::isfinite(kept) || !std::isfinite(swapped) || clean <= 0) continue;
    const auto sure = static_cast<uint8_t>(std::clamp(std::lround(255 * (kept - swapped) / clean), 0L, 255L));
    a.Confidence = std::min(a.Confidence, sure);
    b.Confidence = std::min(b.Confidence, sure);
  }
  return chain;
}

std::vector<Decided> Chain(const Baseband& z, const Level& level, const Level& wideOf, const Period& period, double fs,
                           int64_t startFrom, int64_t startTo) {
  const int reach = std::max(1, static_cast<int>(std::lround(LengthReachSeconds * fs)));
  int64_t ahead = 2;
  while (ahead < static_cast<int64_t>(std::ceil(BitPulses(1) * period.Longest())) + reach + 2) ahead *= 2;
  if (ahead <= 0x80) return ChainWith<uint8_t>(z, level, wideOf, period, fs, startFrom, startTo, ahead);
  if (ahead <= 0x8000) return ChainWith<uint16_t>(z, level, wideOf, period, fs, startFrom, startTo, ahead);
  return {};
}

// Where hiss before a program read as bits too: the bits the program may
// begin at, those from which a name, system variables in their order and
// as many bytes as E_LINE asks for end nearest where the chain ends, the
// nearest first.
std::vector<size_t> NameStarts(const std::vector<Decided>& chain) {
  const auto byteAt = [&](size_t k) {
    unsigned value = 0;
    for (size_t b = 0; b < 8; ++b) value = value << 1 | chain[k + b].Bit;
    return value;
  };
  std::vector<std::pair<int64_t, size_t>> found;  // miss, start
  for (size_t k = 0; k + 8 * (zx81::E_LINE.Offset() + 3) <= chain.size(); ++k) {
    // A name's characters are codes below 64, the last with its top bit set.
    size_t name = 0;
    while (name < MostNameBytes && k + 8 * (name + 1) <= chain.size() && byteAt(k + 8 * name) < 64) ++name;
    if (name >= MostNameBytes || k + 8 * (name + 1 + zx81::E_LINE.Offset() + 2) > chain.size() ||
        (byteAt(k + 8 * name) & 0x7F) >= 64)
      continue;
    ++name;
    const auto word = [&](const zx81::SystemVariable& variable) {
      const size_t at = k + 8 * (name + variable.Offset());
      return byteAt(at) | byteAt(at + 8) << 8;
    };
    const unsigned dFile = word(zx81::D_FILE), vars = word(zx81::VARS), eLine = word(zx81::E_LINE);
    if (dFile < zx81::ProgramStart || dFile >= vars || vars >= eLine) continue;
    const auto miss = std::abs(static_cast<int64_t>(chain.size()) - static_cast<int64_t>(k + 8 * (name + eLine - zx81::ImageStart)));
    found.emplace_back(miss, k);
  }
  // (Hiss in the quiet before the program reads as 0s, a space in a name:
  // of starts that end as near, the latest, the shortest name, is likelier.)
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first != b.first ? a.first < b.first : a.second > b.second; });
  std::vector<size_t> starts;
  for (const auto& entry : found) {
    if (starts.size() == NameStartsTried) break;
    // (Not a structured binding: clang before 16 lets no lambda capture one.)
    const size_t k = entry.second;
    if (std::none_of(starts.begin(), starts.end(), [&](size_t other) { return k + 8 > other && other + 8 > k; })) starts.push_back(k);
  }
  return starts;
}

// A deep dropout takes the tape's hiss with its pulses: for a few
// milliseconds the baseband falls far below even the quiet of the pauses,
// and what is left of the pulses there stands as far above what is left of
// the hiss as it does outside. Read at the level around it, such a stretch
// reads as quiet whatever bits it holds, and the chain slips there by a bit
// or reads a "10" as "01"; so each is raised first by how far it fell
// against the baseband either side. (Hiss alone stays so far down for a
// millisecond and a half hardly ever: the low-pass makes its samples move
// together only over a fraction of one.) `speed` is the tape's, 1 nominal.
void RaiseDropouts(std::vector<std::complex<float>>& z, double fs, double speed) {
  if (z.empty()) return;
  const double quiet = DropoutQuietShare * AtRanks<1>(z.size(), [&](size_t i) { return std::abs(z[i]); }, {z.size() / 10})[0];
  const auto shortest = static_cast<size_t>(std::lround(std::max(ShortestDropoutSeconds, PauseSeconds / speed) * fs));
  const auto longest = static_cast<size_t>(std::lround(LongestDropoutSeconds * fs));
  const auto around = static_cast<size_t>(std::lround(DropoutAroundSeconds * fs));
  const auto mean = [&](size_t from, size_t to) {
    double sum = 0;
    for (size_t i = from; i < to; ++i) sum += std::abs(z[i]);
    return sum / static_cast<double>(to - from);
  };
  for (size_t i = 0, run = 0; i <= z.size(); ++i) {
    if (i < z.size() && std::abs(z[i]) < quiet) {
      ++run;
      continue;
    }
    const size_t a = i - run, b = i;
    run = 0;
    if (b - a < shortest || b - a > longest || a < around || b + around > z.size()) continue;
    // (At most 60 dB: a stretch of digital silence stays silent.)
    const double outside = 0.5 * (mean(a - around, a) + mean(b, b + around));
    const auto gain = static_cast<float>(outside / std::max(mean(a, b), outside / 1000));
    for (size_t j = a; j < b; ++j) z[j] *= gain;
  }
}

// The peak of a block of samples kept in half a float's bits (the upper
// ones, rounded), and back.
uint16_t KeptPeak(float peak) { return static_cast<uint16_t>((std::bit_cast<uint32_t>(peak) + 0x8000u) >> 16); }
float PeakKept(uint16_t kept) { return std::bit_cast<float>(static_cast<uint32_t>(kept) << 16); }

// A program's levels as the streaming reading measures them (what each
// means is with FoundProgram), from the first `bits` bits of its chain: the
// envelope (the mixer's outputs averaged over half a millisecond), `scale`
// times the baseband's, over each bit's burst and the smear after it; the
// largest sample of each burst's blocks. A burst far below the program's
// pulses lies in a dropout and tells nothing of the peaks.
struct Levels {
  double Signal = 0, Pulse = 0;
};

Levels Measure(const std::vector<std::complex<float>>& z, double scale, const std::vector<uint16_t>& peaks,
               const std::vector<Decided>& chain, size_t bits, double fs, double speed) {
  Levels levels;
  const auto n = static_cast<int64_t>(z.size());
  const int64_t box = std::max<int64_t>(1, std::lround(0.5e-3 * fs));
  const auto envelope = [&](int64_t t) {
    Complex sum{0, 0};
    for (int64_t i = std::max<int64_t>(0, t + box / 2 - box + 1); i <= std::min(n - 1, t + box / 2); ++i) sum += Complex(z[static_cast<size_t>(i)]);
    return scale * std::abs(sum) / static_cast<double>(box);
  };
  struct Burst {
    int64_t Start, End;
    double Level;
  };
  std::vector<Burst> bursts;
  double pulseSum = 0;
  int64_t pulseCount = 0;
  bits = std::min(bits, chain.size());
  for (size_t k = 0; k < bits; ++k) {
    const Decided& d = chain[k];
    const double nominal = BitPulses(d.Bit) * PulseSeconds * fs;
    const double length = k + 1 < chain.size() ? static_cast<double>(chain[k + 1].Start - d.Start) : nominal / speed;
    const double stretch = length / nominal;
    const int64_t end = std::min(n, d.Start + std::max<int64_t>(1, std::llround((PulsesOf(d.Bit) * PulseSeconds + SmearSeconds) * fs * stretch)));
    double sum = 0;
    for (int64_t t = d.Start; t < end; ++t) {
      const double e = envelope(t);
      sum += e;
      // (The burst's last sample left out, as the streaming reading leaves it.)
      if (t + 1 < end) pulseSum += e, ++pulseCount;
    }
    if (end > d.Start) bursts.push_back({d.Start, end, sum / static_cast<double>(end - d.Start)});
  }
  if (pulseCount == 0) return levels;
  levels.Pulse = pulseSum / static_cast<double>(pulseCount);
  double peakSum = 0;
  size_t peakCount = 0;
  for (const Burst& b : bursts) {
    if (b.Level < DropoutShare * levels.Pulse) continue;
    float peak = 0;
    for (size_t block = static_cast<size_t>(b.Start) / PeakBlock; block <= static_cast<size_t>(b.End - 1) / PeakBlock && block < peaks.size(); ++block)
      peak = std::max(peak, PeakKept(peaks[block]));
    peakSum += peak;
    ++peakCount;
  }
  levels.Signal = peakCount > 0 ? peakSum / static_cast<double>(peakCount) : 0;
  return levels;
}

}  // namespace

Rereader::Rereader(double rate, int channels, const RereadHints& hints)
    : Rate(rate), ChannelCount(channels), Hints(hints),
      Decimation(std::max(1u, static_cast<unsigned>(std::lround(rate / BasebandHz)))),
      MixHz(NominalPulseHz * (hints.Speed > 0.5 && hints.Speed < 1.5 ? hints.Speed : 1)),
      Turn(std::polar(1.0, -2 * std::numbers::pi * MixHz / rate)),
      Box(std::clamp<size_t>(static_cast<size_t>(std::lround(0.5e-3 * rate / Decimation)), 1, 16)),
      Channels(static_cast<size_t>(std::max(1, channels))) {
  // A fourth-order Butterworth low-pass: two sections.
  const double k = std::tan(std::numbers::pi * LowPassHz / rate);
  const double qs[2] = {0.5411961, 1.3065630};
  for (size_t s = 0; s < 2; ++s) {
    Biquad<double>& b = LowPass[s];
    const double norm = 1 / (1 + k / qs[s] + k * k);
    b.B0 = k * k * norm;
    b.B1 = 2 * b.B0;
    b.B2 = b.B0;
    b.A1 = 2 * (k * k - 1) * norm;
    b.A2 = (1 - k / qs[s] + k * k) * norm;
  }
  const size_t samples = hints.Frames / Decimation + 1;
  if (Channels.size() > 1) {
    Cross.assign(Channels.size() * Channels.size(), std::complex<double>{0, 0});
    if (hints.Frames > 0) Base.reserve(samples * ((Channels.size() + 1) / 2));
  } else if (hints.Frames > 0) {
    Base.reserve(samples);
  }
  Values.resize(Channels.size());
  Start();
}

// A pass over the span begins: the filters, the mixer and what is kept of
// the recording's peaks and hiss as at the first frame.
void Rereader::Start() {
  for (Channel& channel : Channels) {
    channel.LowI = LowPass;
    channel.LowQ = LowPass;
    channel.Recent = {};
    channel.Hiss.clear();
    channel.HissSum = 0;
    if (Weights || Channels.size() == 1) channel.Hiss.reserve(Hints.Frames / (Decimation * HissBlock) + 1);
  }
  Phase = 0;
  Phasor = {1, 0};
  Pushed = Kept = 0;
  Peaks.clear();
  PeakNow = 0;
  PeakFill = 0;
  if (Hints.Frames > 0) Peaks.reserve(Hints.Frames / (PeakBlock * Decimation) + 1);
}

void Rereader::Push(const float* frames, size_t count) {
  const size_t channels = Channels.size();
  // (The baseband is read in the pass that keeps it: the second of two, or the only one.)
  const bool reading = Weights || channels == 1;
  for (size_t f = 0; f < count; ++f) {
    const bool keep = Phase == 0;
    for (size_t c = 0; c < channels; ++c) {
      Channel& channel = Channels[c];
      const double x = frames[f * static_cast<size_t>(ChannelCount) + c];
      double i = x * Phasor.real(), q = x * Phasor.imag();
      for (size_t s = 0; s < 2; ++s) {
        i = channel.LowI[s].Step(i);
        q = channel.LowQ[s].Step(q);
      }
      if (keep) Values[c] = std::complex<float>(static_cast<float>(i), static_cast<float>(q));
      PeakNow = std::max(PeakNow, std::abs(static_cast<float>(x)));
    }
    if (keep && !reading) {
      // The first of two passes: each channel's magnitudes, and each ordered
      // pair's products summed.
      for (size_t a = 0; a < channels; ++a) {
        if (a % 2 == 0) Base.emplace_back(std::abs(Values[a]), 0.0f);
        else Base.back().imag(std::abs(Values[a]));
        for (size_t b = 0; b < channels; ++b)
          if (b != a) Cross[a * channels + b] += std::complex<double>(Values[a]) * std::conj(std::complex<double>(Values[b]));
      }
    } else if (keep) {
      Base.push_back(Weights ? Weights->Add(Values.data()) : Values.front());
      // Each channel's envelope, the latest samples averaged, summed a block at a time.
      const size_t at = Kept % Box;
      for (size_t c = 0; c < channels; ++c) {
        Channel& channel = Channels[c];
        channel.Recent[at] = Values[c];
        std::complex<double> sum{0, 0};
        for (size_t r = 0; r < Box; ++r) sum += std::complex<double>(channel.Recent[r]);
        channel.HissSum += std::abs(sum) / static_cast<double>(Box);
        if ((Kept + 1) % HissBlock == 0) {
          channel.Hiss.push_back(static_cast<float>(channel.HissSum / HissBlock));
          channel.HissSum = 0;
        }
      }
    }
    if (keep) ++Kept;
    if (reading && ++PeakFill == PeakBlock * Decimation) {
      Peaks.push_back(KeptPeak(PeakNow));
      PeakNow = 0;
      PeakFill = 0;
    }
    Phase = (Phase + 1) % Decimation;
    Phasor *= Turn;
    if (++Pushed % 1024 == 0) Phasor /= std::abs(Phasor);
  }
}

bool Rereader::Again() {
  if (Channels.size() == 1 || Weights) return false;
  const size_t channels = Channels.size(), pairs = (channels + 1) / 2;
  Weights = std::make_shared<const Weighing>(
      channels, Base.size() / pairs,
      [&](size_t c, size_t i) {
        const std::complex<float>& two = Base[i * pairs + c / 2];
        return c % 2 == 0 ? two.real() : two.imag();
      },
      Cross);
  Cross.clear();
  // (The baseband takes the magnitudes' place.)
  Base.clear();
  Base.reserve(Kept);
  Start();
  return true;
}

// The hiss between two baseband samples, as the streaming reading measures
// it (the envelope's mean, twice over), the channels weighed as it weighs
// them.
double Rereader::LeaderHiss(int64_t from, int64_t to) const {
  if (!Weights) return 0;
  std::vector<double> hiss;
  for (const Channel& channel : Channels) {
    double sum = 0;
    size_t count = 0;
    for (auto block = static_cast<size_t>(std::max<int64_t>(0, from)) / HissBlock;
         block < channel.Hiss.size() && static_cast<int64_t>(block * HissBlock) < to; ++block)
      sum += channel.Hiss[block], ++count;
    hiss.push_back(count > 0 ? 2 * sum / static_cast<double>(count) : 0);
  }
  return Weights->Hiss(hiss);
}

std::vector<FoundProgram> Rereader::Read() {
  const double fs = Rate / Decimation;
  if (PeakFill > 0) Peaks.push_back(KeptPeak(PeakNow));
  PeakFill = 0;
  // One channel is weighed at the end of its only pass, its baseband in place.
  if (!Weights && Channels.size() == 1) {
    Weights = std::make_shared<const Weighing>(1, Base.size(), [&](size_t, size_t i) { return std::abs(Base[i]); }, Cross);
    for (std::complex<float>& value : Base) value = Weights->Add(&value);
  }
  std::vector<std::complex<float>> z = std::move(Base);
  Base = {};
  RaiseDropouts(z, fs, MixHz / NominalPulseHz);
  if (z.size() < static_cast<size_t>(fs) || !Weights) {
    FoundProgram program;
    program.Unread = "too short to read again";
    return {program};
  }
  const auto lead = std::llround(Hints.Lead * fs);
  std::vector<int64_t> starts{lead};
  // Where the program may begin anywhere, its likely starts are found first,
  // the quiet around it (no program's) held up to a share of the pulses'
  // level so that hiss there scores as few bits as can be.
  if (Hints.Anywhere) {
    LocalLevel envelope(z, fs);
    const auto at = static_cast<size_t>(0.9 * static_cast<double>(z.size() - 1));
    const double floor = QuietFloor * AtRanks<1>(z.size(), [&](size_t i) { return envelope(i); }, {at})[0];
    const Level level{&envelope, LevelShares[0], floor};
    const Period period(PulseSeconds * fs / (MixHz / NominalPulseHz));
    const std::vector<Decided> chain = Chain({&z}, level, level, period, fs, 0, static_cast<int64_t>(z.size()));
    if (chain.empty()) {
      FoundProgram program;
      program.Unread = "no start read again";
      return {program};
    }
    // (The chain's own first bit too: where hiss turned a bit of its header,
    // no start may fit.)
    starts = {chain.front().Start};
    for (const size_t k : NameStarts(chain))
      if (k > 0) starts.push_back(chain[k].Start);
  }
  std::vector<FoundProgram> readings;
  for (const int64_t start : starts)
    for (const double share : LevelShares) readings.push_back(ReadAt(z, share, fs, start - lead, start + lead));
  return readings;
}

FoundProgram Rereader::ReadAt(const std::vector<std::complex<float>>& z, double share, double fs, int64_t startFrom,
                              int64_t startTo) const {
  FoundProgram program;
  const double nominal = PulseSeconds * fs / (MixHz / NominalPulseHz);
  LocalLevel envelope(z, fs);
  const Level level{&envelope, share, 0};
  std::vector<Decided> chain = Chain({&z}, level, level, Period(nominal), fs, startFrom, startTo);
  // Again at the speed the chain measured: the pulses' own frequency mixed
  // out, their bursts' lengths from it.
  const Period period(chain, nominal);
  double periodSum = 0;
  for (size_t t = 0; t < z.size(); ++t) periodSum += period(static_cast<int64_t>(t));
  chain = Chain({&z, &period, fs, MixHz}, level, level, period, fs, startFrom, startTo);
  program.Speed = PulseSeconds * fs / (periodSum / static_cast<double>(z.size()));
  // The bits as the bytes of a name and an image.
  std::vector<uint8_t> bytes;
  for (size_t k = 0; k + 8 <= chain.size(); k += 8) {
    unsigned value = 0;
    for (size_t b = 0; b < 8; ++b) value = value << 1 | chain[k + b].Bit;
    bytes.push_back(static_cast<uint8_t>(value));
  }
  size_t nameLength = 0;
  while (nameLength < bytes.size() && nameLength < MostNameBytes && (bytes[nameLength] & 0x80) == 0) ++nameLength;
  if (nameLength >= bytes.size() || nameLength >= MostNameBytes) {
    program.Unread = "no name read again";
    return program;
  }
  ++nameLength;
  program.Name.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(nameLength));
  program.Image.assign(bytes.begin() + static_cast<std::ptrdiff_t>(nameLength), bytes.end());
  if (program.Image.size() < zx81::E_LINE.Offset() + 2) {
    program.Unread = "too few bytes read again";
    return program;
  }
  const unsigned eLine = zx81::E_LINE.In(program.Image);
  program.ExpectedSize = eLine > zx81::ImageStart ? eLine - zx81::ImageStart : 0;
  if (program.ExpectedSize <= zx81::E_LINE.Offset() + 2) {
    program.Unread = "its size read again differs";
    return program;
  }
  const size_t firstImageBit = nameLength * 8;
  if (program.Image.size() + 1 == program.ExpectedSize) {
    program.Image.push_back(zx81::VariablesEndMarker);
    program.EndMarkerAdded = true;
  }
  program.Complete = program.Image.size() >= program.ExpectedSize;
  if (!program.Complete) {
    program.Unread = "cut off read again";
    return program;
  }
  program.Image.resize(program.ExpectedSize);
  const size_t imageBits = static_cast<size_t>(program.ExpectedSize) * 8;
  program.Confidence.resize(imageBits, DoubtfulConfidence);
  for (size_t b = 0; b < imageBits; ++b) {
    const size_t k = firstImageBit + b;
    if (k < chain.size()) program.Confidence[b] = chain[k].Confidence;
    if (program.Confidence[b] < DoubtfulConfidence) program.DoubtfulBits.push_back(static_cast<uint32_t>(b));
  }
  program.Start = static_cast<double>(chain.front().Start) / fs;
  const size_t last = std::min(chain.size(), firstImageBit + imageBits) - 1;
  program.End = static_cast<double>(chain[last].Start) / fs + BitPulses(chain[last].Bit) * PulseSeconds / program.Speed;
  const Levels levels = Measure(z, Weights->Scale(), Peaks, chain, firstImageBit + imageBits, fs, program.Speed);
  program.SignalLevel = levels.Signal;
  program.PulseLevel = levels.Pulse;
  // (The leader's hiss over a quarter second, up to just before the first burst.)
  const int64_t to = chain.front().Start - std::llround(0.02 * fs);
  program.NoiseLevel = LeaderHiss(to - std::llround(0.25 * fs), to);
  return program;
}
