// The impairment simulator: its pulses decode, its spans say where each
// program lies, each fault shows in the samples as strong as asked, and every
// file format reads back as written.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "corpus.h"
#include "other_renderers.h"
#include "reference_decoder.h"
#include "tape_impair.h"
#include "test_support.h"

namespace {

using namespace tape_impair;

// Small programs, each different, so a span cut at the wrong place shows.
std::vector<Program> ThreePrograms() {
  std::vector<Program> programs;
  // The three images differ in Frames and in every address set here. For length 60, ELine is
  // 16453, Vars 16452, StkBot and StkEnd 16458, and Frames 60.
  for (int length : {60, 90, 75}) {
    ImageFields fields;
    fields.ELine = static_cast<uint16_t>(16393 + length);
    fields.Vars = static_cast<uint16_t>(fields.ELine - 1);
    fields.StkBot = fields.StkEnd = static_cast<uint16_t>(fields.ELine + 5);
    fields.Frames = static_cast<uint16_t>(length);
    programs.push_back({"P" + std::to_string(length), MakeImage(fields)});
  }
  return programs;
}

// The plan shared by the tests below, which then change single fields of their copy. `programs`
// may be 0 to 3: a larger count would step past the end of `all`.
SidePlan Plan(Faults faults, size_t programs = 1, unsigned rate = 44100) {
  SidePlan plan;
  plan.SampleRate = rate;
  plan.Impairments = faults;
  std::vector<Program> all = ThreePrograms();
  plan.Programs.assign(all.begin(), all.begin() + static_cast<long>(programs));
  // Tests measure noise, hum and tones in up to half a second before DataStart, so a leader of one
  // second leaves that stretch free of pulses.
  plan.LeaderSeconds = 1;
  plan.GapSeconds = 1;
  // A fixed seed lets two renders of the same plan be compared sample by sample.
  plan.Seed = 7;
  return plan;
}

// As tolvane reads a recording: unsigned 8 bits, the first channel.
std::vector<uint8_t> AsRaw(const Side& side, size_t from, size_t to) {
  std::vector<uint8_t> raw;
  for (size_t i = from; i < to; ++i) {
    // `from` and `to` count frames, while Samples holds the channels interleaved, so frame i of a
    // stereo side starts at index 2i.
    const double v = side.Samples[i * side.Channels];
    // Silence becomes 128, 0.5 becomes 192 (191.5 rounded away from zero), 1 becomes 255 and -1
    // becomes 1. The clamp catches what lies beyond, such as 1.5, which would give 319 and wrap in
    // 8 bits.
    raw.push_back(static_cast<uint8_t>(std::clamp(std::lround(128 + 127 * v), 0L, 255L)));
  }
  return raw;
}

// For each frame from the first pulse of a program's name to the end of its
// last, at nominal speed: whether it lies inside a burst.
std::vector<bool> Bursts(const Program& program, double rate) {
  std::vector<uint8_t> bytes = TapeNameCodes(program.Name);
  bytes.insert(bytes.end(), program.Image.begin(), program.Image.end());
  std::vector<bool> inside;
  double t = 0;
  // Fills up to an absolute time rather than adding a rounded length per bit, so rounding errors
  // do not add up over a program's many bits.
  auto until = [&](double end, bool value) {
    while (static_cast<double>(inside.size()) < end * rate) inside.push_back(value);
  };
  for (uint8_t byte : bytes) {
    for (int bit = 7; bit >= 0; --bit) {
      // Bits go out highest first. A 1 is nine pulses of 300 µs, 2.7 ms, and a 0 is four, 1.2 ms;
      // 1.3 ms of silence follows either. At 44100 Hz a 0 marks about 53 frames true. The troughs
      // between the pulses of one burst count as inside.
      t += ((byte >> bit) & 1 ? 9 : 4) * 300e-6;
      until(t, true);
      t += 1300e-6;
      until(t, false);
    }
  }
  // Cuts the silence after the last bit, so the length runs to the end of the last pulse, as
  // DataEnd does in a span.
  inside.resize(static_cast<size_t>(std::lround((t - 1300e-6) * rate)));
  return inside;
}

// `from` and `to` are frames, and the stretch must not be empty, since the sum is divided by its
// length.
double Rms(const Side& side, size_t from, size_t to, unsigned channel = 0) {
  double sum = 0;
  for (size_t i = from; i < to; ++i) sum += std::pow(side.Samples[i * side.Channels + channel], 2);
  return std::sqrt(sum / static_cast<double>(to - from));
}

// RMS about the stretch's own mean: what is left of the pulses once the
// coupling's slow offset is taken away.
double Swing(const Side& side, size_t from, size_t to) {
  double sum = 0, squares = 0;
  for (size_t i = from; i < to; ++i) {
    sum += side.Samples[i * side.Channels];
    squares += std::pow(side.Samples[i * side.Channels], 2);
  }
  const double n = static_cast<double>(to - from);
  // The mean of the squares less the square of the mean. On a flat stretch rounding can bring this
  // just under zero, and the square root would then be NaN, hence the floor at 0.
  return std::sqrt(std::max(0.0, squares / n - std::pow(sum / n, 2)));
}

double Mean(const Side& side, size_t from, size_t to) {
  double sum = 0;
  for (size_t i = from; i < to; ++i) sum += side.Samples[i * side.Channels];
  return sum / static_cast<double>(to - from);
}

// The unipolar pulses of a clean capture sliced by tolvane's own rule decode
// to every program, each cut at its span, whatever the tape speed does.
TEST(ImpairTest, CleanPulsesDecodeAtTheirSpansThroughSpeedErrors) {
  struct Row {
    const char* What;
    double Speed, Wow, Flutter;
    unsigned Saves = 1;
  };
  for (const Row& row : {Row{"nominal", 1, 0, 0}, Row{"8% fast", 1.08, 0, 0}, Row{"8% slow", 0.92, 0, 0},
                         Row{"wow and flutter", 0.97, 1.5, 0.5}, Row{"each saved twice", 1, 0, 0, 2}}) {
    SCOPED_TRACE(row.What);
    Faults f;
    f.Level = 0.9;
    f.Speed = row.Speed;
    f.WowPercent = row.Wow;
    f.FlutterPercent = row.Flutter;
    // The decoder is handed bare samples with no rate, and AsRaw does not resample, so the side is
    // rendered at 22050 Hz, as the raw files are.
    SidePlan plan = Plan(f, 3, 22050);
    plan.Saves = row.Saves;
    const Side side = RenderSide(plan);
    ASSERT_EQ(side.Spans.size(), 3u * row.Saves);
    for (size_t save = 0; save < side.Spans.size(); ++save) {
      // Repeated saves of one program lie next to each other: with Saves at 2, spans 0 and 1 are
      // program 0, spans 2 and 3 program 1.
      const size_t k = save / row.Saves;
      const ProgramSpan& span = side.Spans[save];
      // Each span holds some tape before the first pulse and after the last one, so cutting at
      // Start and End never touches the data.
      EXPECT_LT(span.Start, span.DataStart);
      EXPECT_LT(span.DataStart, span.DataEnd);
      EXPECT_LT(span.DataEnd, span.End);
      if (save > 0) {
        // Equality is allowed: one span may end on the frame where the next starts.
        EXPECT_LE(side.Spans[save - 1].End, span.Start);
      }
      const ReferenceRun run = ReferenceDecode(AsRaw(side, span.Start, span.End));
      EXPECT_EQ(run.Status, 0) << "program " << k;
      EXPECT_EQ(run.Image, plan.Programs[k].Image) << "program " << k;
      // The span's data is exactly as long as the bits at this speed.
      if (row.Wow == 0) {
        // A tape 8% fast plays the same bits in 1/1.08 of the time. Under wow the speed changes
        // along the program, so no single division gives the length and the check is left out. Two
        // frames allow for rounding at both ends.
        const std::vector<bool> bursts = Bursts(plan.Programs[k], 22050);
        EXPECT_NEAR(static_cast<double>(span.DataEnd - span.DataStart), static_cast<double>(bursts.size()) / row.Speed, 2);
      }
    }
    EXPECT_LE(side.Spans.back().End, side.Frames());
  }
}

// Nearly every fault is on at once, so filter memory, noise and speed changes all have to carry
// over from one Render call to the next for the pieces to equal the whole.
TEST(ImpairTest, TheSamePlanGivesTheSameSamplesHoweverItIsAskedFor) {
  Faults f;
  f.HighPassHz = 150;
  f.LowPassHz = 3500;
  f.HissDb = -15;
  f.HumDb = -20;
  f.DriftDb = 4;
  f.WowPercent = 1;
  f.FlutterPercent = 0.3;
  f.ShallowDropouts = 2;
  f.Channels = 2;
  f.AzimuthUs = 90;
  f.PrintThroughDb = -40;
  f.Saturation = 1;
  f.Glitches = 3;
  SidePlan plan = Plan(f, 1);
  plan.LeaderSeconds = 4;
  plan.Stretches = {Stretch::Speech, Stretch::Music};
  const Side whole = RenderSide(plan);

  SideRenderer renderer(plan);
  std::vector<float> pieces(renderer.Frames() * 2);
  size_t done = 0;
  // Asks for 1, 4, 13, 40, 121 frames and so on, then 5000 at a time, so the joints fall at uneven
  // places. The loop moves on by the count Render returns, and Render must stop by itself at the
  // last frame, since the final request can be larger than what is left.
  for (size_t step = 1; done < renderer.Frames(); step = step * 3 + 1) {
    done += renderer.Render(pieces.data() + done * 2, std::min<size_t>(step, 5000));
  }
  EXPECT_EQ(pieces, whole.Samples);

  plan.Seed = 8;
  EXPECT_NE(RenderSide(plan).Samples, whole.Samples);
  // Hiss on or off leaves where everything else falls.
  plan.Seed = 7;
  // -200 dB is an amplitude ratio of 1e-10, which stands for no hiss. With the seed back at 7,
  // hiss is the only difference from `whole`, so its random draws must not disturb those that
  // place the program.
  plan.Impairments.HissDb = -200;
  EXPECT_EQ(RenderSide(plan).Spans.front().DataStart, whole.Spans.front().DataStart);
}

// Each fault, alone, as strong as asked: measured on the samples.
TEST(ImpairTest, EachFaultShowsInTheSamples) {
  Faults none;
  const Side clean = RenderSide(Plan(none));
  // `at` points into `clean`, which must outlive the checks. Its positions are used on the faulty
  // sides too, so a new row may use them only if its fault leaves the program where it was;
  // otherwise it should take the span of its own side, as the clunk and buzz rows do.
  const ProgramSpan& at = clean.Spans.front();
  constexpr double burstPeak = 0.5;  // the default level

  struct Row {
    const char* What;
    std::function<void(Faults&)> Set;
    std::function<void(const Side&)> Check;
  };
  const std::vector<Row> rows = {
      {"hiss at -10 dB", [](Faults& f) { f.HissDb = -10; },
       [&](const Side& side) {
         // Hiss alone in the leader against the signal alone in the data.
         const double noise = Rms(side, at.DataStart - 20000, at.DataStart - 1000);
         // Nominal speed and the same rate as the clean side, so entry i of the list belongs to
         // frame DataStart + i.
         const std::vector<bool> inside = Bursts(Plan(Faults{}).Programs[0], 44100);
         double squares = 0, count = 0;
         for (size_t i = 0; i < inside.size(); ++i) {
           // The silence between bits would lower the signal's RMS, and the ratio is against the
           // bursts themselves.
           if (!inside[i]) continue;
           squares += std::pow(clean.Samples[at.DataStart + i], 2);
           ++count;
         }
         EXPECT_NEAR(20 * std::log10(noise / std::sqrt(squares / count)), -10, 1);
       }},
      {"hum at -6 dB", [](Faults& f) { f.HumDb = -6; f.HumHarmonics = 0; },
       [&](const Side& side) {
         // 6 dB under a peak of 0.5 is a peak of about 0.25, and a sine's RMS is its peak over the
         // square root of 2: about 0.177. Half a second holds many periods, so where the window
         // cuts them hardly matters.
         EXPECT_NEAR(Rms(side, at.DataStart - 22050, at.DataStart - 1), burstPeak * 0.5 / std::sqrt(2), 0.01);
       }},
      {"head loss", [](Faults& f) { f.LowPassHz = 2500; },
       [&](const Side& side) {
         // The pulses' edges, one sample on a clean capture, take several.
         auto steepest = [&](const Side& s) {
           float most = 0;
           for (size_t i = at.DataStart + 1; i < at.DataEnd; ++i) most = std::max(most, std::abs(s.Samples[i] - s.Samples[i - 1]));
           return most;
         };
         // Makes sure that the clean edge really is steep, so the comparison below has something
         // to lose.
         EXPECT_GT(steepest(clean), 0.4f);
         EXPECT_LT(steepest(side), steepest(clean) / 2);
       }},
      {"hum with strong harmonics", [](Faults& f) { f.HumDb = -6; f.HumHarmonics = 1.5; },
       [&](const Side& side) {
         // Its peak, whatever its parts' phases, is still 6 dB under the signal's.
         float loudest = 0;
         for (size_t i = at.DataStart - 22050; i < at.DataStart; ++i) loudest = std::max(loudest, std::abs(side.Samples[i]));
         // -6 dB is a factor of 0.501, so the hum may reach about 0.251. The lower bound of 0.125
         // shows that the hum is there at all.
         EXPECT_LE(loudest, burstPeak * 0.502);
         EXPECT_GT(loudest, burstPeak * 0.25);
       }},
      {"DC offset", [](Faults& f) { f.DcOffset = -0.3; },
       [&](const Side& side) { EXPECT_NEAR(Mean(side, at.DataStart - 20000, at.DataStart - 1000), -0.3, 0.01); }},
      {"inverted", [](Faults& f) { f.Inverted = true; },
       [&](const Side& side) {
         double worst = 0;
         // An inverted sample is the clean one with its sign changed, so the two add up to nearly
         // zero at every frame.
         for (size_t i = 0; i < side.Samples.size(); ++i) worst = std::max(worst, std::abs(double{side.Samples[i]} + clean.Samples[i]));
         EXPECT_LT(worst, 1e-4);
       }},
      {"clipped", [](Faults& f) { f.Level = 3; },
       [&](const Side& side) {
         // Level 3 drives the pulses far beyond full scale. Samples held at exactly 1 or -1 show
         // the clipping, and the next check that nothing passes above it.
         const auto full = std::count_if(side.Samples.begin(), side.Samples.end(), [](float v) { return std::abs(v) >= 1; });
         EXPECT_GT(full, 1000);
         EXPECT_LE(*std::max_element(side.Samples.begin(), side.Samples.end()), 1.0f);
       }},
      {"deep dropouts", [](Faults& f) { f.DeepDropouts = 6; },
       [&](const Side& side) {
         // Somewhere in the bursts the level falls by 25 dB or more, and
         // most of them keep it.
         double least = 1;
         size_t kept = 0, windows = 0;
         // A window of 16 frames is 0.36 ms, a little longer than one 300 µs pulse (13.2 frames),
         // so inside a burst it holds a whole swing wherever it starts.
         for (size_t i = at.DataStart; i + 16 < at.DataEnd; i += 4) {
           const double reference = Swing(clean, i, i + 16);
           // Windows in the silence between bits have almost no swing, and dividing by it would
           // give meaningless ratios.
           if (reference < 0.1) continue;
           const double ratio = Swing(side, i, i + 16) / reference;
           least = std::min(least, ratio);
           kept += ratio > 0.9;
           ++windows;
         }
         // 25 dB down is a ratio of 0.056, so 0.06 leaves a little room. The count after it shows
         // that the dropouts are local and not a general loss of level.
         EXPECT_LT(least, 0.06);
         EXPECT_GT(static_cast<double>(kept), 0.8 * static_cast<double>(windows));
       }},
      {"key clunks", [](Faults& f) { f.Clunks = true; },
       [&](const Side& side) {
         const ProgramSpan& span = side.Spans.front();
         float loudest = 0;
         // The search stops at DataStart so that the program's own pulses are not taken for a
         // clunk. The bound is 0.75, half as high again as the bursts.
         for (size_t i = span.Start; i < span.DataStart; ++i) loudest = std::max(loudest, std::abs(side.Samples[i]));
         EXPECT_GT(loudest, 1.5 * burstPeak);
       }},
      {"saturation", [](Faults& f) { f.Saturation = 2; },
       [&](const Side& side) {
         // The same peak, but the pulses' tops flattened against their troughs.
         auto lopsided = [&](const Side& s) {
           const auto [low, high] = std::minmax_element(s.Samples.begin() + static_cast<long>(at.DataStart),
                                                        s.Samples.begin() + static_cast<long>(at.DataEnd));
           // Depth of the lowest trough over height of the highest peak. Pressing the tops down
           // while the troughs keep their depth raises it, here by more than 6%.
           return -*low / *high;
         };
         EXPECT_GT(lopsided(side), 1.06 * lopsided(clean));
       }},
      {"display buzz", [](Faults& f) { f.BuzzSeconds = 2; },
       [&](const Side& side) {
         // Pulses 50 times a second before the leader: 1.4 to 2.6 s of them.
         const ProgramSpan& span = side.Spans.front();
         int rises = 0;
         // Counts only the step from below 0.25 to at or above it, so a pulse several samples wide
         // is one rise. At 50 a second, 70 rises take 1.4 s and 130 take 2.6 s.
         for (size_t i = span.Start + 1; i < span.DataStart; ++i) rises += side.Samples[i - 1] < 0.25f && side.Samples[i] >= 0.25f;
         EXPECT_GE(rises, 70);
         EXPECT_LE(rises, 130);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.What);
    // Starts from the defaults for each row, so that no fault carries over into the next.
    Faults f;
    row.Set(f);
    row.Check(RenderSide(Plan(f)));
  }
}

// Print-through: a copy of the program's bursts 1-3 s before them, as much
// weaker as asked, in the leader's silence.
TEST(ImpairTest, PrintThroughIsAFaintCopyBeforeTheProgram) {
  Faults f;
  f.PrintThroughDb = -40;
  SidePlan plan = Plan(f);
  // With the copy up to 3 s ahead of the program, a leader of 4 s keeps it on the tape and leaves
  // at least a second of quiet before it.
  plan.LeaderSeconds = 4;
  const Side side = RenderSide(plan);
  const ProgramSpan& at = side.Spans.front();
  const size_t second = 44100;
  auto peak = [](const Side& s, size_t from, size_t to) {
    float most = 0;
    for (size_t i = from; i < to; ++i) most = std::max(most, std::abs(s.Samples[i]));
    return most;
  };
  // The copy starts 1-3 s before the program, and the tape is quiet before it.
  size_t echo = at.DataStart - 4 * second;
  while (echo < at.DataStart && std::abs(side.Samples[echo]) < 1e-3) ++echo;
  EXPECT_GE(echo, at.DataStart - 3 * second - 1);
  EXPECT_LE(echo, at.DataStart - second + 1);
  // The search above stops at the first sample of 1e-3 or more. This stricter limit shows that
  // nothing fainter comes before the copy.
  EXPECT_LT(peak(side, at.DataStart - 4 * second, echo), 2e-4);
  // -40 dB is a ratio of 0.01. The window ends 10 frames before the data so that the program's
  // first edge is not measured as part of the copy.
  EXPECT_NEAR(peak(side, echo, at.DataStart - 10) / peak(side, at.DataStart, at.DataEnd), 0.01, 0.003);
  plan.Impairments.PrintThroughDb = -200;
  EXPECT_LT(peak(RenderSide(plan), at.DataStart - 4 * second, at.DataStart - 10), 2e-4) << "none unless asked";
}

// A capture glitch: one block of 1-5 ms played twice or left out, the rest
// of the capture unchanged and its spans moved with it.
TEST(ImpairTest, GlitchesRepeatOrDropABlockOfSamples) {
  int repeats = 0, drops = 0;
  // Each seed gives either a repeat or a drop, and the counts at the end need both to turn up
  // among the eight.
  for (uint64_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE(seed);
    Faults f;
    // Hiss makes neighbouring samples differ. In plain silence a repeated block would equal what
    // it replaces, and the first difference would be found too late.
    f.HissDb = -30;
    SidePlan plan = Plan(f);
    plan.Seed = seed;
    const Side plain = RenderSide(plan);
    plan.Impairments.Glitches = 1;
    const Side glitched = RenderSide(plan);
    size_t first = 0;
    while (first < glitched.Samples.size() && glitched.Samples[first] == plain.Samples[first]) ++first;
    ASSERT_LT(first, glitched.Samples.size());
    EXPECT_GT(first, plain.Spans.front().DataStart);
    EXPECT_LT(first, plain.Spans.front().DataEnd);
    // Positive when the block was played twice, negative when it was left out; the size is the
    // block's length in frames.
    const long change = static_cast<long>(glitched.Frames()) - static_cast<long>(plain.Frames());
    const size_t length = static_cast<size_t>(std::abs(change));
    // At 44100 Hz, 1 ms is 44.1 frames and 5 ms is 220.5, hence 44 to 221.
    EXPECT_GE(length, 44u);
    EXPECT_LE(length, 221u);
    // The glitch falls inside the data, so DataEnd moves by the whole change while DataStart
    // stays.
    EXPECT_EQ(static_cast<long>(glitched.Spans.front().DataEnd) - static_cast<long>(plain.Spans.front().DataEnd), change);
    EXPECT_EQ(glitched.Spans.front().DataStart, plain.Spans.front().DataStart);
    if (change > 0) {
      ++repeats;
      // The block before the glitch again, then the capture goes on.
      for (size_t i = 0; i < length; ++i) ASSERT_EQ(glitched.Samples[first + i], plain.Samples[first - length + i]);
      // Behind the repeat the capture runs late by `length`. Every 97th sample is enough to show a
      // shift.
      for (size_t i = first; i < plain.Frames(); i += 97) ASSERT_EQ(glitched.Samples[i + length], plain.Samples[i]);
    } else {
      ++drops;
      // Behind a drop the capture runs early by `length`, so the plain side is read that much
      // further on.
      for (size_t i = first; i < glitched.Frames(); i += 97) ASSERT_EQ(glitched.Samples[i], plain.Samples[i + length]);
    }
  }
  EXPECT_GT(repeats, 0);
  EXPECT_GT(drops, 0);
}

// Another capture of the same tape: the tape's dropouts stay where they
// are, the deck's move, and the hiss is new.
TEST(ImpairTest, AnotherCaptureKeepsTheTapesDamageAndNotTheDecks) {
  // Finds where the dropouts cut deepest: the same plan is rendered with and without them, and the
  // window with the smallest ratio of swings wins. Seed and Capture are equal in both, so the wow
  // is too and the windows line up. Returns that frame and the samples with dropouts.
  auto deepest = [](const SidePlan& withDropouts) {
    SidePlan without = withDropouts;
    without.Impairments.DeepDropouts = 0;
    const Side side = RenderSide(withDropouts);
    const Side reference = RenderSide(without);
    const ProgramSpan& at = side.Spans.front();
    size_t where = 0;
    double least = 1;
    for (size_t i = at.DataStart; i + 16 < at.DataEnd; i += 4) {
      const double level = Swing(reference, i, i + 16);
      if (level < 0.1) continue;
      const double ratio = Swing(side, i, i + 16) / level;
      if (ratio < least) least = ratio, where = i;
    }
    return std::make_pair(where, side.Samples);
  };
  // At 0 the dropout belongs to the tape, at 1 to the deck.
  for (double deckShare : {0.0, 1.0}) {
    SCOPED_TRACE(deckShare);
    Faults f;
    f.HissDb = -40;
    f.WowPercent = 1;
    f.DeepDropouts = 1;
    f.DeckDropoutShare = deckShare;
    SidePlan plan = Plan(f);
    const auto [firstAt, firstSamples] = deepest(plan);
    // The seed stays and only the capture number changes. The samples must differ for either
    // share, because the hiss is new each time.
    plan.Capture = 1;
    const auto [againAt, againSamples] = deepest(plan);
    EXPECT_NE(firstSamples, againSamples);
    const double apart = std::abs(static_cast<double>(firstAt) - static_cast<double>(againAt)) / 44100;
    if (deckShare == 0) {
      EXPECT_LT(apart, 0.01);  // within what the two decks' wow moves it
    } else {
      // 0.02 s is 882 frames, twice what the tape's own dropout may move.
      EXPECT_GT(apart, 0.02);
    }
  }
}

// Other renderers: sine bursts that a plain slicer reads once a millisecond
// follows the last pulse, and that end with it by default.
TEST(ImpairTest, SineBurstsDecodeAndEndWithTheLastPulse) {
  const std::vector<Program> programs = ThreePrograms();
  const Side tight = RenderSineBursts({programs[0], programs[1]}, 22050);
  ASSERT_EQ(tight.Spans.size(), 2u);
  // By default the side has no frame after the last pulse.
  EXPECT_EQ(tight.Frames(), tight.Spans.back().DataEnd);
  EXPECT_NEAR(static_cast<double>(tight.Spans.front().DataStart), 0.2 * 22050, 1);
  // The last argument is in seconds: 1 ms, about 22 frames of silence after the final burst.
  const Side padded = RenderSineBursts({programs[0]}, 22050, 0.001);
  const ReferenceRun run = ReferenceDecode(AsRaw(padded, 0, padded.Frames()));
  EXPECT_EQ(run.Status, 0);
  EXPECT_EQ(run.Image, programs[0].Image);
}

TEST(ImpairTest, StereoChannelsLagAndDifferAsAsked) {
  Faults f;
  f.Channels = 2;
  f.AzimuthUs = 100;  // 4.8 samples at 48 kHz
  f.RightGain = 0.5;
  const Side side = RenderSide(Plan(f, 1, 48000));
  ASSERT_EQ(side.Channels, 2u);
  const ProgramSpan& at = side.Spans.front();
  auto correlation = [&](int lag) {
    double sum = 0;
    // The margin of 100 frames keeps i + lag inside the data for every lag tried. Left frame i is
    // set against right frame i + lag, so a positive best lag means that the right channel is
    // late.
    for (size_t i = at.DataStart + 100; i < at.DataEnd - 100; ++i) {
      sum += side.Samples[i * 2] * side.Samples[(i + static_cast<size_t>(lag)) * 2 + 1];
    }
    return sum;
  };
  int best = 0;
  for (int lag = 1; lag <= 10; ++lag) {
    if (correlation(lag) > correlation(best)) best = lag;
  }
  // A lag of 4.8 samples falls between whole ones, so either neighbour may correlate best.
  EXPECT_TRUE(best == 4 || best == 5) << best;
  EXPECT_NEAR(Rms(side, at.DataStart, at.DataEnd, 1) / Rms(side, at.DataStart, at.DataEnd, 0), 0.5, 0.02);

  f.RightGain = 0;
  const Side dead = RenderSide(Plan(f, 1, 48000));
  EXPECT_LT(Rms(dead, at.DataStart, at.DataEnd, 1), 1e-3);

  // A tone on the right channel alone, at the level asked, leaves the left as it was.
  f.RightToneHz = 1000;
  f.RightToneDb = -6;
  const Side toned = RenderSide(Plan(f, 1, 48000));
  // RightGain is still 0, so the tone is alone on the right: 6 dB under the 0.5 level is a peak of
  // 0.25, an RMS of about 0.177.
  EXPECT_NEAR(Rms(toned, at.DataStart - 24000, at.DataStart - 100, 1), 0.5 * 0.5 / std::sqrt(2), 0.005);
  EXPECT_LT(Rms(toned, at.DataStart - 24000, at.DataStart - 100, 0), 1e-3);
}

TEST(ImpairTest, StretchesHoldSoundButNoProgram) {
  for (Stretch kind : {Stretch::Noise, Stretch::Click, Stretch::Speech, Stretch::Music, Stretch::Tone}) {
    SCOPED_TRACE(static_cast<int>(kind));
    SidePlan plan = Plan(Faults{}, 0);
    plan.Stretches = {kind};
    const Side side = RenderSide(plan);
    EXPECT_TRUE(side.Spans.empty());
    const float loudest = *std::max_element(side.Samples.begin(), side.Samples.end(),
                                            [](float a, float b) { return std::abs(a) < std::abs(b); });
    // The comparison above is by size but hands back the sample with its sign, so the size is
    // taken again here.
    EXPECT_GT(std::abs(loudest), 0.05f);
  }
}

// Every case breaks one thing in a plan that is otherwise valid, and the constructor itself must
// throw, before a frame is asked for.
TEST(ImpairTest, SidesItCannotRenderAreRefused) {
  const std::vector<std::function<void(SidePlan&)>> breaks = {
      [](SidePlan& s) { s.SampleRate = 4000; },
      [](SidePlan& s) { s.Impairments.Channels = 3; },
      [](SidePlan& s) { s.Impairments.Level = 0; },
      [](SidePlan& s) { s.Impairments.Speed = 2; },
      [](SidePlan& s) {
        s.Impairments.HighPassHz = 100;
        // A filter with no quality factor matters only while the filter is on, so this case sets a
        // cutoff as well. The 30000 Hz case below lies above half the sample rate, 22050 Hz.
        s.Impairments.HighPassQ = 0;
      },
      [](SidePlan& s) { s.Impairments.HighPassHz = 30000; },
      [](SidePlan& s) { s.Saves = 0; },
      [](SidePlan& s) { s.Impairments.DeckDropoutShare = 2; },
  };
  for (size_t i = 0; i < breaks.size(); ++i) {
    SidePlan plan = Plan(Faults{});
    breaks[i](plan);
    // The braces matter: with parentheses the statement would declare a new variable named plan
    // instead of building a renderer from this one.
    EXPECT_THROW(SideRenderer{plan}, std::invalid_argument) << "case " << i;
  }
}

class ImpairFileTest : public ::testing::Test {
 protected:
  // gtest makes a new fixture for each test, so each gets its own folder for the short file names
  // used below.
  ScratchFolder Folder;
};

TEST_F(ImpairFileTest, EveryFormatReadsBackAsWritten) {
  Faults f;
  f.Channels = 2;
  f.HissDb = -30;
  f.Level = 1.5;  // clipped: full scale must read back as full scale
  const Side side = RenderSide(Plan(f));
  struct Row {
    FileFormat Format;
    int Major;
    // Two steps of 16 bits for the 16-bit formats, 0 for float, and -1 to mark a lossy format,
    // which is compared by correlation instead.
    double Tolerance;  // the largest difference a sample may show
  };
  for (const Row& row : {Row{FileFormat::Wav16, SF_FORMAT_WAV, 2.0 / 32768}, Row{FileFormat::Wav24, SF_FORMAT_WAV, 1e-6},
                         Row{FileFormat::Wav32, SF_FORMAT_WAV, 1e-6}, Row{FileFormat::WavFloat, SF_FORMAT_WAV, 0},
                         Row{FileFormat::WavExtensible, SF_FORMAT_WAVEX, 2.0 / 32768},
                         Row{FileFormat::Flac, SF_FORMAT_FLAC, 2.0 / 32768}, Row{FileFormat::Aiff, SF_FORMAT_AIFF, 2.0 / 32768},
                         Row{FileFormat::Ogg, SF_FORMAT_OGG, -1}}) {
    SCOPED_TRACE(FormatName(row.Format));
    const std::string name = std::string("S.") + FormatExtension(row.Format);
    WriteSide(side, name, row.Format);
    // libsndfile wants the format field to be zero when it opens a file for reading, and fills in
    // the rest.
    SF_INFO info{};
    SNDFILE* in = sf_open(name.c_str(), SFM_READ, &info);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(info.format & SF_FORMAT_TYPEMASK, row.Major);
    EXPECT_EQ(info.samplerate, 44100);
    EXPECT_EQ(info.channels, 2);
    // Room for 32 stereo frames more than were written. The read below asks for that many extra,
    // so a file that came out too long shows in the frame count.
    std::vector<float> back(side.Samples.size() + 64);
    const sf_count_t frames = sf_readf_float(in, back.data(), static_cast<sf_count_t>(side.Frames() + 32));
    sf_close(in);
    back.resize(static_cast<size_t>(frames) * 2);
    EXPECT_EQ(static_cast<size_t>(frames), side.Frames());
    if (row.Tolerance >= 0) {
      double worst = 0;
      for (size_t i = 0; i < back.size() && i < side.Samples.size(); ++i) worst = std::max(worst, std::abs(double{back[i]} - side.Samples[i]));
      EXPECT_LE(worst, row.Tolerance + 1e-7);
    } else {
      // A lossy format keeps the bursts: the data correlates with what went in.
      const ProgramSpan& at = side.Spans.front();
      double cross = 0, a = 0, b = 0;
      for (size_t i = at.DataStart * 2; i < at.DataEnd * 2 && i < back.size(); ++i) {
        cross += back[i] * side.Samples[i];
        a += back[i] * back[i];
        b += side.Samples[i] * side.Samples[i];
      }
      // The sum of products over the root of both energies is 1 for equal shapes whatever their
      // loudness, so a lossy codec may change the level but not the pulses.
      EXPECT_GT(cross / std::sqrt(a * b), 0.9);
    }
  }
}

TEST_F(ImpairFileTest, RawIsTheDecodersOwnFormatAndWrittenAsRendered) {
  const SidePlan plan = Plan(Faults{.Level = 0.9}, 2, 22050);
  // This overload renders the plan while writing and returns the spans; the file must still hold
  // the same bytes as the side rendered in memory.
  const std::vector<ProgramSpan> spans = WriteSide(plan, "S.RAW", FileFormat::RawU8);
  const Side side = RenderSide(plan);
  EXPECT_EQ(spans.size(), 2u);
  EXPECT_EQ(ReadBytes("S.RAW"), AsRaw(side, 0, side.Frames()));
  const ReferenceRun run = ReferenceDecode(ReadBytes("S.RAW"));
  EXPECT_EQ(run.Status, 0);
  // The file holds two programs, and decoding it from the start gives the first one.
  EXPECT_EQ(run.Image, plan.Programs[0].Image);
}

TEST_F(ImpairFileTest, FilesThatCannotBeWrittenSayWhich) {
  const Side side = RenderSide(Plan(Faults{}, 1, 44100));
  // The raw format is refused at 44100 Hz; the check at the end shows that the refusal comes
  // before a file is created.
  EXPECT_THROW(WriteSide(side, "S.RAW", FileFormat::RawU8), std::invalid_argument);
  try {
    WriteSide(side, "no-such-folder/S.WAV", FileFormat::Wav16);
    FAIL() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("no-such-folder/S.WAV"), std::string::npos);
  }
  EXPECT_FALSE(std::filesystem::exists("S.RAW"));
}

// The corpus: every class draws, its cases differ, and a class holds what
// its name says.
TEST(ImpairCorpusTest, ClassesDrawWhatTheirNamesSay) {
  const std::vector<Program> pool = ThreePrograms();
  for (const std::string& name : CaseClasses()) {
    SCOPED_TRACE(name);
    // The class, the case's index and the draw's number decide the seed: changing either number
    // changes it, and repeating all of them gives it again.
    const Case first = DrawCase(name, 0, 1, pool);
    const Case second = DrawCase(name, 1, 1, pool);
    const Case otherDraw = DrawCase(name, 0, 2, pool);
    EXPECT_NE(first.Plan.Seed, second.Plan.Seed);
    EXPECT_NE(first.Plan.Seed, otherDraw.Plan.Seed);
    EXPECT_EQ(DrawCase(name, 0, 1, pool).Plan.Seed, first.Plan.Seed);
    // rfind with position 0 can match only at the start, so this asks whether the name begins with
    // "three-".
    const size_t programs = name == "no-program" ? 0 : name.rfind("three-", 0) == 0 ? 3 : 1;
    EXPECT_EQ(first.Plan.Programs.size(), programs);
    // Raw samples carry no header to tell rate or channels, so such a case must keep to the one
    // layout the decoder expects.
    if (first.Format == FileFormat::RawU8) {
      EXPECT_EQ(first.Plan.SampleRate, 22050u);
      EXPECT_EQ(first.Plan.Impairments.Channels, 1u);
    }
  }
  EXPECT_THROW(DrawCase("no-such-class", 0, 1, pool), std::invalid_argument);
  // The values are drawn within ranges, so ten cases of each class are tried rather than one.
  for (unsigned i = 0; i < 10; ++i) {
    const Faults bad = DrawCase("bad", i, 1, pool).Plan.Impairments;
    EXPECT_GE(bad.HissDb, -12);
    EXPECT_GE(bad.DeepDropouts, 1u);
    EXPECT_TRUE(DrawCase("polarity", i, 1, pool).Plan.Impairments.Inverted);
    EXPECT_GE(std::abs(DrawCase("azimuth", i, 1, pool).Plan.Impairments.AzimuthUs), 40);
    // "worse": every fault of it at once, on two channels.
    const Case worse = DrawCase("worse", i, 1, pool);
    const Faults& w = worse.Plan.Impairments;
    EXPECT_EQ(w.Channels, 2u);
    EXPECT_TRUE(w.LowPassHz >= 2800 && w.LowPassHz <= 4000 && w.LowPassSections == 2 && w.LowPassQ >= 2.5);
    EXPECT_TRUE(w.WowPercent >= 1.5 && w.FlutterPercent >= 0.5 && w.Saturation > 0 && w.MediumDropoutsPerMinute >= 10);
    // The azimuth may lag either way, hence its size, and one of the two channels is at half
    // level, whichever it is.
    EXPECT_TRUE(std::abs(w.AzimuthUs) >= 60 && std::min(w.LeftGain, w.RightGain) == 0.5);
    EXPECT_EQ(DrawCase("mp3-v9", i, 1, pool).RoundTrip, "mp3-v9");
    EXPECT_EQ(DrawCase("mp3-v9", i, 1, pool).Format, FileFormat::Wav16);
  }
  // The later single faults, each on a clean capture.
  const std::vector<std::pair<std::string, std::function<bool(const Faults&)>>> singles = {
      {"print-through", [](const Faults& f) { return f.PrintThroughDb >= -50 && f.PrintThroughDb <= -40; }},
      {"glitch", [](const Faults& f) { return f.Glitches >= 1; }},
      {"band-edge", [](const Faults& f) { return f.LowPassSections == 2 && f.LowPassHz <= 4000; }},
      {"saturation", [](const Faults& f) { return f.Saturation > 0; }},
      {"medium-dropout", [](const Faults& f) { return f.MediumDropoutsPerMinute >= 10; }},
  };
  for (const auto& [name, holds] : singles) {
    const Faults f = DrawCase(name, 3, 1, pool).Plan.Impairments;
    EXPECT_TRUE(holds(f)) << name;
    // The default for a clean capture: hiss this low leaves the named fault as the one that
    // matters.
    EXPECT_LT(f.HissDb, -37) << name;
  }
}

}  // namespace
