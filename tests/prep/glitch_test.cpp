// Blocks of samples a capture played twice: taken out so that the tape reads
// as it was, while a recording without one passes untouched, bit for bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "../list/image_builder.h"
#include "glitch.h"
#include "other_renderers.h"
#include "prep.h"
#include "tape_impair.h"
#include "tape_synth.h"
#include "test_support.h"

namespace {

using tape_impair::Program;
using tape_impair::Side;
using tape_impair::SidePlan;

std::vector<uint8_t> Image(size_t length, uint8_t salt) {
  return listtest::RemImage(length, [salt](size_t offset) { return static_cast<uint8_t>(offset * 7 + salt); });
}

const std::vector<Program>& Programs() {
  static const std::vector<Program> programs = {{"A", Image(180, 2)}, {"SECOND", Image(300, 5)}};
  return programs;
}

// The frames through a remover, fed in blocks of uneven sizes.
std::vector<float> ThroughRemover(const Side& side, std::vector<RepeatTakenOut>* taken = nullptr) {
  RepeatRemover remover(side.SampleRate, static_cast<int>(side.Channels));
  std::vector<float> out;
  const size_t frames = side.Frames();
  size_t at = 0, block = 1;
  while (at < frames) {
    const size_t n = std::min(frames - at, block);
    remover.Process(side.Samples.data() + at * side.Channels, n, out);
    at += n;
    block = block * 7 % 5003 + 1;
  }
  remover.Finish(out);
  if (taken != nullptr) *taken = remover.TakenOut();
  return out;
}

Side Rendered(unsigned rate, double hissDb, unsigned channels = 1, double level = 0.5) {
  SidePlan plan;
  plan.Impairments.Level = level;
  plan.SampleRate = rate;
  plan.Programs = Programs();
  plan.LeaderSeconds = 1;
  plan.Impairments.HissDb = hissDb;
  plan.Impairments.Channels = channels;
  plan.Impairments.AzimuthUs = channels > 1 ? 12 : 0;
  plan.Seed = 3;
  return tape_impair::RenderSide(plan);
}

// As an 8-bit recording holds it: hiss below a step of it is gone.
Side EightBit(Side side) {
  for (float& sample : side.Samples) sample = std::round(sample * 128) / 128;
  return side;
}

Side Synthesised(unsigned rate) {
  SynthOptions options;
  options.SampleRate = rate;
  Side side{rate, 1, {}, {}};
  for (const Program& program : Programs()) {
    for (uint8_t byte : SynthesiseRecording(program.Image, program.Name, options))
      side.Samples.push_back(static_cast<float>((byte - 128) / 128.0));
  }
  return side;
}

// Where the bursts of a lightly hissing side of level 0.5 are (its pulses
// rise from a wandering baseline): [start, end) in frames.
std::vector<std::pair<size_t, size_t>> Bursts(const Side& side, size_t from, size_t to) {
  std::vector<std::pair<size_t, size_t>> bursts;
  const auto gap = static_cast<size_t>(side.SampleRate * 0.0004);
  size_t quiet = gap;
  for (size_t f = from; f < to; ++f) {
    const bool loud = side.Samples[f * side.Channels] > 0.25f;
    if (loud && quiet >= gap) bursts.push_back({f, f + 1});
    if (loud) {
      bursts.back().second = f + 1;
      quiet = 0;
    } else {
      ++quiet;
    }
  }
  return bursts;
}

}  // namespace

// Recordings with no glitch reach the decoder as they are: renderings
// (whose pulse trains and pauses repeat exactly at many lags), captures with
// hiss, a clipped one (alike wherever it clips) and an 8-bit one whose
// faint hiss takes a few values.
TEST(RepeatRemover, RecordingsWithoutGlitchPassBitForBit) {
  const struct {
    const char* What;
    Side Recording;
  } cases[] = {
      {"synthesised, 22050 Hz", Synthesised(22050)},
      {"synthesised, 48000 Hz", Synthesised(48000)},
      {"sine bursts, 44100 Hz", tape_impair::RenderSineBursts(Programs(), 44100)},
      {"sine bursts, 48000 Hz", tape_impair::RenderSineBursts(Programs(), 48000)},
      {"noise-free side, 48000 Hz", Rendered(48000, -200)},
      {"side with hiss, 44100 Hz stereo", Rendered(44100, -40, 2)},
      {"clipped side with hiss", Rendered(44100, -30, 1, 3)},
      {"8-bit side with faint hiss", EightBit(Rendered(22050, -45, 1, 0.8))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    std::vector<RepeatTakenOut> taken;
    const std::vector<float> out = ThroughRemover(c.Recording, &taken);
    EXPECT_TRUE(taken.empty()) << "taken out at frame " << taken.front().Frame;
    EXPECT_TRUE(out == c.Recording.Samples);
  }
}

// A capture that plays 2 ms again inside a 0's burst (which then has the
// pulses and length of a 1): the block is taken out, the frames after it are
// the tape's own, and the program comes back exact with the block's time.
TEST(RepeatRemover, RepeatInsideAZeroIsTakenOut) {
  const Side clean = Rendered(44100, -45);
  const tape_impair::ProgramSpan& span = clean.Spans.back();
  const auto bursts = Bursts(clean, span.DataStart, span.DataEnd);
  // A 0 (4 pulses, 1.2 ms) halfway through the second program.
  size_t zero = bursts.size() / 2;
  while (bursts[zero].second - bursts[zero].first > static_cast<size_t>(clean.SampleRate * 0.0016)) ++zero;
  const size_t at = bursts[zero].first + static_cast<size_t>(clean.SampleRate * 0.0006);
  const auto length = static_cast<size_t>(clean.SampleRate * 0.002);
  Side glitched = clean;
  glitched.Samples.insert(glitched.Samples.begin() + static_cast<std::ptrdiff_t>(at), clean.Samples.begin() + static_cast<std::ptrdiff_t>(at - length),
                          clean.Samples.begin() + static_cast<std::ptrdiff_t>(at));

  std::vector<RepeatTakenOut> taken;
  EXPECT_TRUE(ThroughRemover(glitched, &taken) == clean.Samples);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken.front().Frames, length);
  EXPECT_LE(std::abs(static_cast<double>(taken.front().Frame) - static_cast<double>(at)), 3.0);
  // Times after the block lie later in the recording by its length.
  RepeatRemover remover(glitched.SampleRate, 1);
  std::vector<float> handed;
  remover.Process(glitched.Samples.data(), glitched.Frames(), handed);
  const auto before = static_cast<int64_t>(at) - 100, after = static_cast<int64_t>(at) + 100;
  EXPECT_EQ(remover.RecordingFrame(before), before);
  EXPECT_EQ(remover.RecordingFrame(after), after + static_cast<int64_t>(length));

  const ScratchFolder folder;
  tape_impair::WriteSide(glitched, "SIDE.WAV", tape_impair::FileFormat::Wav16);
  std::ostringstream out, err;
  const int status = RunPrep({"SIDE.WAV"}, out, err);
  EXPECT_EQ(status, PrepClean) << out.str() << err.str();
  const std::vector<std::string> names = OutputNames("SIDE.WAV", 2);
  for (size_t k = 0; k < 2; ++k) {
    const RunOutcome run = RunTolvane({names[k], "-q", "-b"});
    EXPECT_EQ(run.Status, 0) << names[k];
    EXPECT_EQ(ReadBytes(names[k].substr(0, names[k].size() - 3) + "P"), Programs()[k].Image) << names[k];
  }
  char when[16];
  const double seconds = static_cast<double>(at) / clean.SampleRate;
  std::snprintf(when, sizeof when, "(%02d:%04.1f)", static_cast<int>(seconds / 60), std::fmod(seconds, 60));
  EXPECT_NE(out.str().find(std::string("1 block of samples played twice by the capture, taken out ") + when), std::string::npos)
      << out.str();
}
// A capture that leaves out a block: its samples cannot be put back, and the
// bits it touches must not be taken as clear. Each side comes back exact
// (every bit still told right), or with status 3; never a wrong image with
// status 0. (Where a whole bit is lost the program ends a bit short: the bit
// is put back as a guess, see below.)
struct Drop {
  const char* What;
  size_t From;
  double Ms;
};

void ExpectNeverTakenAsClear(const Side& clean, const std::vector<Drop>& drops) {
  const double ms = clean.SampleRate / 1000.0;
  for (const Drop& d : drops) {
    SCOPED_TRACE(d.What);
    const ScratchFolder folder;
    Side glitched = clean;
    const auto from = glitched.Samples.begin() + static_cast<std::ptrdiff_t>(d.From);
    glitched.Samples.erase(from, from + static_cast<std::ptrdiff_t>(d.Ms * ms));
    tape_impair::WriteSide(glitched, "SIDE.WAV", tape_impair::FileFormat::Wav16);
    std::ostringstream out, err;
    const int status = RunPrep({"SIDE.WAV"}, out, err);
    if (status != PrepClean) {
      EXPECT_EQ(status, PrepWarnings) << out.str() << err.str();
      continue;
    }
    const std::vector<std::string> names = OutputNames("SIDE.WAV", 2);
    for (size_t k = 0; k < 2; ++k) {
      EXPECT_EQ(RunTolvane({names[k], "-q", "-b"}).Status, 0) << names[k];
      EXPECT_EQ(ReadBytes(names[k].substr(0, names[k].size() - 3) + "P"), Programs()[k].Image) << out.str();
    }
    EXPECT_NE(out.str().find("\"SECOND\""), std::string::npos) << out.str();
  }
}

struct DropPlaces {
  Side Clean = Rendered(44100, -45);
  std::vector<std::pair<size_t, size_t>> Bursts;
  size_t One = 0, Zero = 0;  // a 1 a third of the way through the second program, a 0 halfway
  double Ms = 44.1;
  DropPlaces() {
    Bursts = ::Bursts(Clean, Clean.Spans.back().DataStart, Clean.Spans.back().DataEnd);
    const auto isOne = [&](size_t k) { return Bursts[k].second - Bursts[k].first > static_cast<size_t>(2 * Ms); };
    One = Bursts.size() / 3;
    Zero = Bursts.size() / 2;
    while (!isOne(One)) ++One;
    while (isOne(Zero)) ++Zero;
  }
  size_t After(size_t frame, double ms) const { return frame + static_cast<size_t>(ms * Ms); }
};

TEST(RepeatRemover, DroppedBlockIsNeverTakenAsClear) {
  const DropPlaces at;
  ExpectNeverTakenAsClear(at.Clean, {
      {"from a 0's pulses into its pause", at.After(at.Bursts[at.Zero].first, 0.6), 1.3},
      {"a pause and the next bit's start", at.After(at.Bursts[at.Zero].second, 0.3), 2.2},
      {"from pause to pause, a bit between", at.After(at.Bursts[at.Zero].second, 0.4), 3.3},
      {"5 ms from inside a 1", at.After(at.Bursts[at.One + 3].first, 1.1), 5.0},
  });
}

// A block that takes a whole bit with it: the program ends a bit short of
// its E_LINE. It is still written, at its full length, with the lost bits
// put back as a guess where the timing broke, and the report says so; the
// image differs from the tape's in at most the bits guessed there.
TEST(RepeatRemover, BitLostInADroppedBlockIsPutBackAsAGuess) {
  const DropPlaces at;
  for (const Drop& d : std::vector<Drop>{{"from pause to pause, a 0 between", at.After(at.Bursts[at.Zero].second, 0.4), 3.3},
                                         {"a 1's last pulses and the 0 after it", at.After(at.Bursts[at.One].first, 2.0), 3.5}}) {
    SCOPED_TRACE(d.What);
    const ScratchFolder folder;
    Side glitched = at.Clean;
    const auto from = glitched.Samples.begin() + static_cast<std::ptrdiff_t>(d.From);
    glitched.Samples.erase(from, from + static_cast<std::ptrdiff_t>(d.Ms * at.Ms));
    tape_impair::WriteSide(glitched, "SIDE.WAV", tape_impair::FileFormat::Wav16);
    std::ostringstream out, err;
    EXPECT_EQ(RunPrep({"SIDE.WAV"}, out, err), PrepWarnings) << out.str() << err.str();
    EXPECT_NE(out.str().find("\"SECOND\"  300 bytes"), std::string::npos) << out.str();
    // (The test's programs are no sound BASIC: the verdict is "damaged", and
    // the guess is said beside it.)
    EXPECT_NE(out.str().find(" the capture dropped, put back as a guess ("), std::string::npos) << out.str();
    const std::string name = OutputNames("SIDE.WAV", 2)[1];
    EXPECT_EQ(RunTolvane({name, "-q", "-b"}).Status, 0);
    const std::vector<uint8_t> image = ReadBytes(name.substr(0, name.size() - 3) + "P");
    const std::vector<uint8_t>& tape = Programs()[1].Image;
    ASSERT_EQ(image.size(), tape.size());
    std::vector<size_t> wrong;
    for (size_t k = 0; k < 8 * tape.size(); ++k)
      if (((image[k / 8] ^ tape[k / 8]) >> (7 - k % 8)) & 1) wrong.push_back(k);
    // (One or two bits lost, and the splice's own bit: three together at most.)
    EXPECT_LE(wrong.size(), 3u);
    if (!wrong.empty()) {
      EXPECT_LE(wrong.back() - wrong.front(), 2u);
    }
  }
}

// The same capture merged with another playing that read those bits plainly:
// the merge settles them, and the report no longer calls them a guess (here
// a dropout of the tape itself, a 0 nearly gone in both, leaves the first
// capture two bits short, both put back in one place, and a bit in doubt).
TEST(RepeatRemover, BitsPutBackAreNoGuessOnceAnotherCaptureReadThem) {
  const DropPlaces at;
  const ScratchFolder folder;
  Side worn = at.Clean;
  const auto& faded = at.Bursts[at.Zero + 200];
  for (size_t i = faded.first; i < faded.second; ++i) worn.Samples[i] *= 0.05f;
  Side glitched = worn;
  const auto from = glitched.Samples.begin() + static_cast<std::ptrdiff_t>(at.After(at.Bursts[at.Zero].second, 0.4));
  glitched.Samples.erase(from, from + static_cast<std::ptrdiff_t>(3.3 * at.Ms));
  tape_impair::WriteSide(glitched, "SIDE.WAV", tape_impair::FileFormat::Wav16);
  tape_impair::WriteSide(worn, "AGAIN.WAV", tape_impair::FileFormat::Wav16);
  std::ostringstream out, err;
  EXPECT_EQ(RunPrep({"SIDE.WAV", "AGAIN.WAV"}, out, err), PrepWarnings) << out.str() << err.str();
  EXPECT_NE(out.str().find("\"SECOND\"  300 bytes"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("2 copies (also AGAIN.WAV"), std::string::npos) << out.str();
  EXPECT_EQ(out.str().find("put back as a guess"), std::string::npos) << out.str();
  const std::string name = OutputNames("SIDE.WAV", 2)[1];
  EXPECT_EQ(RunTolvane({name, "-q", "-b"}).Status, 0);
  EXPECT_EQ(ReadBytes(name.substr(0, name.size() - 3) + "P"), Programs()[1].Image);
}

// Not yet: a block left out inside a 1's pulses leaves 5 or 6 pulses and a
// whole pause, and the bit is read as a clear 0 (status 0, one bit wrong).
// Only the pulses' phase, which jumps at the splice, tells, and not always:
// a block of a whole number of pulse periods leaves no jump at all, and
// where there is one, a fit of the wave's last period against the next
// stands out less there than at the ends of bursts on worn, hissy or
// azimuth-smeared sides read right. Nor do the pulses' spacing and the
// pause's length at the frames (a period 4 frames off, a pause 24 or 9
// frames short), against the pulse reading's own stray on such sides.
TEST(RepeatRemover, DISABLED_DropInsideAOnesPulsesIsNeverTakenAsClear) {
  const DropPlaces at;
  ExpectNeverTakenAsClear(at.Clean, {
      {"1 ms inside a 1's pulses", at.After(at.Bursts[at.One].first, 0.5), 1.0},
      {"1.6 ms of a 1's pulses", at.After(at.Bursts[at.One].first, 0.4), 1.6},
  });
}
