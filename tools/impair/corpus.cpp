/*
 * Draws the cases of a corpus of simulated tape captures: file format, sample rate, faults, and
 * the programs and other sounds on the side. One generator per case is passed by reference through
 * the helpers, so the order of calls is part of the result, and an added or moved draw changes
 * those after it. DrawCase picks format and rate first, then lets a recipe fill in the faults,
 * then orders the programs. The end of the code builds two ZX81 program images whose bytes are the
 * same on each call.
 */
#include "corpus.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <random>
#include <stdexcept>

#include "random.h"
#include "zx81/zx81.h"

namespace tape_impair {

namespace {

// A name added here also needs a branch in DrawCase or SingleFault; without one, drawing it
// throws.
const std::vector<std::string> Classes = {
    "clean",    "good",        "worn",          "bad",       "ac-coupling", "head-loss",
    "hiss",     "hum",         "speed",         "wow-flutter", "level-drift", "dropout",
    "deep-dropout", "dc-offset", "polarity",    "azimuth",   "imbalance",   "clipping",
    "clunk",    "buzz",        "three-good",    "three-worn", "no-program", "print-through",
    "glitch",   "band-edge",   "saturation",    "medium-dropout", "worse", "mp3-32",
    "mp3-v9",   "vorbis-q0"};

// Classes whose side is put through a lossy encoder and back by whoever
// measures it: the simulator writes the capture before it.
bool IsRoundTrip(const std::string& name) { return name == "mp3-32" || name == "mp3-v9" || name == "vorbis-q0"; }

// This is 64-bit FNV-1a. Its result is fixed, unlike that of std::hash, which may differ between
// libraries; a different hash would give every class other cases.
uint64_t NameHash(const std::string& name) {
  uint64_t hash = 0xCBF29CE484222325ULL;
  for (char c : name) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001B3ULL;
  return hash;
}

FileFormat DrawFormat(Random& random) {
  struct Weighted {
    FileFormat Format;
    double Weight;
  };
  // The weights add up to 100, so they read as percentages. A pick of 35 passes Wav16, leaving 5,
  // which is below 10 and gives Wav24.
  constexpr Weighted Table[] = {
      {FileFormat::Wav16, 30}, {FileFormat::Wav24, 10}, {FileFormat::Wav32, 8}, {FileFormat::WavFloat, 10},
      {FileFormat::WavExtensible, 10}, {FileFormat::Flac, 12}, {FileFormat::Aiff, 8}, {FileFormat::Ogg, 6},
      {FileFormat::RawU8, 6}};
  double total = 0;
  for (const Weighted& w : Table) total += w.Weight;
  double pick = random.Uniform(0, total);
  for (const Weighted& w : Table) {
    if (pick < w.Weight) return w.Format;
    pick -= w.Weight;
  }
  // Reached only if rounding leaves the pick at or above the last weight.
  return FileFormat::Wav16;
}

// A pristine tape in a well-aligned deck into a good sound card: the
// ground every single-fault class adds its one fault to.
Faults Clean(Random& r, unsigned channels) {
  Faults f;
  f.HighPassHz = r.Uniform(20, 40);
  f.LowPassHz = r.Uniform(9000, 12000);
  f.HissDb = r.Uniform(-45, -38);
  f.Speed = 1 + r.Uniform(-0.005, 0.005);
  f.WowPercent = r.Uniform(0.02, 0.08);
  f.WowHz = r.Uniform(0.4, 1.5);
  f.FlutterPercent = r.Uniform(0.01, 0.04);
  f.FlutterHz = r.Uniform(5, 15);
  f.Level = r.Uniform(0.3, 0.9);
  f.Channels = channels;
  // Stereo takes one draw more than mono, so the two follow different sequences from here on.
  if (channels == 2) f.AzimuthUs = r.Uniform(-15, 15);
  return f;
}

// Overwrites the small azimuth from Clean with one of at least minAzimuth either way: 40 and 150
// give 40 to 150 or -150 to -40.
void Stereo(Faults& f, Random& r, double minAzimuth, double maxAzimuth) {
  f.Channels = 2;
  f.AzimuthUs = r.Uniform(minAzimuth, maxAzimuth) * r.Sign();
}

// One channel weaker than the other (or dead).
void Imbalance(Faults& f, Random& r, double low, double high, double deadChance) {
  // A gain of 0 makes the channel dead. The other channel keeps the gain it had.
  const double weak = r.Chance(deadChance) ? 0 : r.Uniform(low, high);
  (r.Chance(0.5) ? f.LeftGain : f.RightGain) = weak;
}

void Hum(Faults& f, Random& r, double low, double high) {
  f.HumDb = r.Uniform(low, high);
  f.HumHz = r.Chance(0.8) ? 50 : 60;
  f.HumHarmonics = r.LogUniform(0.1, 1.5);
}

void Wow(Faults& f, Random& r, double wowLow, double wowHigh, double flutterLow, double flutterHigh) {
  f.WowPercent = r.Uniform(wowLow, wowHigh);
  f.WowHz = r.Uniform(0.4, 2);
  f.FlutterPercent = r.Uniform(flutterLow, flutterHigh);
  f.FlutterHz = r.Uniform(4, 15);
}

// Every value Clean draws is replaced below and only the channel count survives, yet those draws
// still belong to the sequence: dropping the call would change each case built on this recipe.
Faults Good(Random& r, unsigned channels) {
  Faults f = Clean(r, channels);
  f.HighPassHz = r.LogUniform(30, 120);
  f.HighPassQ = r.Uniform(0.6, 1.0);
  f.LowPassHz = r.Uniform(4500, 8000);
  f.LowPassQ = r.Uniform(0.6, 0.9);
  f.HissDb = r.Uniform(-32, -24);
  if (r.Chance(0.5)) Hum(f, r, -40, -26);
  f.Speed = 1 + r.Uniform(-0.03, 0.03);
  Wow(f, r, 0.1, 0.4, 0.05, 0.2);
  f.DriftDb = r.Uniform(0, 2);
  f.ShallowDropouts = r.Between(0, 1);
  f.DcOffset = r.Uniform(-0.02, 0.02);
  f.Inverted = r.Chance(0.5);
  if (channels == 2) {
    Stereo(f, r, 0, 60);
    Imbalance(f, r, 0.7, 1, 0);
  }
  f.Level = r.Uniform(0.2, 0.8);
  f.Clunks = r.Chance(0.3);
  if (r.Chance(0.3)) f.BuzzSeconds = r.Uniform(1, 4);
  return f;
}

// One step harsher than Good: the band is narrower, the hiss starts where Good's ends, and there
// is at least one shallow dropout.
Faults Worn(Random& r, unsigned channels) {
  Faults f = Clean(r, channels);
  f.HighPassHz = r.LogUniform(60, 250);
  f.HighPassQ = r.Uniform(0.7, 1.4);
  f.LowPassHz = r.Uniform(2500, 4500);
  f.LowPassQ = r.Uniform(0.7, 1.2);
  f.HissDb = r.Uniform(-24, -16);
  if (r.Chance(0.6)) Hum(f, r, -30, -15);
  // The size and the sign are drawn apart, so the speed is at least 1 % off: 0.94 to 0.99 or 1.01
  // to 1.06. Good can land on the right speed.
  f.Speed = 1 + r.Uniform(0.01, 0.06) * r.Sign();
  Wow(f, r, 0.3, 1.2, 0.1, 0.4);
  f.DriftDb = r.Uniform(2, 5);
  f.Fades = r.Between(0, 1);
  f.FadeDb = r.Uniform(-10, -4);
  f.ShallowDropouts = r.Between(1, 4);
  f.DcOffset = r.Uniform(-0.05, 0.05);
  f.Inverted = r.Chance(0.5);
  if (channels == 2) {
    Stereo(f, r, 20, 150);
    Imbalance(f, r, 0.4, 1, 0);
  }
  // About one capture in seven gets a level above 1, the fault that the clipping class makes on
  // its own.
  f.Level = r.Chance(0.15) ? r.Uniform(1.2, 2) : r.Uniform(0.15, 0.9);
  f.Clunks = r.Chance(0.5);
  if (r.Chance(0.4)) f.BuzzSeconds = r.Uniform(1, 5);
  return f;
}

Faults Bad(Random& r, unsigned channels) {
  Faults f = Clean(r, channels);
  f.HighPassHz = r.LogUniform(80, 400);
  f.HighPassQ = r.Uniform(0.8, 1.8);
  f.LowPassHz = r.Uniform(2000, 3500);
  f.LowPassQ = r.Uniform(0.7, 1.3);
  // Bad's hiss starts above Worn's loudest, -16, so the two recipes do not overlap here.
  f.HissDb = r.Uniform(-12, -5);
  if (r.Chance(0.7)) Hum(f, r, -20, -8);
  f.Speed = 1 + r.Uniform(0.02, 0.08) * r.Sign();
  Wow(f, r, 0.5, 2, 0.2, 0.6);
  f.DriftDb = r.Uniform(3, 8);
  f.Fades = r.Between(1, 2);
  f.FadeDb = r.Uniform(-12, -6);
  f.ShallowDropouts = r.Between(2, 6);
  f.DeepDropouts = r.Between(1, 3);
  if (r.Chance(0.5)) f.DcOffset = r.Uniform(-0.1, 0.1);
  f.Inverted = r.Chance(0.5);
  if (channels == 2) {
    Stereo(f, r, 40, 150);
    // Unlike in Good and Worn, a channel can be dead here, one time in five.
    Imbalance(f, r, 0.2, 1, 0.2);
  }
  f.Level = r.Chance(0.25) ? r.Uniform(1.2, 3) : r.Uniform(0.1, 0.9);
  f.Clunks = r.Chance(0.6);
  if (r.Chance(0.5)) f.BuzzSeconds = r.Uniform(1, 5);
  return f;
}

// A bad tape in a poor deck, all of it at once: a narrow band with a
// resonant edge, AC coupling that rings, deep wow and flutter, the level
// wandering, the tape saturated, a head out of line with one channel at half
// level, hiss not far under the pulses and medium dropouts every few seconds.
Faults Worse(Random& r) {
  // Two channels whatever DrawCase chose, which is why DrawCase keeps this class out of the raw
  // format.
  Faults f = Clean(r, 2);
  f.HighPassHz = r.LogUniform(100, 250);
  f.HighPassQ = r.Uniform(0.8, 1.4);
  f.LowPassHz = r.Uniform(2800, 4000);
  f.LowPassQ = r.Uniform(2.5, 4);
  f.LowPassSections = 2;
  f.HissDb = r.Uniform(-22, -16);
  Wow(f, r, 1.5, 3, 0.5, 1);
  f.DriftDb = r.Uniform(5, 8);
  f.Saturation = r.Uniform(1.5, 2.5);
  Stereo(f, r, 60, 150);
  (r.Chance(0.5) ? f.LeftGain : f.RightGain) = 0.5;
  f.MediumDropoutsPerMinute = r.Uniform(10, 25);
  f.Inverted = r.Chance(0.5);
  f.Level = r.Uniform(0.2, 0.8);
  return f;
}

// The class's one fault, added to a clean capture.
void SingleFault(const std::string& name, Faults& f, Random& r) {
  // The faults come in as Clean drew them, and a branch overwrites just the fields of its own
  // fault, so whatever else a measurement shows is due to the clean ground.
  if (name == "ac-coupling") {
    f.HighPassHz = r.LogUniform(60, 400);
    f.HighPassQ = r.Uniform(0.6, 1.6);
  } else if (name == "head-loss") {
    f.LowPassHz = r.LogUniform(2000, 4500);
    f.LowPassQ = r.Uniform(0.6, 1.3);
  } else if (name == "hiss") {
    f.HissDb = r.Uniform(-20, -12);
  } else if (name == "hum") {
    Hum(f, r, -14, -3);
  } else if (name == "speed") {
    f.Speed = 1 + r.Uniform(0.02, 0.08) * r.Sign();
  } else if (name == "wow-flutter") {
    Wow(f, r, 0.4, 2, 0.1, 0.6);
  } else if (name == "level-drift") {
    f.DriftDb = r.Uniform(3, 8);
    f.Fades = r.Between(1, 2);
    f.FadeDb = r.Uniform(-14, -6);
  } else if (name == "dropout") {
    f.ShallowDropouts = r.Between(2, 6);
  } else if (name == "deep-dropout") {
    f.DeepDropouts = r.Between(1, 2);
  } else if (name == "dc-offset") {
    f.DcOffset = r.Uniform(0.05, 0.4) * r.Sign();
  } else if (name == "polarity") {
    f.Inverted = true;
  } else if (name == "azimuth") {
    Stereo(f, r, 40, 150);
  } else if (name == "imbalance") {
    // Needed even though this is a stereo class: when DrawCase swaps a raw format for a WAV, Clean
    // has still been called with one channel.
    f.Channels = 2;
    Imbalance(f, r, 0.05, 0.4, 0.3);
  } else if (name == "clipping") {
    f.Level = r.Uniform(1.5, 5);
  } else if (name == "clunk") {
    f.Clunks = true;
  } else if (name == "buzz") {
    f.BuzzSeconds = r.Uniform(1, 5);
    f.BuzzHz = r.Chance(0.8) ? 50 : 60;
  } else if (name == "print-through") {
    f.PrintThroughDb = r.Uniform(-50, -40);
  } else if (name == "glitch") {
    f.Glitches = r.Between(1, 3);
  } else if (name == "band-edge") {
    // Two sections, the second resonant: a peak of 3-7 dB just under the corner.
    f.LowPassHz = r.Uniform(2800, 4000);
    f.LowPassQ = r.Uniform(2.5, 4);
    f.LowPassSections = 2;
  } else if (name == "saturation") {
    f.Saturation = r.Uniform(1.5, 3);
  } else if (name == "medium-dropout") {
    f.MediumDropoutsPerMinute = r.Uniform(10, 25);
  } else {
    // Throwing keeps a class that has no branch from being drawn as a clean capture under its own
    // name.
    throw std::invalid_argument("no such class: " + name);
  }
}

Stretch DrawStretch(Random& r, bool allowNone) {
  constexpr Stretch Kinds[] = {Stretch::Noise, Stretch::Click, Stretch::Speech, Stretch::Music, Stretch::Tone};
  // With None allowed it comes up 30 % of the time, and the five kinds share the rest at 14 %
  // each. Otherwise the test stops at allowNone and takes no draw.
  if (allowNone && r.Chance(0.3)) return Stretch::None;
  // The 4 is the last index of Kinds and must follow its size.
  return Kinds[r.Between(0, 4)];
}

// Stores a little-endian word. Bits above the sixteenth are dropped, and both bytes must already
// exist in the image.
void Put(std::vector<uint8_t>& image, size_t offset, size_t value) {
  image[offset] = static_cast<uint8_t>(value & 0xFF);
  image[offset + 1] = static_cast<uint8_t>(value >> 8);
}

}  // namespace

const std::vector<std::string>& CaseClasses() { return Classes; }

bool IsCaseClass(const std::string& name) { return std::find(Classes.begin(), Classes.end(), name) != Classes.end(); }

// The same class, index, draw and pool give the same case again. The pool may be empty only for
// no-program; for any other class that throws.
Case DrawCase(const std::string& className, unsigned index, unsigned draw, const std::vector<Program>& pool) {
  if (!IsCaseClass(className)) throw std::invalid_argument("no such class: " + className);
  Case c;
  c.Class = className;
  c.Index = index;
  // The class enters the seed through its name and not its place in Classes, so reordering or
  // extending the list leaves the other classes' cases as they were.
  Random r(SubSeed(0x5A81'0000ULL + draw, NameHash(className) + index));
  // Taken before any other draw, so a change to the recipes below leaves the plan's seed alone.
  c.Plan.Seed = r.Next();

  c.Format = DrawFormat(r);
  const bool raw = c.Format == FileFormat::RawU8;
  // Sound cards record at 44.1 or 48 kHz, now and then at 96 or 22.05 kHz.
  const double rate = r.Unit();
  // Outside the raw format, which is fixed at 22050, the shares are 55 % at 44100, 35 % at 48000
  // and 5 % each at 96000 and 22050. A draw of 0.92 gives 96000.
  c.Plan.SampleRate = raw ? 22050 : rate < 0.55 ? 44100 : rate < 0.9 ? 48000 : rate < 0.95 ? 96000 : 22050;
  const bool stereoSingle = className == "azimuth" || className == "imbalance" || className == "worse";
  const unsigned channels = raw ? 1 : stereoSingle ? 2 : r.Chance(0.6) ? 2 : 1;
  // A raw file holds one channel and could not carry a fault between two, so it becomes a WAV. The
  // channel count chosen above stays 1; the class's own recipe sets it to 2.
  if (raw && stereoSingle) {
    c.Format = FileFormat::Wav16;
    c.Plan.SampleRate = 44100;
  }

  unsigned programs = 1;
  if (className == "good" || className == "three-good") {
    c.Plan.Impairments = Good(r, channels);
  } else if (className == "worn" || className == "three-worn") {
    c.Plan.Impairments = Worn(r, channels);
  } else if (className == "bad") {
    c.Plan.Impairments = Bad(r, channels);
  } else if (className == "worse") {
    c.Plan.Impairments = Worse(r);
  } else if (IsRoundTrip(className)) {
    // A good capture kept in a lossy format: a 16-bit WAV before the encoder.
    c.Plan.Impairments = Good(r, channels);
    c.RoundTrip = className;
    // Must come before the format is overwritten, since it asks whether the draw was raw, whose
    // rate of 22050 is replaced too.
    if (c.Format == FileFormat::RawU8) c.Plan.SampleRate = 44100;
    c.Format = FileFormat::Wav16;
  } else if (className == "no-program") {
    c.Plan.Impairments = Good(r, channels);
    programs = 0;
  } else {
    c.Plan.Impairments = Clean(r, channels);
    if (className != "clean") SingleFault(className, c.Plan.Impairments, r);
  }
  // True for names that begin with the prefix. These classes share the recipes of good and worn
  // and differ in the number of programs.
  if (className.rfind("three-", 0) == 0) programs = 3;
  if (c.Format == FileFormat::RawU8 && c.Plan.Impairments.Channels == 2) c.Plan.Impairments.Channels = 1;

  c.Plan.LeaderSeconds = r.Uniform(4.5, 5.5);
  c.Plan.GapSeconds = r.Uniform(1, 4);
  // Also guards the remainder by order.size() below, which would divide by zero for an empty pool.
  if (programs > 0 && pool.empty()) throw std::invalid_argument("no programs to draw from");
  std::vector<size_t> order(pool.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // A Fisher-Yates shuffle written out on r.Next(): std::shuffle leaves its use of the generator
  // to the library, so its order could differ between builds.
  for (size_t i = order.size(); i > 1; --i) std::swap(order[i - 1], order[r.Next() % i]);
  // The remainder matters when the pool is smaller than the side: with two programs, a side of
  // three holds the first of the order again at its end. With three or more, no pool entry
  // repeats.
  for (unsigned p = 0; p < programs; ++p) c.Plan.Programs.push_back(pool[order[p % order.size()]]);
  if (programs == 3) {
    for (unsigned k = 0; k < 4; ++k) c.Plan.Stretches.push_back(DrawStretch(r, true));
  } else if (programs == 0) {
    const unsigned count = r.Between(2, 4);
    // None is not allowed here, so a side without programs still has two to four sounds on it.
    for (unsigned k = 0; k < count; ++k) c.Plan.Stretches.push_back(DrawStretch(r, false));
  }
  return c;
}

Case DrawLongSide(double minutes, unsigned draw, const std::vector<Program>& pool) {
  if (pool.empty()) throw std::invalid_argument("no programs to draw from");
  // The length asked for is not part of the seed: sides of different lengths from one draw share
  // their seed and faults and differ only in how many programs they hold.
  Random r(SubSeed(0x10C6'0000ULL + draw, 7));
  Case c;
  c.Class = "long";
  c.Plan.Seed = r.Next();
  c.Plan.SampleRate = 44100;
  c.Plan.Impairments = Good(r, 2);
  c.Format = FileFormat::Wav16;
  c.Plan.GapSeconds = 2;
  // Programs until the side is as long as asked: each takes its bits, its
  // leader, its gap and what lies around its save.
  double seconds = 1.5;
  // Programs come in pool order, starting over at its end. The loop ends because each one adds at
  // least its gap and the fixed 2.5 seconds.
  for (size_t k = 0; seconds < minutes * 60; ++k) {
    const Program& program = pool[k % pool.size()];
    double bits = 0;
    for (uint8_t byte : program.Image) {
      const int ones = std::popcount(byte);
      // A one takes 4 ms and a zero 2.5 ms, so a byte with four ones lasts 4 * 4 + 4 * 2.5 = 26
      // ms.
      bits += ones * 4.0e-3 + (8 - ones) * 2.5e-3;
    }
    const double length = bits + c.Plan.LeaderSeconds + c.Plan.GapSeconds + 2.5;
    // A side may run up to 30 seconds over: for 10 minutes a program ending at 625 seconds is
    // taken and one ending at 635 ends the side. The first program is taken whatever its length,
    // so that the side is not left empty.
    if (seconds + length > minutes * 60 + 30 && !c.Plan.Programs.empty()) break;
    c.Plan.Programs.push_back(program);
    seconds += length;
  }
  return c;
}

// Gives one line of name=value words, with numbers to six significant digits. Values equal to
// their defaults are left out, so the line shows what sets this side apart.
std::string Describe(const SidePlan& plan) {
  const Faults& f = plan.Impairments;
  const Faults none;
  std::string out;
  char word[64];
  // A field is skipped when it equals `unset`. That is usually the default from `none`; where a
  // word should appear regardless, the caller passes a value that the field is not expected to
  // hold, such as -1 for the level.
  auto add = [&](const char* name, double value, double unset) {
    if (value == unset) return;
    std::snprintf(word, sizeof word, "%s%s=%.6g", out.empty() ? "" : " ", name, value);
    out += word;
  };
  add("rate", plan.SampleRate, 0);
  add("channels", f.Channels, 0);
  add("highpass", f.HighPassHz, none.HighPassHz);
  // The Q means nothing without its filter, so with no corner frequency the default is passed in
  // and the word drops out.
  add("highpass-q", f.HighPassHz > 0 ? f.HighPassQ : none.HighPassQ, none.HighPassQ);
  add("lowpass", f.LowPassHz, none.LowPassHz);
  add("lowpass-q", f.LowPassHz > 0 ? f.LowPassQ : none.LowPassQ, none.LowPassQ);
  add("lowpass-sections", f.LowPassSections, none.LowPassSections);
  add("hiss-db", f.HissDb, none.HissDb);
  add("hum-db", f.HumDb, none.HumDb);
  // The comma puts both calls under the one condition, so the hum's details appear only when there
  // is hum.
  if (f.HumDb != none.HumDb) add("hum-hz", f.HumHz, 0), add("hum-harmonics", f.HumHarmonics, -1);
  add("speed", f.Speed, none.Speed);
  add("wow", f.WowPercent, none.WowPercent);
  add("flutter", f.FlutterPercent, none.FlutterPercent);
  add("drift-db", f.DriftDb, none.DriftDb);
  add("fades", f.Fades, none.Fades);
  if (f.Fades > 0) add("fade-db", f.FadeDb, 1);
  add("dropouts", f.ShallowDropouts, none.ShallowDropouts);
  add("deep-dropouts", f.DeepDropouts, none.DeepDropouts);
  add("medium-dropouts-min", f.MediumDropoutsPerMinute, none.MediumDropoutsPerMinute);
  add("deck-dropouts", f.DeckDropoutShare, none.DeckDropoutShare);
  add("saturation", f.Saturation, none.Saturation);
  add("print-through-db", f.PrintThroughDb, none.PrintThroughDb);
  add("glitches", f.Glitches, none.Glitches);
  add("saves", plan.Saves, 1);
  add("capture", plan.Capture, 0);
  add("clunks", f.Clunks, 0);
  add("buzz-s", f.BuzzSeconds, none.BuzzSeconds);
  add("level", f.Level, -1);
  add("dc", f.DcOffset, none.DcOffset);
  add("inverted", f.Inverted, 0);
  add("azimuth-us", f.AzimuthUs, none.AzimuthUs);
  add("left-gain", f.LeftGain, none.LeftGain);
  add("right-gain", f.RightGain, none.RightGain);
  add("right-tone-hz", f.RightToneHz, none.RightToneHz);
  if (f.RightToneHz > 0) add("right-tone-db", f.RightToneDb, 1);
  add("stretches", static_cast<double>(std::count_if(plan.Stretches.begin(), plan.Stretches.end(),
                                                      [](Stretch s) { return s != Stretch::None; })),
      0);
  return out;
}

namespace {

// A program as a ZX81 saves it: line 0 a REM holding `remBody`, line 10
// PRINT "`title`", the display file full (24 rows of spaces, every third one
// of solid blocks) or collapsed (24 NEWLINEs, as a 1K machine keeps it), no
// variables, and the system variables as LOAD leaves them.
std::vector<uint8_t> RemProgram(const std::vector<uint8_t>& remBody, const std::vector<uint8_t>& title, bool fullDisplay) {
  using namespace zx81;
  // Built from front to back: the variables are zeros at first, because the addresses they hold
  // are known only once the parts behind them have been appended.
  std::vector<uint8_t> image(ProgramOffset, 0);  // the system variables
  auto line = [&image](unsigned number, const std::vector<uint8_t>& text) {
    image.push_back(static_cast<uint8_t>(number >> 8));
    image.push_back(static_cast<uint8_t>(number & 0xFF));
    image.push_back(static_cast<uint8_t>(text.size() & 0xFF));
    image.push_back(static_cast<uint8_t>(text.size() >> 8));
    image.insert(image.end(), text.begin(), text.end());
  };
  std::vector<uint8_t> rem = {Rem};
  rem.insert(rem.end(), remBody.begin(), remBody.end());
  rem.push_back(Newline);
  line(0, rem);
  std::vector<uint8_t> print = {0xF5, Quote};  // PRINT "..."
  print.insert(print.end(), title.begin(), title.end());
  print.insert(print.end(), {Quote, Newline});
  line(10, print);
  const size_t dFile = image.size();
  // The display file opens with a Newline of its own, before the one that ends each row.
  image.push_back(Newline);
  for (unsigned row = 0; row < ScreenLines; ++row) {
    if (fullDisplay) image.insert(image.end(), ScreenColumns, row % 3 == 1 ? InverseBit | Space : Space);
    image.push_back(Newline);
  }
  const size_t vars = image.size();
  image.push_back(VariablesEndMarker);
  // The address just past the image, so E_LINE minus ImageStart is the image's length. The end
  // marker must be in place before this is taken.
  const size_t eLine = ImageStart + image.size();
  const auto put = [&image](const SystemVariable& variable, size_t value) { Put(image, variable.Offset(), value); };
  put(D_FILE, ImageStart + dFile);
  put(DF_CC, ImageStart + dFile + 1);
  put(VARS, ImageStart + vars);
  put(E_LINE, eLine);
  put(CH_ADD, eLine - 1);
  put(STKBOT, eLine + 1);
  put(STKEND, eLine + 1);
  put(MEM, MEMBOT.Address);  // the calculator's memory
  image[DF_SZ.Offset()] = 2;
  put(LAST_K, 0xFFFF);
  image[MARGIN.Offset()] = 55;
  put(NXTLIN, ImageStart + dFile);  // nothing runs after LOAD
  put(FRAMES, 0xFFFF);
  image[PR_CC.Offset()] = 0xBC;
  put(S_POSN, 0x1821);
  image[CDFLAG.Offset()] = 0x40;
  image[PRBUFF.Offset() + PRBUFF.Size - 1] = Newline;
  return image;
}

// The bytes a REM and a PRINT line take besides their bodies, and a
// display file (the full one is 24 rows of 32 characters more).
constexpr size_t LinesBytes = 2 * 4 + 2 + 4;
// One opening Newline and one per row make 25 bytes; the full display adds 24 * 32 = 768, giving
// 793. These sizes must match what RemProgram appends, or MachineCodeProgram misses the length it
// was asked for.
constexpr size_t CollapsedDisplayBytes = 1 + zx81::ScreenLines;
constexpr size_t FullDisplayBytes = CollapsedDisplayBytes + zx81::ScreenLines * zx81::ScreenColumns;

}  // namespace

std::vector<uint8_t> RunsProgram() {
  // Runs of one byte, each pattern after each.
  std::vector<uint8_t> body;
  constexpr uint8_t Patterns[] = {0x00, 0xFF, 0x55, 0xAA};
  constexpr size_t Lengths[] = {16, 160, 48, 96};
  size_t k = 0;
  // Each pattern is written at full length and followed by a run half as long, so the body takes 4
  // * 1.5 * (16 + 160 + 48 + 96) = 1920 bytes. That is past 1K, hence the full display below.
  for (size_t length : Lengths) {
    for (uint8_t a : Patterns) {
      const uint8_t b = Patterns[(k++ * 3 + 1) % 4];
      body.insert(body.end(), length, a);
      if (b != a) body.insert(body.end(), length / 2, b);
    }
  }
  return RemProgram(body, {0x37, 0x3A, 0x33, 0x38}, true);  // "RUNS"
}

namespace {
const std::vector<uint8_t> CodeTitle = {0x32, 0x28};  // "MC"
// Besides the REM's body: the system variables, the lines, a display file
// and the variables' end marker.
size_t AroundCode(bool fullDisplay) {
  // Besides ProgramOffset this comes to 14 + 2 + 25 + 1 = 42 bytes with a collapsed display and 14
  // + 2 + 793 + 1 = 810 with a full one.
  return zx81::ProgramOffset + LinesBytes + CodeTitle.size() + (fullDisplay ? FullDisplayBytes : CollapsedDisplayBytes) + 1;
}
}  // namespace

// The length at which the REM's body is empty and the display collapsed.
size_t ShortestMachineCodeProgram() { return AroundCode(false); }

std::vector<uint8_t> MachineCodeProgram(size_t length) {
  // Without this check the unsigned subtraction below would wrap and ask for an enormous body.
  if (length < ShortestMachineCodeProgram()) throw std::invalid_argument("a program that short has no room for its REM");
  // (A program that fills 1K needs a 16K pack, where the display is full.)
  const bool full = length >= 1024;
  // The body takes up whatever the rest leaves, so the finished image has exactly the length asked
  // for.
  std::vector<uint8_t> code(length - AroundCode(full));
  // The seed is fixed and the standard defines this engine's output, so a given length yields the
  // same image everywhere. The cast keeps the low eight bits of each number.
  std::mt19937 random(81);
  for (uint8_t& byte : code) byte = static_cast<uint8_t>(random());
  return RemProgram(code, CodeTitle, full);
}

}  // namespace tape_impair
