#include "envelope_stack.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace {

// Seconds: the blocks the alignment is kept for, and the stretch each
// block's correlation is taken over (centred on it); how far either way it
// may move from one block to the next (a deck's wow moves it about a tenth
// of a millisecond in ten).
constexpr double BlockSeconds = 0.01;
constexpr double WindowSeconds = 0.06;
constexpr double ReachSeconds = 0.0004;
// Not aligned: how far from the expected lag a wide search looks, over how
// long a stretch, and how often it is tried; an alignment that has not
// correlated for this long is lost.
constexpr double WideReachSeconds = 0.01;
constexpr double WideWindowSeconds = 0.1;
constexpr double SearchSeconds = 0.01;
constexpr double LoseSeconds = 0.5;
// Decks' speeds apart: how far the lag may be from the recordings' average
// before they first correlated, how much further it may move a second
// beyond the drift carried (and the wow's own), and how long the captures
// must have correlated for the drift to be taken from it (several turns of
// the wow, which alone moves the lag a few milliseconds either way). The
// searches that far go over the envelope's means over short blocks first.
constexpr double FarReachSeconds = 0.25;
constexpr double DriftShare = 0.01;
constexpr double DriftBaseSeconds = 5;
constexpr double MostDrift = 0.03;
constexpr double RoughBlockSeconds = 0.002;
// Correlations that find the alignment, and that keep it: two decks' hiss
// does not correlate, and the same pulses under it do.
constexpr double Finds = 0.4;
constexpr double Keeps = 0.3;
// The pulses' level, followed: a peak that decays to 1/e in this long.
constexpr double LevelSeconds = 2;
// The hiss's floor in the sum, followed: falling to an envelope below it in
// about this long, rising in this long, so that it settles low in the hiss
// (a few samples in a hundred under it), in the pauses between bursts as in
// the silence; and the share of it taken off.
constexpr double FloorFallSeconds = 0.05;
constexpr double FloorRiseSeconds = 2;
constexpr float FloorShare = 0.7f;

int64_t Samples(double rate, double seconds) { return std::max<int64_t>(1, std::llround(rate * seconds)); }

}  // namespace

namespace {

// The correlation of pairs of values, taken as they come.
struct Pearson {
  double Sa = 0, Sb = 0, Saa = 0, Sbb = 0, Sab = 0, Count = 0;
  void Add(double a, double b) {
    Sa += a;
    Sb += b;
    Saa += a * a;
    Sbb += b * b;
    Sab += a * b;
    ++Count;
  }
  // -2 where either side does not vary (or there were no pairs).
  double Rho() const {
    if (Count == 0) return -2;
    const double va = Saa - Sa * Sa / Count, vb = Sbb - Sb * Sb / Count;
    if (va <= 0 || vb <= 0) return -2;
    return (Sab - Sa * Sb / Count) / std::sqrt(va * vb);
  }
};

// The best correlation of `first` with `second` at lags `from` to `to`
// (second's index minus first's); `fallback` where none reaches Keeps.
int64_t BestLag(const std::vector<float>& first, const std::vector<float>& second, int64_t from, int64_t to, int64_t fallback) {
  double best = Keeps;
  int64_t bestLag = fallback;
  const auto n = static_cast<int64_t>(first.size()), m = static_cast<int64_t>(second.size());
  for (int64_t lag = from; lag <= to; ++lag) {
    const int64_t begin = std::max<int64_t>(0, -lag), end = std::min(n, m - lag);
    if (end - begin < 50) continue;
    Pearson pairs;
    for (int64_t i = begin; i < end; ++i) pairs.Add(first[static_cast<size_t>(i)], second[static_cast<size_t>(i + lag)]);
    const double rho = pairs.Rho();
    if (rho > best) {
      best = rho;
      bestLag = lag;
    }
  }
  return bestLag;
}

std::vector<float> Means(const std::vector<float>& blocks, size_t length) {
  std::vector<float> means(blocks.size() / length);
  for (size_t k = 0; k < means.size(); ++k) {
    double sum = 0;
    for (size_t j = 0; j < length; ++j) sum += blocks[k * length + j];
    means[k] = static_cast<float>(sum / static_cast<double>(length));
  }
  return means;
}

}  // namespace

int64_t CoarseLag(const std::vector<float>& first, const std::vector<float>& second, size_t blockLength, double reachSeconds) {
  if (first.empty() || second.empty()) return 0;
  // Over the whole reach in blocks ten times as long, then in the blocks
  // themselves about the best of those (the decks' wow smears the
  // correlation over a few milliseconds, about where the captures lie on average).
  constexpr size_t Coarser = 10;
  const auto reach = static_cast<int64_t>(reachSeconds / (Coarser * CoarseBlockSeconds));
  const int64_t coarse = BestLag(Means(first, Coarser), Means(second, Coarser), -reach, reach, 0) * static_cast<int64_t>(Coarser);
  // (No further than a coarse block either way: a program's bytes repeat,
  // and a byte later the pulses may look alike again.)
  const auto fine = static_cast<int64_t>(Coarser);
  return BestLag(first, second, coarse - fine, coarse + fine, coarse) * static_cast<int64_t>(blockLength);
}

EnvelopeStack::EnvelopeStack(double rate, std::vector<int64_t> lags)
    : Rate(rate),
      Block(Samples(rate, BlockSeconds)),
      Window(Samples(rate, WindowSeconds)),
      WideReach(Samples(rate, WideReachSeconds)),
      WideWindow(Samples(rate, WideWindowSeconds)),
      Reach(Samples(rate, ReachSeconds)),
      SearchEvery(Samples(rate, SearchSeconds)),
      LoseAfter(Samples(rate, LoseSeconds)),
      FarReach(Samples(rate, FarReachSeconds)),
      RoughBlock(Samples(rate, RoughBlockSeconds)),
      FloorFall(static_cast<float>(1 / (rate * FloorFallSeconds))),
      FloorRise(static_cast<float>(1 / (rate * FloorRiseSeconds))) {
  Captures.resize(lags.size());
  for (size_t k = 0; k < lags.size(); ++k) Captures[k].Lag = lags[k];
}

void EnvelopeStack::Push(size_t capture, const EnvelopeSample* samples, size_t count) {
  Capture& c = Captures[capture];
  c.Samples.insert(c.Samples.end(), samples, samples + count);
}

void EnvelopeStack::End(size_t capture) { Captures[capture].Ended = true; }

// The furthest sample of a capture the next block may look at.
int64_t EnvelopeStack::Needed(size_t capture) const {
  const int64_t ahead = std::max(Window, WideWindow) + Block;
  if (capture == 0) return Next + ahead;
  const Capture& c = Captures[capture];
  return Next + std::max(c.Lag, Expected(c)) + FarReach + Reach + ahead;
}

// Where the other capture should lie now: as it last correlated, carried on
// by the drift; before it ever did, the recordings' average.
int64_t EnvelopeStack::Expected(const Capture& other) const {
  if (!other.Found) return other.Lag;
  return other.GoodLag + static_cast<int64_t>(std::llround(other.Drift * static_cast<double>(Next - other.LastGood)));
}

// How far from that to look.
int64_t EnvelopeStack::SearchReach(const Capture& other) const {
  if (!other.Found) return FarReach;
  return std::min<int64_t>(FarReach, WideReach + static_cast<int64_t>(std::llround(DriftShare * static_cast<double>(Next - other.LastGood))));
}

// The lag within `reach` of `expected` at which the two envelopes' means
// over short blocks correlate best, in steps of half a block.
int64_t EnvelopeStack::RoughLag(const Capture& other, int64_t expected, int64_t reach) const {
  const Capture& first = Captures[0];
  const int64_t blocks = WideWindow / RoughBlock, length = blocks * RoughBlock;
  if (blocks < 4 || Next < first.Base || Next + length > first.End()) return expected;
  std::vector<double> means(static_cast<size_t>(blocks), 0);
  for (int64_t t = Next; t < Next + length; ++t) means[static_cast<size_t>((t - Next) / RoughBlock)] += first.At(t);
  const int64_t from = std::max(other.Base, Next + expected - reach);
  const int64_t to = std::min(other.End(), Next + expected + reach + length);
  if (to - from < length) return expected;
  std::vector<double> prefix(static_cast<size_t>(to - from + 1), 0);
  for (int64_t t = from; t < to; ++t) prefix[static_cast<size_t>(t - from + 1)] = prefix[static_cast<size_t>(t - from)] + other.At(t);
  double best = -2;
  int64_t bestLag = expected;
  for (int64_t lag = expected - reach; lag <= expected + reach; lag += std::max<int64_t>(1, RoughBlock / 2)) {
    const int64_t start = Next + lag;
    if (start < from || start + length > to) continue;
    Pearson pairs;
    for (int64_t b = 0; b < blocks; ++b) {
      const auto at = static_cast<size_t>(start - from + b * RoughBlock);
      pairs.Add(means[static_cast<size_t>(b)], prefix[at + static_cast<size_t>(RoughBlock)] - prefix[at]);
    }
    const double rho = pairs.Rho();
    if (rho > best) {
      best = rho;
      bestLag = lag;
    }
  }
  return bestLag;
}

bool EnvelopeStack::Wants(size_t capture) const {
  const Capture& c = Captures[capture];
  return !c.Ended && c.End() < Needed(capture);
}

// The correlation of the first capture's envelope over [from, from +
// length) with the other's `lag` later, every `step`th sample; below -1
// where they have too little in common.
double EnvelopeStack::Correlation(const Capture& other, int64_t from, int64_t length, int64_t lag, int64_t step) const {
  const Capture& first = Captures[0];
  const int64_t begin = std::max({from, first.Base, other.Base - lag});
  const int64_t end = std::min({from + length, first.End(), other.End() - lag});
  if (end - begin < length / 2) return -2;
  Pearson pairs;
  for (int64_t t = begin; t < end; t += step) pairs.Add(first.At(t), other.At(t + lag));
  return pairs.Rho();
}

void EnvelopeStack::Track(Capture& other) {
  if (!other.Locked) {
    if (Next < other.NextSearch) return;
    other.NextSearch = Next + SearchEvery;
    // Far, over the blocks' means first; then coarsely (every few lags and
    // samples: a burst's envelope lasts longer than the step), then about the best.
    const int64_t expected = Expected(other), reach = SearchReach(other);
    const int64_t centre = reach > WideReach ? RoughLag(other, expected, reach) : expected;
    const int64_t span = reach > WideReach ? 2 * RoughBlock : reach;
    const int64_t step = std::max<int64_t>(1, Reach);
    double best = -2;
    int64_t bestLag = centre;
    for (int64_t lag = centre - span; lag <= centre + span; lag += step) {
      const double rho = Correlation(other, Next, WideWindow, lag, step);
      if (rho > best) {
        best = rho;
        bestLag = lag;
      }
    }
    for (int64_t lag = bestLag - step; lag <= bestLag + step; ++lag) {
      const double rho = Correlation(other, Next, WideWindow, lag, 1);
      if (rho > best) {
        best = rho;
        bestLag = lag;
      }
    }
    if (best < Finds) return;
    other.Lag = bestLag;
    other.Locked = true;
    other.LastGood = Next;
    other.GoodLag = bestLag;
  }
  const int64_t from = Next + Block / 2 - Window / 2;
  double best = -2;
  int64_t bestLag = other.Lag;
  for (int64_t lag = other.Lag - Reach; lag <= other.Lag + Reach; ++lag) {
    const double rho = Correlation(other, from, Window, lag, 1);
    if (rho > best) {
      best = rho;
      bestLag = lag;
    }
  }
  if (best >= Keeps) {
    other.Lag = bestLag;
    if (!other.Found) {
      other.Found = true;
      other.FirstGood = Next;
      other.FirstLag = bestLag;
    }
    other.LastGood = Next;
    other.GoodLag = bestLag;
    const int64_t base = Next - other.FirstGood;
    if (static_cast<double>(base) >= DriftBaseSeconds * Rate)
      other.Drift = std::clamp(static_cast<double>(bestLag - other.FirstLag) / static_cast<double>(base), -MostDrift, MostDrift);
    return;
  }
  // Not correlating for now: carried on by the drift.
  other.Lag = Expected(other);
  if (Next - other.LastGood > LoseAfter) {
    other.Locked = false;
    other.NextSearch = Next;
  }
}

void EnvelopeStack::Take(std::vector<EnvelopeSample>& out) {
  Capture& first = Captures[0];
  const float decay = static_cast<float>(std::exp(-1.0 / (Rate * LevelSeconds)));
  for (;;) {
    bool ready = first.End() > Next;
    for (size_t k = 0; k < Captures.size() && ready; ++k) ready = Captures[k].Ended || Captures[k].End() >= Needed(k);
    if (!ready) break;
    for (size_t k = 1; k < Captures.size(); ++k) Track(Captures[k]);
    const int64_t end = std::min(Next + Block, first.End());
    for (int64_t t = Next; t < end; ++t) {
      EnvelopeSample s = first.Samples[static_cast<size_t>(t - first.Base)];
      first.Level = std::max(s.Level, first.Level * decay);
      float level = s.Level, re = s.Re, im = s.Im;
      int summed = 1;
      for (size_t k = 1; k < Captures.size(); ++k) {
        Capture& c = Captures[k];
        const int64_t at = t + c.Lag;
        if (at < c.Base || at >= c.End()) continue;
        const EnvelopeSample& o = c.Samples[static_cast<size_t>(at - c.Base)];
        c.Level = std::max(o.Level, c.Level * decay);
        if (!c.Locked || c.Level <= 0) continue;
        // Each capture at the first one's level, so that neither outweighs the other.
        const float scale = first.Level / c.Level;
        level += scale * o.Level;
        re += scale * o.Re;
        im += scale * o.Im;
        ++summed;
      }
      s.Level = level / static_cast<float>(summed);
      // Summed, the hiss's fluctuation shrinks but its mean stays: most of
      // it is taken off, so that the pulses stand out of it as they do.
      Floor += (s.Level - Floor) * (s.Level < Floor ? FloorFall : FloorRise);
      s.Level = std::max(0.0f, s.Level - FloorShare * Floor);
      s.Re = re / static_cast<float>(summed);
      s.Im = im / static_cast<float>(summed);
      out.push_back(s);
    }
    bool aligned = false;
    for (size_t k = 1; k < Captures.size(); ++k)
      if (Captures[k].Locked && end > Next) {
        ++Captures[k].Aligned;
        aligned = true;
      }
    if (aligned) {
      if (!AlignedSpans.empty() && AlignedSpans.back().second == Next)
        AlignedSpans.back().second = end;
      else
        AlignedSpans.emplace_back(Next, end);
    }
    Next = end;
    Trim();
  }
}

double EnvelopeStack::AlignedShare(double from, double to) const {
  const auto begin = static_cast<int64_t>(from * Rate), end = static_cast<int64_t>(to * Rate);
  if (end <= begin) return 0;
  int64_t covered = 0;
  for (const auto& [first, last] : AlignedSpans) covered += std::max<int64_t>(0, std::min(last, end) - std::max(first, begin));
  return static_cast<double>(covered) / static_cast<double>(end - begin);
}

// What no block can look at again is let go of.
void EnvelopeStack::Trim() {
  const int64_t behind = std::max(Window, WideWindow) + FarReach + 2 * Block;
  for (size_t k = 0; k < Captures.size(); ++k) {
    Capture& c = Captures[k];
    const int64_t keep = Next + (k == 0 ? 0 : std::min(c.Lag, Expected(c))) - behind;
    if (keep - c.Base > static_cast<int64_t>(1) << 16) {
      const auto drop = static_cast<size_t>(std::min<int64_t>(keep - c.Base, static_cast<int64_t>(c.Samples.size())));
      c.Samples.erase(c.Samples.begin(), c.Samples.begin() + static_cast<std::ptrdiff_t>(drop));
      c.Base += static_cast<int64_t>(drop);
    }
  }
}
