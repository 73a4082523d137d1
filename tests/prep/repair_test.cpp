// Doubtful bits set by the program's structure: two neighbouring bits a
// dropout left in the wrong order, or a bit too many or too few read in
// one, are put back where that makes the image sound, and nothing else is
// ever changed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <random>
#include <string>

#include "../list/image_builder.h"
#include "list/image_check.h"
#include "repair.h"
#include "zx81/zx81.h"

namespace {

using namespace listtest;

BuiltImage Sample() {
  Program program;
  program.Lines = {
      {10, Body({Keyword("PRINT"), Text("\"HI\"")})},
      {20, Body({Keyword("LET"), Text("A="), Number("25")})},
      {30, Body({Keyword("GOTO"), Number("10")})},
  };
  program.Expanded = true;
  program.Variables = {NumberVariable("A", 25), StringVariable('B', "X")};
  return Build(program);
}

// The first two neighbouring bits of a byte that differ, as positions in the image.
std::pair<uint32_t, uint32_t> SwappableBits(const Bytes& image, size_t offset) {
  for (unsigned k = 0; k < 7; ++k) {
    const unsigned byte = image[offset];
    const bool a = (byte >> (7 - k)) & 1u, b = (byte >> (6 - k)) & 1u;
    if (a != b) return {static_cast<uint32_t>(8 * offset + k), static_cast<uint32_t>(8 * offset + k + 1)};
  }
  ADD_FAILURE() << "no two bits differ at offset " << offset;
  return {0, 0};
}

void Swap(Bytes& image, std::pair<uint32_t, uint32_t> bits) {
  for (uint32_t bit : {bits.first, bits.second}) image[bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
}

TEST(Repair, PutsBackTwoBitsSwappedWhereTheStructureShowsIt) {
  const BuiltImage built = Sample();
  ASSERT_EQ(tolvane_list::CheckImage(built.Image).Outcome, tolvane_list::Verdict::Sound);
  struct Place {
    const char* What;
    size_t Offset;
  };
  const Place places[] = {
      {"VARS", 7},
      {"E_LINE", 11},
      {"a line's length", built.LineOffsets[1] + 2},
      {"a number's exponent", built.Markers[0] + 1},
      {"a NEWLINE", built.LineOffsets[1] - 1},
      {"the display file's first NEWLINE", built.DFile},
  };
  for (const Place& place : places) {
    SCOPED_TRACE(place.What);
    Bytes image = built.Image;
    const auto bits = SwappableBits(image, place.Offset);
    Swap(image, bits);
    ASSERT_EQ(tolvane_list::CheckImage(image).Outcome, tolvane_list::Verdict::Damaged);
    // The dropout is warned at either bit, among others doubtful elsewhere.
    for (uint32_t warned : {bits.first, bits.second}) {
      Bytes repaired = image;
      const StructureFix fix = SetDoubtfulBits(repaired, {3, warned, static_cast<uint32_t>(8 * built.Vars + 4)});
      EXPECT_EQ(fix.BitsSet, 2u);
      EXPECT_EQ(fix.Slips, 0u);
      EXPECT_EQ(repaired, built.Image);
    }
  }
  // Two bits just past a doubtful one, which looked clear themselves.
  Bytes image = built.Image;
  const auto bits = SwappableBits(image, built.DFile);
  Swap(image, bits);
  ASSERT_GE(bits.first, 2u);
  EXPECT_EQ(SetDoubtfulBits(image, {bits.first - 2}).BitsSet, 2u);
  EXPECT_EQ(image, built.Image);
  // A pair of which the timing told one bit alone, nothing else in doubt:
  // turned back, either bit given, and the turn is told apart from the rest.
  for (const size_t offset : {built.LineOffsets[1] + 2, built.DFile}) {
    const auto pair = SwappableBits(built.Image, offset);
    for (const uint32_t told : {pair.first, pair.second}) {
      SCOPED_TRACE(told);
      Bytes swapped = built.Image;
      Swap(swapped, pair);
      EXPECT_FALSE(SetDoubtfulBits(swapped, {}).Any());
      const std::vector<uint32_t> toldBits{told};
      const StructureFix fix = SetDoubtfulBits(swapped, {}, &toldBits);
      EXPECT_EQ(fix.ToldSet, 2u);
      EXPECT_EQ(fix.ToldAt, (std::vector<uint32_t>{pair.first, pair.second}));
      EXPECT_EQ(swapped, built.Image);
    }
  }
}

// A "10" read as "01" (or back) in a run of one byte, or a 1 of it or two
// read as 0s, where nothing the structure checks can tell: put back where
// the run shows it, two bytes the same each side at least; left where text
// merely resembles a run.
TEST(Repair, TurnsBackAPairThatBreaksARunOfAByte) {
  Program program;
  program.Lines = {
      {10, Body({Keyword("REM"), Text("AAAAAAAA")})},
      {20, Body({Keyword("REM"), Text("BBBBBBBB")})},
      {30, Body({Keyword("REM"), Text("XDEDX")})},
  };
  const BuiltImage built = Build(program);
  const size_t rem10 = built.LineOffsets[0] + 5, rem20 = built.LineOffsets[1] + 5, rem30 = built.LineOffsets[2] + 5;
  const struct {
    const char* What;
    uint32_t First;  // the pair's first bit
    bool Cut;        // its 1s read as 0s, not the pair turned
    bool Turned;
  } cases[] = {
      {"inside a byte of the run", static_cast<uint32_t>(8 * (rem10 + 3) + 2), false, true},
      {"across two bytes of the run", static_cast<uint32_t>(8 * (rem20 + 3) + 7), false, true},
      {"text like a run, one byte each side", static_cast<uint32_t>(8 * (rem30 + 2) + 6), false, false},
      {"two 1s of a byte of the run read as 0s", static_cast<uint32_t>(8 * (rem10 + 3) + 5), true, true},
      {"a 1 across two bytes of the run read as a 0", static_cast<uint32_t>(8 * (rem20 + 3) + 7), true, true},
      {"a 1 of text like a run read as a 0", static_cast<uint32_t>(8 * (rem30 + 2) + 6), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    Bytes read = built.Image;
    unsigned changed = 0;
    for (const uint32_t bit : {c.First, c.First + 1})
      if (c.Cut ? BitAt(built.Image, bit) == 1 : BitAt(built.Image, c.First) != BitAt(built.Image, c.First + 1)) {
        read[bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
        ++changed;
      }
    ASSERT_TRUE(changed == 2 || (c.Cut && changed == 1));
    ASSERT_EQ(tolvane_list::CheckImage(read).Outcome, tolvane_list::Verdict::Sound);
    // The bit in doubt, or told by its length, either one of the pair.
    for (const uint32_t bit : {c.First, c.First + 1})
      for (const bool doubtful : {true, false}) {
        Bytes image = read;
        const std::vector<uint32_t> told = doubtful ? std::vector<uint32_t>{} : std::vector<uint32_t>{bit};
        const StructureFix fix = SetDoubtfulBits(image, doubtful ? std::vector<uint32_t>{bit} : std::vector<uint32_t>{}, &told);
        EXPECT_EQ(fix.ToldSet, c.Turned ? changed : 0u);
        EXPECT_EQ(image, c.Turned ? built.Image : read);
      }
    // Only a last reading does so.
    Bytes image = read;
    EXPECT_FALSE(SetDoubtfulBits(image, {c.First}).Any());
  }
}

// The image as it would be read with `count` bits from `first` taken as
// `replacement`: what follows moves along, and the image keeps its length.
Bytes ReadAs(const Bytes& image, size_t first, size_t count, const std::vector<unsigned>& replacement) {
  std::vector<unsigned> bits;
  for (size_t at = 0; at < 8 * image.size(); ++at) bits.push_back((static_cast<unsigned>(image[at / 8]) >> (7 - at % 8)) & 1u);
  std::vector<unsigned> read(bits.begin(), bits.begin() + static_cast<long>(first));
  read.insert(read.end(), replacement.begin(), replacement.end());
  read.insert(read.end(), bits.begin() + static_cast<long>(first + count), bits.end());
  read.resize(bits.size(), 0);
  Bytes out(image.size(), 0);
  for (size_t at = 0; at < read.size(); ++at)
    if (read[at]) out[at / 8] |= static_cast<uint8_t>(0x80 >> (at % 8));
  return out;
}

TEST(Repair, PutsBackABitADropoutAddedOrSwallowed) {
  const BuiltImage built = Sample();
  const struct {
    const char* What;
    std::vector<unsigned> Bits, Read;
  } slips[] = {
      {"three 0s read as two 1s", {0, 0, 0}, {1, 1}},
      {"two 1s read as three 0s", {1, 1}, {0, 0, 0}},
      {"four 0s read as a 0 and two 1s", {0, 0, 0, 0}, {0, 1, 1}},
  };
  for (const auto& slip : slips) {
    SCOPED_TRACE(slip.What);
    // The first place in the second line that holds these bits.
    size_t first = 8 * built.LineOffsets[1];
    const auto matches = [&](size_t at) {
      for (size_t k = 0; k < slip.Bits.size(); ++k)
        if (((static_cast<unsigned>(built.Image[(at + k) / 8]) >> (7 - (at + k) % 8)) & 1u) != slip.Bits[k]) return false;
      return true;
    };
    while (!matches(first)) ++first;
    ASSERT_LT(first, 8 * built.DFile);
    Bytes image = ReadAs(built.Image, first, slip.Bits.size(), slip.Read);
    ASSERT_EQ(tolvane_list::CheckImage(image).Outcome, tolvane_list::Verdict::Damaged);
    const auto warned = static_cast<uint32_t>(first + 1);
    EXPECT_EQ(SetDoubtfulBits(image, {3, warned, static_cast<uint32_t>(8 * built.Vars + 4)}).Slips, 1u);
    EXPECT_EQ(image, built.Image);
  }
  // Three 0s read as two 1s in the system variables after E_LINE, which
  // nothing checks: the fault shows only in the program, far on. Put back
  // by the image's last reading alone, which looks back that far.
  const size_t first = 8 * 30 + 1;
  ASSERT_EQ(built.Image[30] & 0x70, 0);
  Bytes image = ReadAs(built.Image, first, 3, {1, 1});
  ASSERT_EQ(tolvane_list::CheckImage(image).Outcome, tolvane_list::Verdict::Damaged);
  const Bytes asRead = image;
  EXPECT_FALSE(SetDoubtfulBits(image, {first + 1}).Any());
  EXPECT_EQ(image, asRead);
  const std::vector<uint32_t> none;
  EXPECT_EQ(SetDoubtfulBits(image, {first + 1}, &none).Slips, 1u);
  EXPECT_EQ(image, built.Image);
}

// A 1 the capture cut short to a clear 0, nothing in doubt: on the last
// reading, the 0 before the first fault that alone makes the image sound is
// turned back, and told apart (a guess, never vouched for).
TEST(Repair, RaisesA1CutShortWhereTheStructureShowsIt) {
  const BuiltImage built = Sample();
  const struct {
    const char* What;
    size_t Offset;
  } places[] = {
      {"a number's marker", built.Markers[0]},
      {"a number's exponent", built.Markers[1] + 1},
      {"a line's length", built.LineOffsets[1] + 2},
      {"a NEWLINE", built.LineOffsets[2] - 1},
      {"the display file's first NEWLINE", built.DFile},
  };
  for (const auto& place : places) {
    SCOPED_TRACE(place.What);
    // Its last 1.
    uint32_t bit = 8 * static_cast<uint32_t>(place.Offset) + 7;
    while (BitAt(built.Image, bit) == 0) --bit;
    ASSERT_EQ(bit / 8, place.Offset);
    Bytes cut = built.Image;
    cut[bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
    ASSERT_EQ(tolvane_list::CheckImage(cut).Outcome, tolvane_list::Verdict::Damaged);
    Bytes image = cut;
    EXPECT_FALSE(SetDoubtfulBits(image, {}).Any());
    EXPECT_EQ(image, cut);
    const std::vector<uint32_t> none;
    const StructureFix fix = SetDoubtfulBits(image, {}, &none);
    EXPECT_EQ(fix.BitsSet, 1u);
    EXPECT_EQ(fix.ToldSet, 1u);
    EXPECT_EQ(fix.ToldAt, std::vector<uint32_t>{bit});
    EXPECT_EQ(image, built.Image);
  }
  // A program saved while it ran keeps NXTLIN where it had got to, which the
  // ZX81 takes and the standard layout does not (here the variables' end
  // marker, where the ROM stops): a 1 more in it would do for both, yet the
  // system variables are left as they are.
  Bytes running = built.Image;
  const auto nxtlin = static_cast<unsigned>(zx81::ImageStart + running.size() - 1);
  running[zx81::NXTLIN.Offset()] = static_cast<uint8_t>(nxtlin & 0xFF);
  running[zx81::NXTLIN.Offset() + 1] = static_cast<uint8_t>(nxtlin >> 8);
  ASSERT_EQ(tolvane_list::CheckImage(running).Outcome, tolvane_list::Verdict::Sound);
  ASSERT_EQ(tolvane_list::CheckImage(running, tolvane_list::Reading::StandardLayout).Outcome, tolvane_list::Verdict::Damaged);
  Bytes image = running;
  const std::vector<uint32_t> none;
  EXPECT_FALSE(SetDoubtfulBits(image, {}, &none).Any());
  EXPECT_EQ(image, running);
}

TEST(Repair, LeavesAnImageAloneWhenNoOrderOfItsDoubtfulBitsMakesItSound) {
  const BuiltImage built = Sample();
  const auto length = SwappableBits(built.Image, built.LineOffsets[1] + 2);

  // Sound as read: nothing to set, even where a swap would still be sound.
  Bytes sound = built.Image;
  EXPECT_FALSE(SetDoubtfulBits(sound, {length.first, static_cast<uint32_t>(8 * built.DFile + 20)}).Any());
  EXPECT_EQ(sound, built.Image);

  // A fault away from every doubtful bit.
  Bytes elsewhere = built.Image;
  Swap(elsewhere, length);
  EXPECT_FALSE(SetDoubtfulBits(elsewhere, {static_cast<uint32_t>(8 * built.Vars + 4)}).Any());
  Bytes expected = built.Image;
  Swap(expected, length);
  EXPECT_EQ(elsewhere, expected);

  // A flipped bit: the timing would have shown it, and no order of the same bits undoes it.
  Bytes flipped = built.Image;
  flipped[length.first / 8] ^= static_cast<uint8_t>(0x80 >> (length.first % 8));
  const Bytes asRead = flipped;
  EXPECT_FALSE(SetDoubtfulBits(flipped, {length.first}).Any());
  EXPECT_EQ(flipped, asRead);

  // Bytes with no structure at all (a program with a layout of its own, or
  // data): no order is taken for moving D_FILE or VARS out of the image.
  Bytes noise(600);
  std::mt19937 random(7);
  for (uint8_t& byte : noise) byte = static_cast<uint8_t>(random());
  noise[0] = 0;
  PutWord(noise, 3, 16509);
  PutWord(noise, 7, 16393 + 599);
  PutWord(noise, 11, 16393 + 600);
  noise.back() = 0x80;
  const Bytes noiseAsRead = noise;
  std::vector<uint32_t> everywhere;
  for (uint32_t bit = 8 * 3; bit < 8 * 13; bit += 3) everywhere.push_back(bit);  // D_FILE, VARS, E_LINE
  for (uint32_t bit = 8 * 13; bit < 8 * 600; bit += 37) everywhere.push_back(bit);
  EXPECT_FALSE(SetDoubtfulBits(noise, everywhere).Any());
  EXPECT_EQ(noise, noiseAsRead);
}

}  // namespace

// Bits a capture dropped: the image ends a few bits short and everything
// after the gap came early. Where the structure shows the gap, the bits go
// back there; where the timing shows it (a bit read far less surely: the
// splice, itself read from the pulses on both sides), they go back there,
// the splice's own bit tried again with them.
TEST(Repair, PutsBackBitsTheCaptureDropped) {
  const BuiltImage built = Sample();
  const struct {
    const char* What;
    size_t First;
    unsigned Lost;
    bool SpliceMisread;  // the bit read at the splice came out wrong
  } gaps[] = {
      {"a bit of a line's length", 8 * (built.LineOffsets[1] + 2) + 3, 1, false},
      {"two bits of a number's exponent", 8 * (built.Markers[0] + 1) + 2, 2, false},
      {"a bit of the display file's NEWLINE", 8 * built.DFile + 1, 1, false},
      {"a bit of a line's length, the splice misread", 8 * (built.LineOffsets[2] + 2) + 5, 1, true},
  };
  for (const auto& gap : gaps) {
    SCOPED_TRACE(gap.What);
    const size_t read = 8 * built.Image.size() - gap.Lost;
    Bytes image = ReadAs(built.Image, gap.First, gap.Lost, {});
    std::vector<uint8_t> confidence(read, 200);
    if (gap.SpliceMisread) {
      image[gap.First / 8] ^= static_cast<uint8_t>(0x80 >> (gap.First % 8));
      confidence[gap.First] = 40;
    }
    const std::vector<BitsPutBack> places = PutBackLostBits(image, read, gap.Lost, confidence);
    ASSERT_EQ(places.size(), 1u);
    const BitsPutBack* put = &places[0];
    EXPECT_EQ(image, built.Image);
    EXPECT_EQ(put->Count, gap.Lost + put->Replaced);
    // (Anywhere in a run of the same bit is the same image.)
    EXPECT_LE(std::abs(static_cast<long>(put->First) - static_cast<long>(gap.First)), 3);
    EXPECT_LE(put->From, put->First);
  }
  // A bit lost at each of two places: each goes back at its own, where each
  // splice was read far less surely than the rest (or one of them plainly
  // so, the other less than most bits but not by much), or else before each
  // of the faults the structure then shows in turn (a block that took a
  // whole bit from pause to pause leaves the timing as it was).
  for (const unsigned earlySplice : {40u, 160u, 0u}) {
    const bool splicesShow = earlySplice > 0;
    SCOPED_TRACE(splicesShow ? "the splices read less surely: " + std::to_string(earlySplice) : "no splice seen");
    // (The last case in the display file, whose NEWLINEs show a gap within a row.)
    const size_t early = splicesShow ? 8 * (built.LineOffsets[0] + 2) + 3 : 8 * (built.DFile + 40) + 3;
    const size_t late = splicesShow ? 8 * (built.LineOffsets[2] + 2) + 3 : 8 * (built.DFile + 300) + 5;
    const size_t read = 8 * built.Image.size() - 2;
    Bytes image = ReadAs(ReadAs(built.Image, late, 1, {}), early, 1, {});
    std::vector<uint8_t> confidence(read, 230);
    if (splicesShow) {
      confidence[early] = static_cast<uint8_t>(earlySplice);
      confidence[late - 1] = 40;
    }
    const std::vector<BitsPutBack> places = PutBackLostBits(image, read, 2, confidence);
    ASSERT_EQ(places.size(), 2u);
    EXPECT_EQ(image, built.Image);
    // (In a run of spaces any place in the run is the same image.)
    if (splicesShow) {
      EXPECT_LE(std::abs(static_cast<long>(places[0].First) - static_cast<long>(early)), 3);
      EXPECT_LE(std::abs(static_cast<long>(places[1].First) - static_cast<long>(late)), 3);
    }
  }
  // The later bit lost among the end marker's last 0s: the earlier one put
  // back, the image is sound already, and the later one goes in among them.
  {
    const size_t early = 8 * (built.DFile + 40) + 3, late = 8 * built.Image.size() - 3;
    const size_t read = 8 * built.Image.size() - 2;
    Bytes image = ReadAs(ReadAs(built.Image, late, 1, {}), early, 1, {});
    const std::vector<BitsPutBack> places = PutBackLostBits(image, read, 2, std::vector<uint8_t>(read, 200));
    ASSERT_EQ(places.size(), 2u);
    EXPECT_EQ(image, built.Image);
    EXPECT_GE(places[1].First, 8 * built.Image.size() - 8);
  }
  // A bit lost before E_LINE's end: E_LINE is read out of place and gives a
  // length the bits do not fill. The bit goes back where E_LINE then gives
  // just the bits there are, and the image its length.
  for (const size_t first : {size_t{8 * 3 + 6}, size_t{8 * 12 + 2}}) {
    SCOPED_TRACE(first);
    const size_t read = 8 * built.Image.size() - 1;
    Bytes image = ReadAs(built.Image, first, 1, {});
    ASSERT_NE(image[11] | image[12] << 8, built.Image[11] | built.Image[12] << 8);
    const std::optional<BitsPutBack> put = PutBackLostHeaderBits(image, read, std::vector<uint8_t>(read, 200));
    ASSERT_TRUE(put.has_value());
    EXPECT_EQ(image, built.Image);
  }
  // Nothing short, or more short than a dropped block takes: left alone.
  Bytes whole = built.Image;
  EXPECT_TRUE(PutBackLostBits(whole, 8 * whole.size(), 0, std::vector<uint8_t>(8 * whole.size(), 200)).empty());
  EXPECT_TRUE(PutBackLostBits(whole, 8 * whole.size() - 8, 8, std::vector<uint8_t>(8 * whole.size(), 200)).empty());
  EXPECT_EQ(whole, built.Image);
}

// Where bits put back at many places make the image sound, the place and
// value taken are the likeliest for a program: its line numbered in tens
// as its neighbours are; in a run, a bit alone the other way taken for the
// splice of the gap, read clearly (where the bits put in look like their
// neighbours at any place in the run, the run left whole); its system
// variables as a save keeps them.
TEST(Repair, PutsBackLostBitsWhereTheProgramLooksLikeOne) {
  Program lines;
  lines.Lines = {
      {10, Body({Keyword("PRINT"), Text("\"HI\"")})},
      {20, Body({Keyword("GOTO"), Number("10")})},
      {30, Body({Keyword("GOTO"), Number("20")})},
  };
  lines.Expanded = true;
  const BuiltImage numbered = Build(lines);
  // A REM of 0xAAs, then 0s from offset 240.
  const Bytes runs = RemImage(300, [](size_t offset) { return static_cast<uint8_t>(offset < 240 ? 0xAA : 0); });
  const struct {
    const char* What;
    const Bytes& Image;
    size_t First;                  // the first bit the gap took
    std::vector<unsigned> Splice;  // what was read in the gap's place
    unsigned Lost;
    bool SpliceShows;  // read far less surely than the rest
  } gaps[] = {
      {"two bits of line 20's number", numbered.Image, 8 * (numbered.LineOffsets[1] + 1) + 3, {0}, 2, true},
      {"two 0s in a run of them, the splice read as a 1", runs, 8 * 250 + 3, {1}, 2, false},
      {"a bit of MEM, in the system variables no check covers", numbered.Image, 8 * zx81::MEM.Offset() + 3, {}, 1, false},
  };
  for (const auto& gap : gaps) {
    SCOPED_TRACE(gap.What);
    const size_t read = 8 * gap.Image.size() - gap.Lost;
    Bytes image = ReadAs(gap.Image, gap.First, gap.Lost + gap.Splice.size(), gap.Splice);
    std::vector<uint8_t> confidence(read, 200);
    if (gap.SpliceShows) confidence[gap.First] = 40;
    ASSERT_EQ(PutBackLostBits(image, read, gap.Lost, confidence).size(), 1u);
    EXPECT_EQ(image, gap.Image);
  }
}

