// Recordings that went through a lossy codec at a low rate: telling them by
// the codec's cut-off, and the pauses its noise fills taken down again.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "../list/image_builder.h"
#include "audio_input.h"
#include "front_end.h"
#include "prep.h"
#include "tape_synth.h"
#include "test_support.h"

namespace {

constexpr double Rate = 16000;

// Hiss of random phases at every 25 Hz from 50 Hz up to `top` (a share of
// the rate), each component's power falling `slope` dB an octave, with the
// rounding of a 16-bit file everywhere.
std::vector<float> Hiss(double top, double slope = 0, double seconds = 1) {
  std::mt19937 draw(11);
  std::uniform_real_distribution<double> phase(0, 2 * std::numbers::pi);
  std::normal_distribution<double> rounding(0, 1.0 / 32768 / std::sqrt(12.0));
  std::vector<double> sum(static_cast<size_t>(seconds * Rate));
  for (double f = 50; f < top * Rate; f += 25) {
    const double amplitude = 0.002 * std::pow(10, -slope / 20 * std::log2(f / 50));
    const double p = phase(draw), w = 2 * std::numbers::pi * f / Rate;
    for (size_t i = 0; i < sum.size(); ++i) sum[i] += amplitude * std::sin(w * static_cast<double>(i) + p);
  }
  std::vector<float> samples(sum.size());
  for (size_t i = 0; i < sum.size(); ++i) samples[i] = static_cast<float>(sum[i] + rounding(draw));
  return samples;
}

TEST(CodecCutOff, FoundWhereTheBandEndsAbruptlyWellBelowHalfTheRate) {
  const struct {
    const char* What;
    std::function<std::vector<float>()> Make;
    double EndsAt;  // the share of the rate where the band is found to end, 0 for none
  } cases[] = {
      {"a codec's band, to 0.35 of the rate", [] { return Hiss(0.35); }, 0.35},
      {"a codec's band, to 0.2 of the rate", [] { return Hiss(0.2); }, 0.2},
      {"hiss over the whole band", [] { return Hiss(0.5); }, 0},
      {"a converter's band, to 0.47 of the rate", [] { return Hiss(0.47); }, 0},
      {"a band falling away 12 dB an octave", [] { return Hiss(0.5, 12); }, 0},
      {"digital silence", [] { return std::vector<float>(16000, 0.0f); }, 0},
      {"too short to tell", [] { return Hiss(0.35, 0, 0.1); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    // (Told to within one of the 64 bands up to half the rate.)
    EXPECT_NEAR(CodecCutOffShare(c.Make()), c.EndsAt, c.EndsAt > 0 ? 1.0 / 128 : 0);
  }
}

// Bursts of 4 pulses at 3.3 kHz, 1.2 ms each, and pauses of 1.3 ms that a
// codec's noise fills: at half the bursts' level (a low rate), the pauses
// are deepened, most where the burst's tail falls into them; at a fiftieth
// (a good rate) nothing changes. The bursts stay as they were.
TEST(CodecCutOff, PausesAreDeepenedWhereACodecsNoiseFillsThem) {
  constexpr double rate = 22050;
  const auto levels = [&](double fill, bool deepen, double& burst, double& pause) {
    std::vector<float> samples;
    for (int bit = 0; bit < 40; ++bit)
      for (int i = 0; i < static_cast<int>(rate * 0.0025); ++i) {
        const double t = i / rate;
        samples.push_back(static_cast<float>((t < 0.0012 ? 0.5 : 0.5 * fill) * std::sin(2 * std::numbers::pi * 3333 * t)));
      }
    FrontEnd front(rate, 1, {}, 1, false);
    if (deepen) front.DeepenPauses();
    std::vector<EnvelopeSample> envelope;
    front.Process(samples.data(), samples.size(), envelope);
    // The bursts' level late in each, and the pauses' mean from 0.2 ms
    // after the burst (the envelope lags by about that) to their end.
    const double per = front.EnvelopeRate() * 0.0025;
    const auto at = [&](int bit, double ms) { return static_cast<size_t>(bit * per + front.EnvelopeRate() * ms / 1000); };
    burst = pause = 0;
    for (int bit = 20; bit < 40; ++bit) {
      burst += envelope[at(bit, 1.1)].Level / 20;
      double sum = 0;
      for (size_t k = at(bit, 1.4); k < at(bit, 2.5); ++k) sum += envelope[k].Level;
      pause += sum / static_cast<double>(at(bit, 2.5) - at(bit, 1.4)) / 20;
    }
  };
  for (const double fill : {0.5, 0.02}) {
    SCOPED_TRACE(fill);
    double burst = 0, pause = 0, deepBurst = 0, deepPause = 0;
    levels(fill, false, burst, pause);
    levels(fill, true, deepBurst, deepPause);
    EXPECT_NEAR(deepBurst / burst, 1, 0.05);
    if (fill > 0.1)
      EXPECT_LT(deepPause / deepBurst, 0.9 * pause / burst) << pause / burst << " " << deepPause / deepBurst;
    else
      EXPECT_NEAR(deepPause / pause, 1, 0.01);
  }
}

// A save kept as MP3 at 32 kbit/s and decoded to WAV again: the WAV is
// known for what it went through, and the report says so; the save itself
// is not. Whatever the codec left, the program is found with its name and
// length, no wrong image comes back with status 0, and where it is not
// exact the report says which bits are in doubt.
TEST(CodecCutOff, ASaveKeptAsMp3AndDecodedAgainIsToldAndRead) {
  if (std::system("command -v lame >/dev/null 2>&1") != 0) GTEST_SKIP() << "lame is not installed, so no MP3 can be made";
  ScratchFolder folder;
  const std::vector<uint8_t> image =
      listtest::RemImage(300, [](size_t offset) { return static_cast<uint8_t>(offset * 13 + 5); });
  SynthOptions options;
  options.SampleRate = 44100;
  options.LeaderMs = 3000;
  options.TrailerMs = 600;
  const std::vector<uint8_t> raw = SynthesiseRecording(image, "CODED", options);
  std::mt19937 draw(3);
  std::normal_distribution<float> hiss(0, 0.004f);
  std::vector<float> save(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) save[i] = static_cast<float>((raw[i] - 128) / 100.0 * 0.4) + hiss(draw);
  SF_INFO info{};
  info.samplerate = 44100;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* file = sf_open("SAVE.WAV", SFM_WRITE, &info);
  ASSERT_NE(file, nullptr);
  sf_writef_float(file, save.data(), static_cast<sf_count_t>(save.size()));
  sf_close(file);
  ASSERT_EQ(std::system("lame --quiet -b 32 SAVE.WAV SAVE.MP3 && lame --quiet --decode SAVE.MP3 CODED.WAV"), 0);

  EXPECT_FALSE(AudioInput("SAVE.WAV").CodecCutOff());
  const AudioInput coded("CODED.WAV");
  ASSERT_TRUE(coded.CodecCutOff());
  EXPECT_GT(coded.CutOffHz(), 3000);
  EXPECT_LT(coded.CutOffHz(), 0.4 * coded.Rate() + 1);
  std::ostringstream out, err, json, jsonErr;
  const int status = RunPrep({"CODED.WAV", "--verbose"}, out, err);
  EXPECT_NE(out.str().find(", band cut off at "), std::string::npos) << out.str();
  ASSERT_TRUE(status == PrepClean || status == PrepWarnings) << out.str() << err.str();
  EXPECT_EQ(RunPrep({"CODED.WAV", "--list", "--json"}, json, jsonErr), status);
  EXPECT_NE(json.str().find("\"cut_off_hz\": " + std::to_string(std::lround(coded.CutOffHz()))), std::string::npos) << json.str();
  // The program's name and length come back at either status.
  const RunOutcome run = RunTolvane({"CODED1.RAW", "-q", "-b"});
  EXPECT_EQ(run.Status, 0) << out.str();
  ASSERT_TRUE(FileExists("CODED1.P")) << out.str();
  const std::vector<uint8_t> read = ReadBytes("CODED1.P");
  EXPECT_NE(out.str().find("\"CODED\""), std::string::npos) << out.str();
  ASSERT_EQ(read.size(), image.size()) << out.str();
  if (status == PrepClean) {
    EXPECT_EQ(read, image) << out.str();
  } else if (read != image) {
    // Not exact: the program is not trusted.
    EXPECT_TRUE(json.str().find("\"trust\": \"doubtful\"") != std::string::npos ||
                json.str().find("\"trust\": \"damaged\"") != std::string::npos)
        << json.str();
  }
}

}  // namespace
