#include "glitch.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace {

// The blocks looked for: 1-5 ms, with a little room.
constexpr double ShortestSeconds = 0.00095;
constexpr double LongestSeconds = 0.0052;
// A match may go on this far beyond its block by chance (a sample or two
// of hiss that happen to agree), and no further.
constexpr double SlackSeconds = 0.0001;
// A place is examined only where the frames reach this share of the
// pulses' peak: a block of quiet played again changes nothing.
constexpr float Loud = 0.25f;
// Frames below this share of the peak (a pause) tell nothing of where a
// match starts or stops: a pause is like every other.
constexpr float Quiet = 0.1f;
// Nor do frames below this (of full scale, each channel): a coarse
// recording's hiss takes so few values that stretches of it agree by chance.
constexpr float FloorLevel = 0.03f;
// Frames at full scale are clipped: alike wherever the signal clips.
constexpr float ClipLevel = 0.999f;
// Beside a block played again, the signal matches itself at that lag in
// at most this share of its frames that are not quiet.
constexpr double MostSelfMatch = 0.5;
// Around a block played again in a capture, at most this share of the
// frames equals the frame before (a quiet 8-bit capture comes to about 60 %).
constexpr double MostFlat = 0.75;

}  // namespace

RepeatRemover::RepeatRemover(double rate, int channels)
    : ChannelCount(std::max(1, channels)),
      Floor(FloorLevel * static_cast<float>(std::max(1, channels))),
      ShortestLag(std::max(8, static_cast<int>(std::floor(rate * ShortestSeconds)))),
      LongestLag(std::max(ShortestLag + 1, static_cast<int>(std::ceil(rate * LongestSeconds)))),
      Step(std::max(2, ShortestLag / 2)),
      Slack(std::max(4, static_cast<int>(std::lround(rate * SlackSeconds)))),
      PeakDecay(static_cast<float>(std::exp(-1.0 / (rate * 0.5)))) {
  // A match is followed up to two of the longest blocks either side of
  // the place examined, and the signal beside it compared a block further.
  Lookahead = 3 * static_cast<int64_t>(LongestLag) + Step + 2;
  const auto history = static_cast<size_t>(4 * LongestLag + 2);
  const size_t size = std::bit_ceil(history + static_cast<size_t>(Lookahead) + static_cast<size_t>(Step) + 64);
  Mask = size - 1;
  Ring.resize(size * static_cast<size_t>(ChannelCount));
  Mono.resize(size);
  Clip.resize(size);
  NextAnchor = 4 * static_cast<int64_t>(LongestLag) + 2;
}

bool RepeatRemover::Matches(int64_t frame, int lag) const { return Mix(frame) == Mix(frame - lag); }

void RepeatRemover::Process(const float* frames, size_t count, std::vector<float>& out) {
  const auto width = static_cast<size_t>(ChannelCount);
  for (size_t i = 0; i < count; ++i) {
    const float* frame = frames + i * width;
    const size_t at = static_cast<size_t>(In) & Mask;
    float sum = 0;
    bool clipped = false;
    for (size_t c = 0; c < width; ++c) {
      Ring[at * width + c] = frame[c];
      sum += frame[c];
      clipped = clipped || std::abs(frame[c]) >= ClipLevel;
    }
    Mono[at] = sum;
    Clip[at] = clipped ? 1 : 0;
    Peak = std::max(std::abs(sum), Peak * PeakDecay);
    ++In;
    while (NextAnchor + Lookahead <= In) {
      const int64_t anchor = NextAnchor;
      NextAnchor += Step;
      Examine(anchor);
      // No block found later can start before this.
      Emit(NextAnchor - 2 * static_cast<int64_t>(LongestLag) - 1, out);
    }
  }
}

void RepeatRemover::Finish(std::vector<float>& out) { Emit(In, out); }

void RepeatRemover::Examine(int64_t anchor) {
  if (anchor < Clear) return;
  float loudest = 0;
  for (int k = 0; k < Step; ++k)
    if (!Clipped(anchor + k)) loudest = std::max(loudest, std::abs(Mix(anchor + k)));
  if (loudest < Loud * Peak || loudest < Floor) return;
  for (int lag = ShortestLag; lag <= LongestLag; ++lag) {
    int k = 0;
    while (k < Step && Matches(anchor + k, lag)) ++k;
    if (k == Step && Accept(anchor, lag)) return;
  }
}

// A stretch from `anchor` matches itself `lag` frames back: is it a block
// played again? The match, followed both ways, must hold the block and no
// more than the block where the signal is not quiet, and the signal beside
// it must not repeat at that lag on its own.
bool RepeatRemover::Accept(int64_t anchor, int lag) {
  const int64_t reach = 2 * static_cast<int64_t>(LongestLag);
  int64_t from = anchor, to = anchor + Step;
  while (from > anchor - reach && Matches(from - 1, lag)) --from;
  while (to < anchor + reach && Matches(to, lag)) ++to;
  // A match that goes on and on is a steady signal, or silence.
  if (from <= anchor - reach || to >= anchor + reach || to - from < lag) return false;
  const float quiet = std::max(Quiet * Peak, Floor);
  const auto telling = [&](int64_t k) {
    return !Clipped(k) && !Clipped(k - lag) && (std::abs(Mix(k)) > quiet || std::abs(Mix(k - lag)) > quiet);
  };
  int64_t first = -1, last = -1, told = 0;
  for (int64_t k = from; k < to; ++k) {
    if (!telling(k)) continue;
    if (first < 0) first = k;
    last = k + 1;
    ++told;
  }
  if (4 * told < lag || last - first > lag + Slack) return false;
  // The block: where the telling frames are, within the match.
  const int64_t start = std::clamp(first - (lag - (last - first)) / 2, from, to - lag);
  if (start < std::max(Clear, Out)) return false;
  const auto selfMatch = [&](int64_t begin) {
    int64_t beside = 0, same = 0;
    for (int64_t k = begin; k < begin + lag; ++k) {
      if (!telling(k)) continue;
      ++beside;
      if (Matches(k, lag)) ++same;
    }
    return beside >= lag / 4 && static_cast<double>(same) > MostSelfMatch * static_cast<double>(beside);
  };
  if (selfMatch(start - lag) || selfMatch(start + lag)) return false;
  // A rendering (flat pauses, square pulses drawn exactly alike) repeats
  // exactly by itself, bit cell for bit cell: an exact match tells of a
  // glitch only where hiss makes every stretch of frames its own.
  int64_t flat = 0;
  for (int64_t k = start - lag; k < start + 2 * lag; ++k) flat += Mix(k) == Mix(k - 1) || Clipped(k) ? 1 : 0;
  if (static_cast<double>(flat) > 3 * lag * MostFlat) return false;
  const int64_t removed = RemovedThrough.empty() ? 0 : RemovedThrough.back();
  Removed.push_back({start, static_cast<size_t>(lag)});
  OutputAt.push_back(start - removed);
  RemovedThrough.push_back(removed + lag);
  Clear = to;
  return true;
}

void RepeatRemover::Emit(int64_t upTo, std::vector<float>& out) {
  const auto width = static_cast<size_t>(ChannelCount);
  upTo = std::min(upTo, In);
  while (Out < upTo) {
    if (NextSkip < Removed.size() && Out >= Removed[NextSkip].Frame) {
      Out = Removed[NextSkip].Frame + static_cast<int64_t>(Removed[NextSkip].Frames);
      ++NextSkip;
      continue;
    }
    const int64_t end = NextSkip < Removed.size() ? std::min(upTo, Removed[NextSkip].Frame) : upTo;
    for (; Out < end; ++Out) {
      const size_t at = (static_cast<size_t>(Out) & Mask) * width;
      out.insert(out.end(), Ring.begin() + static_cast<std::ptrdiff_t>(at),
                 Ring.begin() + static_cast<std::ptrdiff_t>(at + width));
    }
  }
}

int64_t RepeatRemover::RecordingFrame(int64_t outputFrame) const {
  // The blocks taken out at or before it in the output.
  const auto after = std::upper_bound(OutputAt.begin(), OutputAt.end(), outputFrame);
  return after == OutputAt.begin() ? outputFrame : outputFrame + RemovedThrough[static_cast<size_t>(after - OutputAt.begin() - 1)];
}
