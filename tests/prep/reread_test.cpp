// The second reading: a span of a recording read again as a whole, each
// burst scored coherently. Sides drawn by the simulator at hiss and damage
// that leave the pulses readable, and the span cut as prep.cpp cuts it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "../list/image_builder.h"
#include "list/image_check.h"
#include "repair.h"
#include "front_end.h"
#include "reread.h"
#include "tape_decoder.h"
#include "tape_impair.h"
#include "tape_synth.h"

namespace {

using tape_impair::SidePlan;

std::vector<uint8_t> SoundImage() {
  listtest::Program program;
  program.Lines = {{10, listtest::Body({listtest::Keyword("PRINT"), listtest::Text("\"A SECOND READING\"")})},
                   {20, listtest::Body({listtest::Keyword("REM"), listtest::Text("HISS AND PHASE 0123456789")})},
                   {30, listtest::Body({listtest::Keyword("GOTO"), listtest::Number("10")})}};
  program.Variables = {listtest::NumberVariable("N", 1981), listtest::StringVariable('S', "TAPE")};
  return listtest::Build(program).Image;
}

SidePlan Plan(const std::function<void(SidePlan&)>& change) {
  SidePlan plan;
  plan.SampleRate = 44100;
  plan.Programs = {{"PHASE", SoundImage()}};
  plan.LeaderSeconds = 1;
  plan.Seed = 7;
  change(plan);
  return plan;
}

// The side's span of the one program read again: from just before its
// first pulse to just after its last, or the whole side.
std::vector<FoundProgram> ReadAgain(const SidePlan& plan, bool whole, double speed) {
  const tape_impair::Side side = tape_impair::RenderSide(plan);
  const double rate = side.SampleRate;
  RereadHints hints;
  hints.Speed = speed;
  hints.Anywhere = whole;
  const tape_impair::ProgramSpan& span = side.Spans.front();
  const size_t first = whole ? 0 : span.DataStart - static_cast<size_t>(hints.Lead * rate);
  const size_t last = whole ? side.Frames() : std::min(side.Frames(), span.DataEnd + static_cast<size_t>(0.05 * rate));
  Rereader reader(rate, static_cast<int>(side.Channels), hints);
  // (In uneven blocks, as a file gives them, as many times over as the reader asks.)
  do {
    for (size_t at = first, block = 1; at < last; block = block * 7 % 3001 + 1) {
      const size_t n = std::min(block, last - at);
      reader.Push(side.Samples.data() + at * side.Channels, n);
      at += n;
    }
  } while (reader.Again());
  return reader.Read();
}

TEST(Reread, ReadsThroughHissWowAndABandEdge) {
  struct Case {
    const char* Name;
    std::function<void(SidePlan&)> Change;
    bool Whole;
  };
  const auto hard = [](SidePlan& p) {
    p.Impairments.HissDb = -9;
    p.Impairments.LowPassHz = 2900;
    p.Impairments.LowPassQ = 1.1;
    p.Impairments.HighPassHz = 150;
    p.Impairments.HighPassQ = 1.2;
    p.Impairments.Speed = 0.95;
    p.Impairments.WowPercent = 1;
    p.Impairments.FlutterPercent = 0.3;
  };
  const Case cases[] = {
      {"hiss 9 dB under the pulses, a resonant band, wow", hard, false},
      {"the same, stereo, the heads 120 us apart and one at half level",
       [&](SidePlan& p) {
         hard(p);
         p.Impairments.Channels = 2;
         p.Impairments.AzimuthUs = 120;
         p.Impairments.RightGain = 0.5;
       },
       false},
      {"the same, found anywhere in the whole side",
       [&](SidePlan& p) {
         hard(p);
         p.Impairments.Clunks = true;
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const SidePlan plan = Plan(c.Change);
    const std::vector<FoundProgram> readings = ReadAgain(plan, c.Whole, plan.Impairments.Speed);
    ASSERT_FALSE(readings.empty());
    const FoundProgram& p = readings.front();
    ASSERT_TRUE(p.Complete) << p.Unread;
    EXPECT_EQ(p.Name, TapeNameCodes("PHASE"));
    EXPECT_EQ(p.Image, plan.Programs.front().Image);
    EXPECT_EQ(p.Confidence.size(), p.Image.size() * 8);
    EXPECT_NEAR(p.Speed, plan.Impairments.Speed, 0.02);
  }
}

// Where the signal is gone the bits read are hiss, and a bit more or fewer
// may be read there: a reading that the structure, given its doubtful bits,
// makes sound (as tolvane-prep keeps it) holds the program's bytes, or
// differs from them only in bytes it holds in doubt.
TEST(Reread, AReadingMadeSoundThroughDropoutsIsTheProgramOrInDoubt) {
  const std::vector<uint8_t>& truth = SoundImage();
  unsigned sound = 0;
  for (const uint64_t seed : {3u, 5u, 11u, 12u}) {
    SCOPED_TRACE(seed);
    const SidePlan plan = Plan([&](SidePlan& p) {
      p.Seed = seed;
      p.Impairments.HissDb = -14;
      p.Impairments.DeepDropouts = 2;
      p.Impairments.ShallowDropouts = 3;
    });
    for (FoundProgram& p : ReadAgain(plan, false, 1)) {
      if (!p.Complete) continue;
      SetDoubtfulBits(p.Image, p.DoubtfulBits);
      if (tolvane_list::CheckImage(p.Image).Outcome != tolvane_list::Verdict::Sound) continue;
      ++sound;
      ASSERT_EQ(p.Image.size(), truth.size());
      for (size_t offset = 0; offset < truth.size(); ++offset) {
        if (p.Image[offset] == truth[offset]) continue;
        const auto doubtful = std::lower_bound(p.DoubtfulBits.begin(), p.DoubtfulBits.end(), static_cast<uint32_t>(8 * offset));
        EXPECT_TRUE(doubtful != p.DoubtfulBits.end() && *doubtful / 8 == offset) << "offset " << offset << " read wrong, not in doubt";
      }
    }
  }
  EXPECT_GT(sound, 0u);
}

// A deep dropout takes the hiss with the pulses, for a few milliseconds:
// read at the level around it, its bits read as quiet, and the chain slips
// by a bit there (every byte after it wrong) or turns a "10" into "01". On
// these sides, each with three of them in hiss 8 dB under the pulses, the
// likeliest reading is the program.
TEST(Reread, ReadsTheBitsUnderADeepDropout) {
  for (const uint64_t seed : {7u, 13u, 17u, 21u}) {
    SCOPED_TRACE(seed);
    const SidePlan plan = Plan([&](SidePlan& p) {
      p.Seed = seed;
      p.Impairments.HissDb = -8;
      p.Impairments.DeepDropouts = 3;
    });
    const std::vector<FoundProgram> readings = ReadAgain(plan, false, 1);
    ASSERT_TRUE(readings.front().Complete) << readings.front().Unread;
    EXPECT_EQ(readings.front().Image, plan.Programs.front().Image);
  }
}

// The readings of a fixed damaged span, as they were when last renewed:
// each reading's bytes (how many, and a hash of them), its bits'
// confidences (a hash of them in order), how many bits it holds in doubt,
// and where it begins and ends. A change to how the span is kept
// or combined must leave them as they are; a change meant to move them (a
// tuning) renews them in one step: run this test, and put the rows its
// failure prints in place of `cases`.
TEST(Reread, TheBitsAndConfidencesOfAFixedDamagedSpanAreAsRenewed) {
  struct Case {
    uint64_t Seed;
    unsigned Channels;
    const char* Expected;  // each reading: complete, bytes, doubtful bits, the bytes' hash, the confidences' hash, start-end in ms
  };
  const Case cases[] = {
      {3, 1, "1 224 3 533573272 2104735225 20-5276;1 224 3 533573272 2423722832 20-5276;1 224 2 533573272 410270113 20-5276;"},
      {12, 2, "1 224 4 2463563843 710788672 21-5276;1 224 4 2463563843 97068008 21-5276;1 224 7 2463563843 1144100373 21-5276;"},
  };
  const auto hash = [](const std::vector<uint8_t>& values) {
    uint32_t h = 2166136261u;
    for (const uint8_t value : values) h = (h ^ value) * 16777619u;
    return std::to_string(h);
  };
  std::string renewed;
  for (const Case& c : cases) {
    const SidePlan plan = Plan([&](SidePlan& p) {
      p.Seed = c.Seed;
      p.Impairments.Channels = c.Channels;
      p.Impairments.AzimuthUs = 90;
      p.Impairments.HissDb = -14;
      p.Impairments.DeepDropouts = 2;
      p.Impairments.ShallowDropouts = 3;
    });
    std::string got;
    for (const FoundProgram& p : ReadAgain(plan, false, 1))
      got += std::to_string(p.Complete) + " " + std::to_string(p.Image.size()) + " " + std::to_string(p.DoubtfulBits.size()) + " " +
             hash(p.Image) + " " + hash(p.Confidence) + " " + std::to_string(std::lround(p.Start * 1000)) + "-" +
             std::to_string(std::lround(p.End * 1000)) + ";";
    EXPECT_EQ(got, c.Expected) << "seed " << c.Seed;
    renewed += "      {" + std::to_string(c.Seed) + ", " + std::to_string(c.Channels) + ", \"" + got + "\"},\n";
  }
  if (HasFailure()) ADD_FAILURE() << "renewed:\n" << renewed;
}

// A program found only by a second reading is reported like any other: its
// levels are near the ones the streaming reading measures on the same side.
TEST(Reread, MeasuresTheLevelsAPlainReadingGives) {
  for (const unsigned channels : {1u, 2u}) {
    SCOPED_TRACE(channels);
    const SidePlan plan = Plan([&](SidePlan& p) {
      p.Impairments.HissDb = -20;
      p.Impairments.Channels = channels;
      p.Impairments.AzimuthUs = 90;
      p.Impairments.RightGain = 0.5;
    });
    const tape_impair::Side side = tape_impair::RenderSide(plan);
    FrontEnd front(side.SampleRate, static_cast<int>(side.Channels), ChannelChoice{}, 1, false);
    std::vector<EnvelopeSample> envelope;
    front.Process(side.Samples.data(), side.Frames(), envelope);
    TapeDecoder decoder(front.EnvelopeRate(), front.MixHz(), DecoderTuning{});
    decoder.Push(envelope.data(), envelope.size());
    decoder.Finish();
    const std::vector<FoundProgram> plain = decoder.TakePrograms();
    ASSERT_EQ(plain.size(), 1u);
    ASSERT_TRUE(plain.front().Complete);
    const std::vector<FoundProgram> again = ReadAgain(plan, true, 1);
    ASSERT_TRUE(again.front().Complete) << again.front().Unread;
    const auto decibels = [](double level) { return 20 * std::log10(std::max(level, 1e-9)); };
    EXPECT_NEAR(decibels(again.front().SignalLevel), decibels(plain.front().SignalLevel), 0.5);
    EXPECT_NEAR(decibels(again.front().PulseLevel), decibels(plain.front().PulseLevel), 1);
    EXPECT_NEAR(decibels(again.front().NoiseLevel), decibels(plain.front().NoiseLevel), 2);
  }
}

TEST(Reread, ASpanWithoutAProgramSaysWhy) {
  RereadHints hints;
  Rereader reader(22050, 1, hints);
  std::vector<float> quiet(22050 * 2, 0.0f);
  for (size_t i = 0; i < quiet.size(); ++i) quiet[i] = static_cast<float>((i * 7919 % 101) - 50) * 1e-4f;
  reader.Push(quiet.data(), quiet.size());
  for (const FoundProgram& p : reader.Read()) {
    EXPECT_FALSE(p.Complete);
    EXPECT_FALSE(p.Unread.empty());
  }
  Rereader empty(44100, 2, hints);
  const std::vector<FoundProgram> none = empty.Read();
  ASSERT_FALSE(none.empty());
  EXPECT_FALSE(none.front().Unread.empty());
}

}  // namespace
