// Two captures' envelopes laid over each other: the second found where it
// lies against the first, followed as the decks' wow moves it, and the sum
// nearer the pulses than either capture alone.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <random>
#include <utility>
#include <vector>

#include "envelope_stack.h"

namespace {

constexpr double Rate = 11025;

// The pulses' envelope of random bits after a second of leader: a burst of
// 4 or 9 pulses (1.2 or 2.7 ms), then 1.3 ms without.
std::vector<float> Pulses(double seconds, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<float> level(static_cast<size_t>(Rate), 0.0f);
  while (static_cast<double>(level.size()) < seconds * Rate) {
    const double burst = random() % 2 ? 2.7 : 1.2;
    level.insert(level.end(), static_cast<size_t>(burst * Rate / 1000), 0.5f);
    level.insert(level.end(), static_cast<size_t>(1.3 * Rate / 1000), 0.0f);
  }
  return level;
}

// As a deck gives it, `lag(t)` samples late, with its own hiss on it.
std::vector<EnvelopeSample> Capture(const std::vector<float>& pulses, const std::function<double(double)>& lag, unsigned seed) {
  std::mt19937 random(seed);
  std::normal_distribution<float> hiss(0, 0.2f);
  std::vector<EnvelopeSample> out(pulses.size());
  for (size_t t = 0; t < out.size(); ++t) {
    const auto from = static_cast<int64_t>(std::lround(static_cast<double>(t) - lag(static_cast<double>(t) / Rate)));
    const float clean = from >= 0 && from < static_cast<int64_t>(pulses.size()) ? pulses[static_cast<size_t>(from)] : 0.0f;
    out[t] = {std::abs(clean + hiss(random)), 1, 0, 0};
  }
  return out;
}

// The envelope's means over blocks, as a recording's first reading keeps them.
std::vector<float> Means(const std::vector<EnvelopeSample>& capture, size_t block) {
  std::vector<float> means;
  for (size_t k = 0; k + block <= capture.size(); k += block) {
    double sum = 0;
    for (size_t j = 0; j < block; ++j) sum += capture[k + j].Level;
    means.push_back(static_cast<float>(sum / static_cast<double>(block)));
  }
  return means;
}

// Over the first `to` seconds, or from `from` to `to`.
double Correlation(const std::vector<float>& a, const std::vector<EnvelopeSample>& b, double from = 0, double to = 1e9) {
  double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
  const size_t n = std::min({a.size(), b.size(), static_cast<size_t>(to * Rate)});
  size_t count = 0;
  for (size_t t = static_cast<size_t>(from * Rate); t < n; ++t, ++count) {
    sa += a[t];
    sb += b[t].Level;
    saa += a[t] * a[t];
    sbb += b[t].Level * b[t].Level;
    sab += a[t] * b[t].Level;
  }
  const auto pairs = static_cast<double>(count);
  return (sab - sa * sb / pairs) / std::sqrt((saa - sa * sa / pairs) * (sbb - sb * sb / pairs));
}

// The two captures summed, fed in uneven pieces, as two recordings read side by side give them.
std::vector<EnvelopeSample> Stack(EnvelopeStack& stack, const std::vector<EnvelopeSample>& first, const std::vector<EnvelopeSample>& second) {
  std::vector<EnvelopeSample> summed;
  size_t at[2] = {0, 0};
  const std::vector<EnvelopeSample>* captures[2] = {&first, &second};
  while (!stack.Done()) {
    for (size_t k = 0; k < 2; ++k)
      while (stack.Wants(k)) {
        const size_t count = std::min<size_t>(k == 0 ? 700 : 1300, captures[k]->size() - at[k]);
        if (count == 0) {
          stack.End(k);
          break;
        }
        stack.Push(k, captures[k]->data() + at[k], count);
        at[k] += count;
      }
    stack.Take(summed);
  }
  return summed;
}

TEST(EnvelopeStack, FindsWhereTheSecondCaptureLiesAndFollowsItsWow) {
  const std::vector<float> pulses = Pulses(12, 1);
  // The second deck started 80 ms later and wanders 1.5 ms either way.
  const auto lag = [](double t) { return 0.08 * Rate + 0.0015 * Rate * std::sin(2 * std::numbers::pi * 0.6 * t); };
  const std::vector<EnvelopeSample> first = Capture(pulses, [](double) { return 0.0; }, 2);
  const std::vector<EnvelopeSample> second = Capture(pulses, lag, 3);

  const auto block = static_cast<size_t>(std::lround(Rate * CoarseBlockSeconds));
  const std::vector<float> a = Means(first, block), b = Means(second, block);
  EXPECT_EQ(CoarseLag(a, a, block, 10), 0);
  const int64_t found = CoarseLag(a, b, block, 10);
  EXPECT_NEAR(static_cast<double>(found), 0.08 * Rate, 0.0025 * Rate);

  EnvelopeStack stack(Rate, {0, found});
  const std::vector<EnvelopeSample> summed = Stack(stack, first, second);
  ASSERT_EQ(summed.size(), first.size());
  // Aligned over nearly all of the pulses, at the lag the wow has come to.
  EXPECT_GT(static_cast<double>(stack.AlignedBlocks(1)), 0.9 * 11 / 0.01);
  EXPECT_GT(stack.AlignedShare(1.1, 12), 0.95);
  EXPECT_LT(stack.AlignedShare(0, 0.9), 0.05);  // the leader: nothing but two decks' hiss
  EXPECT_NEAR(static_cast<double>(stack.Lag(1)), lag(static_cast<double>(first.size()) / Rate), 3);
  // Nearer the pulses than the first capture alone: its hiss and the
  // other's do not add up as the pulses do.
  const double alone = Correlation(pulses, first), together = Correlation(pulses, summed);
  EXPECT_GT(together, alone + 0.05) << alone << " " << together;
}

// Two decks rarely run at one speed: the second capture drifts against the
// first by a share of the time, and the silence between two programs
// carries it further than the alignment can follow there. It is found again
// where the next program's pulses begin, and followed to the end.
TEST(EnvelopeStack, FindsADeckThatRunsAtAnotherSpeedAgainAfterASilence) {
  // Two programs of 6 s (a second of leader each) with 5 s of silence between.
  std::vector<float> pulses = Pulses(6, 4);
  pulses.resize(pulses.size() + static_cast<size_t>(5 * Rate), 0.0f);
  const std::vector<float> next = Pulses(6, 5);
  pulses.insert(pulses.end(), next.begin(), next.end());
  const double seconds = static_cast<double>(pulses.size()) / Rate;
  for (const double drift : {0.01, -0.01, 0.004}) {
    SCOPED_TRACE(drift);
    const auto lag = [drift](double t) { return (0.2 + drift * t) * Rate; };
    const std::vector<EnvelopeSample> first = Capture(pulses, [](double) { return 0.0; }, 6);
    const std::vector<EnvelopeSample> second = Capture(pulses, lag, 7);
    const auto block = static_cast<size_t>(std::lround(Rate * CoarseBlockSeconds));
    EnvelopeStack stack(Rate, {0, CoarseLag(Means(first, block), Means(second, block), block, 10)});
    const std::vector<EnvelopeSample> summed = Stack(stack, first, second);
    EXPECT_GT(stack.AlignedShare(1.5, 6), 0.9);
    EXPECT_GT(stack.AlignedShare(12.5, seconds - 0.5), 0.9);
    // Nearer the pulses than the first capture alone, in each program.
    for (const auto& [from, to] : {std::pair{1.5, 6.0}, std::pair{12.5, seconds - 0.5}})
      EXPECT_GT(Correlation(pulses, summed, from, to), Correlation(pulses, first, from, to) + 0.05) << from;
  }
}

}  // namespace
