/*
 * Turns a name and a program image into 8-bit samples. The name's codes and the image are joined
 * into one run of bytes, which is first laid out as a list of levels with absolute end times, then
 * sampled at the output rate. Keeping time in seconds until that last step means pulse lengths
 * need not be whole numbers of samples.
 */
#include "tape_synth.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <string_view>

namespace {

constexpr std::string_view Punctuation = "\"#$:?()><=+-*/;,.";  // codes 11 to 27; '#' stands for the pound sign

// Letters of either case give the same code. A sign's code is 11 plus its place in Punctuation:
// ";" is at 14, giving 25. Anything else gives 15, the "?".
uint8_t ZX81Code(char c) {
  if (c == ' ') return 0;
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(28 + (c - '0'));
  if (c >= 'A' && c <= 'Z') return static_cast<uint8_t>(38 + (c - 'A'));
  if (c >= 'a' && c <= 'z') return static_cast<uint8_t>(38 + (c - 'a'));
  const size_t at = Punctuation.find(c);
  return at == std::string_view::npos ? 15 : static_cast<uint8_t>(11 + at);
}

// The signal as a list of levels held until the given time (seconds).
struct Segment {
  double Until;
  int Level;  // +1 high, -1 low, 0 silence
};

}  // namespace

std::vector<uint8_t> TapeNameCodes(const std::string& name) {
  std::vector<uint8_t> codes;
  for (char c : name) codes.push_back(ZX81Code(c));
  // "AB" becomes 38, 167 (39 + 128). An empty name has no last code to mark and stays empty.
  if (!codes.empty()) codes.back() = static_cast<uint8_t>(codes.back() | 0x80);
  return codes;
}

std::vector<uint8_t> SynthesiseBytes(const std::vector<uint8_t>& bytes, const SynthOptions& options) {
  const double scale = 1e-6 / options.Speed;  // microseconds of tape to seconds of recording
  std::vector<Segment> segments;
  double t = options.LeaderMs * 1000 * scale;
  segments.push_back({t, 0});
  for (uint8_t byte : bytes) {
    for (int bit = 7; bit >= 0; --bit) {
      const unsigned pulses = (byte >> bit) & 1 ? options.OnePulses : options.ZeroPulses;
      for (unsigned p = 0; p < pulses; ++p) {
        t += options.PulseHighUs * scale;
        segments.push_back({t, +1});
        t += options.PulseLowUs * scale;
        segments.push_back({t, -1});
      }
      t += options.GapUs * scale;
      segments.push_back({t, 0});
    }
  }
  t += options.TrailerMs * 1000 * scale;
  segments.push_back({t, 0});

  std::mt19937 random(options.Seed);
  std::uniform_int_distribution<int> noise(-options.Noise, options.Noise);
  const auto count = static_cast<size_t>(std::ceil(t * options.SampleRate));
  std::vector<uint8_t> samples(count);
  size_t segment = 0;
  for (size_t i = 0; i < count; ++i) {
    // Computed afresh from the index, so rounding errors do not add up over a long recording.
    const double at = static_cast<double>(i) / options.SampleRate;
    while (segment + 1 < segments.size() && at >= segments[segment].Until) ++segment;
    int value = 128 + options.Offset + segments[segment].Level * options.Amplitude;
    if (options.Noise > 0) value += noise(random);
    // Clamped because a plain cast would wrap: with an offset of 50, a default high pulse is 278
    // and is held at 255.
    samples[i] = static_cast<uint8_t>(std::clamp(value, 0, 255));
  }
  return samples;
}

std::vector<uint8_t> SynthesiseRecording(const std::vector<uint8_t>& image, const std::string& name,
                                         const SynthOptions& options) {
  std::vector<uint8_t> bytes = TapeNameCodes(name);
  bytes.insert(bytes.end(), image.begin(), image.end());
  return SynthesiseBytes(bytes, options);
}
