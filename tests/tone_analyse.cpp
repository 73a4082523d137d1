// Reads a capture of the speaker (signed 16-bit mono at 48000 Hz) and prints
// the square tones in it, one line each: the nominal tone (50, 650 or 1000),
// the frequency measured over the whole tone, and its length in ms.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <vector>

namespace {

constexpr double Rate = 48000;
constexpr int Tones[] = {50, 650, 1000};

// The tone whose half period this run of equal signs is, or 0 for none.
int Classify(size_t run) {
  for (int hz : Tones) {
    const double half = Rate / (2.0 * hz);
    if (std::fabs(static_cast<double>(run) - half) <= std::max(1.5, half * 0.05)) return hz;
  }
  return 0;
}

struct Tone {
  int Hz = 0;
  size_t Frames = 0;      // in runs that belong to the tone
  size_t HalfPeriods = 0;
  size_t Length = 0;      // every frame until the next tone
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tone_analyse CAPTURE.RAW\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::vector<int16_t> samples;
  int16_t sample;
  while (in.read(reinterpret_cast<char*>(&sample), sizeof sample)) samples.push_back(sample);

  std::vector<Tone> tones;
  size_t i = 0;
  while (i < samples.size()) {
    const bool high = samples[i] > 0;
    size_t run = 0;
    while (i < samples.size() && (samples[i] > 0) == high) {
      ++run;
      ++i;
    }
    const int hz = Classify(run);
    if (hz != 0 && (tones.empty() || tones.back().Hz != hz)) tones.push_back(Tone{hz});
    if (tones.empty()) continue;
    tones.back().Length += run;
    if (hz == tones.back().Hz) {
      tones.back().Frames += run;
      ++tones.back().HalfPeriods;
    }
  }
  for (const Tone& tone : tones) {
    std::printf("%d %.2f %.1f\n", tone.Hz, Rate * static_cast<double>(tone.HalfPeriods) / (2.0 * static_cast<double>(tone.Frames)),
                static_cast<double>(tone.Length) * 1000.0 / Rate);
  }
  return 0;
}
