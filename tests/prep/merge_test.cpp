// Copies of a program merged bit by bit: damage in different places in each
// copy comes back as the program, a slip in one is aligned, doubt on both
// sides is settled by the pulses' evidence or else by the structure; other
// versions and other programs stay apart, and a copy found once is left as read.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "../list/image_builder.h"
#include "list/image_check.h"
#include "merge.h"
#include "zx81/zx81.h"

namespace {

using namespace listtest;

struct Fixture {
  BuiltImage Built;
  size_t Hello = 0, Remark = 0, Letters = 0;  // offsets of text in a PRINT, a REM and a string variable
};

Fixture Sample(const char* printed = "\"HELLO\"") {
  Program program;
  program.Lines = {
      {5, Body({Keyword("REM"), Text("SAVED TWICE")})},
      {10, Body({Keyword("PRINT"), Text(printed)})},
      {20, Body({Keyword("LET"), Text("A="), Number("25")})},
      {30, Body({Keyword("GOTO"), Number("10")})},
  };
  program.Variables = {NumberVariable("A", 25), StringVariable('B', "TAPE")};
  Fixture f;
  f.Built = Build(program);
  f.Remark = f.Built.LineOffsets[0] + 5;
  f.Hello = f.Built.LineOffsets[1] + 6;
  f.Letters = f.Built.Image.size() - 5;  // "TAPE" before the end marker
  return f;
}

// What a capture did to one place of the program.
using Damage = std::function<void(ProgramCopy&)>;

// A bit read the wrong way where the pulses were unclear.
Damage Flip(size_t at) {
  return [at](ProgramCopy& c) {
    c.Image[at / 8] ^= static_cast<uint8_t>(0x80u >> (at % 8));
    c.DoubtfulBits.push_back(static_cast<uint32_t>(at));
  };
}
// A bit found doubtful but read the right way.
Damage Doubt(size_t at) {
  return [at](ProgramCopy& c) { c.DoubtfulBits.push_back(static_cast<uint32_t>(at)); };
}
// Three 0s from `from` on read as two 1s in a dropout: what follows moves
// one bit earlier, and the image ends with a 0 that followed it on the tape.
// The two are doubtful, or, `told`, told by their length and only less than
// plainly sure.
Damage Slip(size_t from, bool told = false) {
  return [from, told](ProgramCopy& c) {
    size_t first = from;
    while (BitAt(c.Image, first) || BitAt(c.Image, first + 1) || BitAt(c.Image, first + 2)) ++first;
    std::vector<unsigned> bits;
    for (size_t at = 0; at < 8 * c.Image.size(); ++at)
      if (at < first || at >= first + 3) bits.push_back(BitAt(c.Image, at));
    bits.insert(bits.begin() + static_cast<long>(first), {1, 1});
    bits.resize(8 * c.Image.size(), 0);
    std::fill(c.Image.begin(), c.Image.end(), uint8_t{0});
    for (size_t at = 0; at < bits.size(); ++at)
      if (bits[at]) c.Image[at / 8] |= static_cast<uint8_t>(0x80u >> (at % 8));
    if (told) {
      c.Confidence.assign(8 * c.Image.size(), 200);
      c.Confidence[first] = c.Confidence[first + 1] = 120;
    } else {
      c.DoubtfulBits.insert(c.DoubtfulBits.end(), {static_cast<uint32_t>(first), static_cast<uint32_t>(first + 1)});
    }
  };
}
// Two 0s from `from` on read as one 1 in a dropout, clearly but less than
// plainly (`confidence`), the bits either side of it doubtful: what follows
// moves one bit earlier, and the image ends with a 0.
size_t ZerosBetweenOnes(const Bytes& image, size_t from) {
  while (BitAt(image, from) || BitAt(image, from + 1) || !BitAt(image, from - 1) || !BitAt(image, from + 2)) ++from;
  return from;
}
Damage ZerosAsOne(size_t from, uint8_t confidence) {
  return [from, confidence](ProgramCopy& c) {
    const size_t first = ZerosBetweenOnes(c.Image, from);
    std::vector<unsigned> bits;
    for (size_t at = 0; at < 8 * c.Image.size(); ++at)
      if (at != first + 1) bits.push_back(at == first ? 1u : BitAt(c.Image, at));
    bits.push_back(0);
    std::fill(c.Image.begin(), c.Image.end(), uint8_t{0});
    for (size_t at = 0; at < bits.size(); ++at)
      if (bits[at]) c.Image[at / 8] |= static_cast<uint8_t>(0x80u >> (at % 8));
    c.Confidence.assign(8 * c.Image.size(), 200);
    c.Confidence[first] = confidence;
    for (const size_t at : {first - 2, first - 1, first + 1}) {
      c.DoubtfulBits.push_back(static_cast<uint32_t>(at));
      c.Confidence[at] = 40;
    }
    std::sort(c.DoubtfulBits.begin(), c.DoubtfulBits.end());
  };
}
// A bit read the wrong way, not doubtfully, but less than plainly.
Damage Misread(size_t at, uint8_t confidence) {
  return [at, confidence](ProgramCopy& c) {
    c.Image[at / 8] ^= static_cast<uint8_t>(0x80u >> (at % 8));
    c.Confidence.resize(8 * c.Image.size(), 255);
    c.Confidence[at] = confidence;
  };
}
// How surely the decoder read one bit (every other bit plainly).
Damage Sure(size_t at, uint8_t confidence) {
  return [at, confidence](ProgramCopy& c) {
    c.Confidence.resize(8 * c.Image.size(), 255);
    c.Confidence[at] = confidence;
  };
}

// The program as read with E_LINE one less: a byte short, the end marker
// not reached; the bits of E_LINE that changed are doubtful, or, `clear`,
// read plainly (another version, a byte shorter).
ProgramCopy ELineOneLess(const Bytes& image, bool clear);

// The program as read with a clear bit of E_LINE that was 0 read as 1: it
// reads on past the end, through what followed on the tape; or, `version`,
// another version whose variables run on that far, its end marker moved.
ProgramCopy ELineFarOn(const Bytes& image, bool version);

ProgramCopy Copy(const Bytes& image, const std::vector<Damage>& damage, const std::string& name = "PROG",
                 size_t recording = 0) {
  ProgramCopy copy;
  copy.Recording = recording;
  for (char ch : name) copy.Name.push_back(static_cast<uint8_t>(ch >= 'A' ? ch - 'A' + 38 : ch - '0' + 28));
  copy.Name.back() |= 0x80;
  copy.Image = image;
  for (const Damage& d : damage) d(copy);
  return copy;
}

ProgramCopy ELineOneLess(const Bytes& image, bool clear) {
  const size_t at = zx81::E_LINE.Offset();
  const unsigned eLine = static_cast<unsigned>(image[at]) | static_cast<unsigned>(image[at + 1]) << 8u, less = eLine - 1;
  Bytes shorter(image.begin(), image.end() - 1);
  shorter[at] = static_cast<uint8_t>(less & 0xFF);
  shorter[at + 1] = static_cast<uint8_t>(less >> 8);
  ProgramCopy copy = Copy(shorter, {});
  for (size_t bit = 8 * at; bit < 8 * at + 16; ++bit)
    if (!clear && BitAt(shorter, bit) != BitAt(image, bit)) copy.DoubtfulBits.push_back(static_cast<uint32_t>(bit));
  return copy;
}

ProgramCopy ELineFarOn(const Bytes& image, bool version) {
  const size_t at = zx81::E_LINE.Offset();
  unsigned eLine = static_cast<unsigned>(image[at]) | static_cast<unsigned>(image[at + 1]) << 8u, bit = 16;
  while (eLine & bit) bit <<= 1u;
  eLine |= bit;
  Bytes longer = image;
  longer[at] = static_cast<uint8_t>(eLine & 0xFF);
  longer[at + 1] = static_cast<uint8_t>(eLine >> 8);
  longer.resize(image.size() + bit, 0x27);
  if (version) std::swap(longer[image.size() - 1], longer.back());
  return Copy(longer, {}, "PROG", 1);
}

TEST(Merge, CopiesDamagedInDifferentPlacesGiveTheProgram) {
  const Fixture f = Sample();
  const Bytes& image = f.Built.Image;
  const size_t hello = 8 * f.Hello + 7, remark = 8 * f.Remark + 7, letters = 8 * f.Letters + 6;
  // Two neighbouring bits that differ, from a bit on.
  const auto pairFrom = [&](size_t at) {
    while (BitAt(image, at) == BitAt(image, at + 1)) ++at;
    return at;
  };
  const size_t pair = pairFrom(8 * f.Hello);
  const size_t zeros = ZerosBetweenOnes(image, 8 * f.Remark);
  // Hiss swapped two bits in each of three places, read less than plainly.
  std::vector<Damage> swaps;
  for (const size_t at : {pairFrom(8 * f.Remark), pair, pairFrom(8 * f.Built.LineOffsets[3])})
    swaps.insert(swaps.end(), {Misread(at, 150), Misread(at + 1, 60)});
  const struct {
    const char* What;
    std::vector<std::vector<Damage>> Copies;
    MergeCounts Expected;  // Copies, Disagreed, ByClearCopy, ByEvidence, Slips, ByStructure, Open
  } cases[] = {
      {"a wrong bit in each, elsewhere", {{Flip(hello)}, {Flip(remark), Flip(letters)}}, {2, 3, 3, 0, 0, 0, 0}},
      {"a slip in one", {{Slip(8 * f.Built.LineOffsets[2])}, {Flip(hello)}}, {2, 0, 0, 0, 1, 0, 0}},
      {"a slip told by its length", {{Slip(8 * f.Built.LineOffsets[2], true)}, {Flip(hello)}}, {2, 0, 0, 2, 1, 0, 0}},
      {"both doubtful, the pulses leaning", {{Flip(hello), Sure(hello, 30)}, {Doubt(hello), Sure(hello, 140)}},
       {2, 1, 0, 1, 0, 0, 0}},
      // A line's length: only the structure tells which reading is right.
      {"both doubtful, evenly", {{Flip(8 * (f.Built.LineOffsets[1] + 2) + 5)}, {Doubt(8 * (f.Built.LineOffsets[1] + 2) + 5)}},
       {2, 1, 0, 0, 0, 1, 0}},
      {"three copies", {{Flip(hello)}, {Flip(remark)}, {Flip(letters)}}, {3, 3, 3, 0, 0, 0, 0}},
      // Bit by bit, the surer reading of each would give two 0s or two 1s.
      {"two bits swapped in one, none doubtful", {{Misread(pair, 200), Misread(pair + 1, 40)}, {Sure(pair, 150), Sure(pair + 1, 180)}},
       {2, 2, 0, 2, 0, 0, 0}},
      // Beside a dropout heavy hiss swaps two bits, the second read clearly:
      // a swap, not two slips, and the plain copy settles both.
      {"two bits swapped beside a dropout in one", {{Flip(pair), Misread(pair + 1, 200)}, {}}, {2, 2, 2, 0, 0, 0, 0}},
      {"two bits swapped in three places in one", {swaps, {}}, {2, 6, 0, 6, 0, 0, 0}},
      // Each copy clear at one bit of a swap and doubtful at the other: the
      // clear bits, one from each, would give two 0s or two 1s.
      // Beside the slip, the copy that lost a bit is no witness to the
      // bits it read there (the other read them less surely still).
      {"two 0s read as one 1 in one", {{ZerosAsOne(zeros, 150)}, {Sure(zeros, 64), Sure(zeros + 1, 64)}}, {2, 0, 0, 1, 1, 0, 0}},
      // "10" in one and "01" in the other, each less than plainly sure
      // around it: the alignment takes the pair as two slips, one in each.
      {"a pair read in each order, as two slips",
       {{Misread(pair, 200), Misread(pair + 1, 200), Sure(pair - 3, 40)}, {Sure(pair, 250), Sure(pair + 1, 250), Sure(pair + 4, 40)}},
       {2, 2, 0, 2, 0, 0, 0}},
      {"a swap, each clear at one of its bits",
       {{Sure(pair, 102), Doubt(pair + 1), Sure(pair + 1, 43)}, {Flip(pair), Sure(pair, 3), Misread(pair + 1, 94)}},
       {2, 2, 0, 0, 0, 2, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    // The copies in a row on one recording, and each on a recording of its own.
    for (const bool apart : {false, true}) {
      std::vector<ProgramCopy> copies;
      for (const auto& damage : c.Copies) copies.push_back(Copy(image, damage, "PROG", apart ? copies.size() : 0));
      const std::vector<MergedProgram> merged = MergeCopies(copies);
      ASSERT_EQ(merged.size(), 1u);
      const MergedProgram& m = merged[0];
      EXPECT_EQ(m.Result.Image, image);
      EXPECT_EQ(m.TakenAlone, copies.size());
      EXPECT_EQ(m.Counts.Copies, c.Expected.Copies);
      if (c.Expected.Slips == 0) {
        EXPECT_EQ(m.Counts.Disagreed, c.Expected.Disagreed);
      }
      EXPECT_EQ(m.Counts.ByClearCopy + m.Counts.ByEvidence + m.Counts.Slips + m.Counts.ByStructure, m.Counts.Disagreed);
      EXPECT_EQ(m.Counts.ByEvidence, c.Expected.ByEvidence);
      EXPECT_EQ(m.Counts.Slips, c.Expected.Slips);
      EXPECT_EQ(m.Counts.ByStructure, c.Expected.ByStructure);
      EXPECT_EQ(m.Counts.Open, 0u);
    }
  }
  // A copy whose start was found a little late, its name's first letter
  // lost, or whose name had two bits swapped (P and Q are 0x35 and 0x36).
  for (const char* name : {"ROG", "QROG"}) {
    SCOPED_TRACE(name);
    const std::vector<MergedProgram> named = MergeCopies({Copy(image, {Flip(hello)}, name), Copy(image, {Flip(remark)}, "PROG", 1)});
    ASSERT_EQ(named.size(), 1u);
    EXPECT_EQ(named[0].Result.Name, Copy(image, {}, std::string(name).size() == 3 ? "PROG" : name).Name);
    EXPECT_EQ(named[0].Result.Image, image);
  }
  // A copy whose name is all but lost, "C" for "PROG" (C and G a bit
  // apart): where its structure cannot make it sound (its end marker read
  // less than plainly wrong), its bits say it is the program, whichever came
  // first; where it can, it is a program of its own.
  for (const bool damaged : {true, false})
    for (const bool lostFirst : {true, false}) {
      SCOPED_TRACE(std::string(damaged ? "damaged" : "sound") + (lostFirst ? ", first" : ", second"));
      const ProgramCopy named = Copy(image, {Flip(hello)}), lost = Copy(image, {damaged ? Misread(8 * image.size() - 1, 150) : Flip(remark)}, "C");
      const std::vector<MergedProgram> merged = MergeCopies(lostFirst ? std::vector{lost, named} : std::vector{named, lost});
      ASSERT_EQ(merged.size(), damaged ? 1u : 2u);
      if (damaged) {
        EXPECT_EQ(merged[0].Result.Name, named.Name);
        EXPECT_EQ(merged[0].Result.Image, image);
      }
    }
  // One copy misread E_LINE, a byte short: the length goes with the other's
  // E_LINE, read clearly, whichever copy came first; or read a bit of it
  // clearly wrong and so on past the end: the length goes with the copy
  // whose end marker the longer one has too.
  for (const bool farOn : {false, true})
    for (const bool misreadFirst : {true, false}) {
      SCOPED_TRACE(std::string(farOn ? "far on" : "a byte short") + (misreadFirst ? ", misread first" : ""));
      const ProgramCopy misread = farOn ? ELineFarOn(image, false) : ELineOneLess(image, false);
      const ProgramCopy other = Copy(image, {Flip(hello)}, "PROG", 1);
      const std::vector<MergedProgram> merged = MergeCopies(misreadFirst ? std::vector{misread, other} : std::vector{other, misread});
      ASSERT_EQ(merged.size(), 1u);
      EXPECT_EQ(merged[0].Result.Image, image);
    }
}

TEST(Merge, APairTurnedInARunOfOneByteIsTurnedBack) {
  // Both copies doubtful at a "10" in the middle of a run of "A"s, the one
  // that read it "01" the surer: no check covers a string's letters, but the
  // run tells, as it does for a single copy.
  const Fixture f = Sample("\"AAAAAAA\"");
  const Bytes& image = f.Built.Image;
  size_t pair = 8 * (f.Hello + 3);
  while (!(BitAt(image, pair) == 1 && BitAt(image, pair + 1) == 0)) ++pair;
  const std::vector<MergedProgram> merged =
      MergeCopies({Copy(image, {Flip(pair), Flip(pair + 1), Sure(pair, 30), Sure(pair + 1, 30)}),
                   Copy(image, {Doubt(pair), Doubt(pair + 1), Sure(pair, 10), Sure(pair + 1, 10)}, "PROG", 1)});
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].Result.Image, image);
  EXPECT_EQ(merged[0].Fix.ToldSet, 2u);
}

TEST(Merge, TheEndMarkerStandsWhereOneCopyReadIt) {
  // Both copies unsound before their end (the display file's first NEWLINE
  // read the same wrong way), so the structure cannot tell; the first reads
  // the variables' end marker 0x80 wrong, more surely than the second reads it right.
  const Fixture f = Sample();
  Bytes image = f.Built.Image;
  image[f.Built.DFile] ^= 0x01;
  const size_t last = 8 * image.size() - 1;
  const std::vector<MergedProgram> merged = MergeCopies({Copy(image, {Misread(last, 250)}), Copy(image, {Sure(last, 200)})});
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].Result.Image, image);
}

TEST(Merge, OtherVersionsAndOtherProgramsStayApart) {
  const Bytes image = Sample().Built.Image;
  const Bytes changed = Sample("\"HOLLA\"").Built.Image;  // the same length, one line changed
  ASSERT_EQ(changed.size(), image.size());
  const size_t remark = 8 * Sample().Remark + 7;
  const struct {
    const char* What;
    ProgramCopy Other;
    bool Merge;
  } cases[] = {
      {"one line changed", Copy(changed, {Flip(remark)}), true},
      {"another name", Copy(image, {}, "OTHER"), true},
      {"another length", ELineOneLess(image, true), true},
      {"longer by as many bytes as a bit of E_LINE", ELineFarOn(image, true), true},
      {"the same program, kept apart", Copy(image, {Flip(remark)}), false},
  };
  // The same bits under two names a character apart, too short to be one misread.
  EXPECT_EQ(MergeCopies({Copy(image, {}, "P1"), Copy(image, {}, "P2", 1)}).size(), 2u);
  // The same program again on the same side, with another between: a copy of its own.
  const std::vector<MergedProgram> later =
      MergeCopies({Copy(image, {}), Copy(image, {}, "OTHER"), Copy(image, {Flip(remark)}), Copy(image, {}, "PROG", 1)});
  ASSERT_EQ(later.size(), 3u);
  EXPECT_EQ(later[0].Copies, (std::vector<size_t>{0, 3}));
  EXPECT_EQ(later[2].Copies, std::vector<size_t>{2});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    const std::vector<ProgramCopy> copies = {Copy(image, {Doubt(8 * Sample().Hello + 7)}), c.Other};
    const std::vector<MergedProgram> merged = MergeCopies(copies, c.Merge);
    ASSERT_EQ(merged.size(), 2u);
    for (size_t k = 0; k < 2; ++k) {
      EXPECT_EQ(merged[k].Copies, std::vector<size_t>{k});
      EXPECT_EQ(merged[k].Result.Image, copies[k].Image);
      EXPECT_EQ(merged[k].Counts.Copies, 1u);
    }
  }
}

TEST(Merge, ACopyFoundOnceIsLeftAsRead) {
  const Fixture f = Sample();
  // Even where its structure would set it: that is the caller's to do.
  const ProgramCopy copy = Copy(f.Built.Image, {Flip(8 * (f.Built.LineOffsets[1] + 2) + 5)});
  ASSERT_EQ(tolvane_list::CheckImage(copy.Image).Outcome, tolvane_list::Verdict::Damaged);
  const std::vector<MergedProgram> merged = MergeCopies({copy});
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].Result.Image, copy.Image);
  EXPECT_EQ(merged[0].Result.DoubtfulBits, copy.DoubtfulBits);
  EXPECT_FALSE(merged[0].Fix.Any());
}

TEST(Merge, NeverEndsWorseThanItsBestCopy) {
  const Fixture f = Sample();
  // Two bits of a line's length swapped in both copies: doubtful in the
  // first, which its structure sets right, but read clearly in the second,
  // so the merge keeps them and is unsound.
  const size_t at = 8 * (f.Built.LineOffsets[1] + 2);
  size_t k = at;
  while (BitAt(f.Built.Image, k) == BitAt(f.Built.Image, k + 1)) ++k;
  Bytes swapped = f.Built.Image;
  swapped[k / 8] ^= static_cast<uint8_t>(0xC0u >> (k % 8));
  const std::vector<ProgramCopy> copies = {Copy(swapped, {Doubt(k), Doubt(k + 1)}), Copy(swapped, {Flip(8 * f.Hello + 7)})};
  const std::vector<MergedProgram> merged = MergeCopies(copies);
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].TakenAlone, 0u);
  EXPECT_EQ(merged[0].Result.Image, f.Built.Image);
  EXPECT_EQ(merged[0].Fix.BitsSet, 2u);
}

TEST(Merge, AnELineReadWrongTheMoreSurelyGivesNoWrongImage) {
  // One copy read E_LINE clearly wrong, the other right but less than
  // plainly: the length goes with the surer, wrong one, its E_LINE kept
  // clear. The structure still tells: the variables' end marker then stands
  // before the image's last byte, or is cut off, and the copy that read the
  // program sound stands instead.
  const Bytes image = Sample().Built.Image;
  const size_t at = zx81::E_LINE.Offset();
  const unsigned eLine = static_cast<unsigned>(image[at]) | static_cast<unsigned>(image[at + 1]) << 8u;
  unsigned bit = 1;
  while (eLine & bit) bit <<= 1u;
  ASSERT_LE(bit, 4u);
  // Read on past the end, through bytes that read clearly.
  Bytes longer = image;
  longer[at] = static_cast<uint8_t>((eLine | bit) & 0xFF);
  longer[at + 1] = static_cast<uint8_t>((eLine | bit) >> 8);
  longer.resize(image.size() + bit, 0x00);
  // (Merged, the image unsound: the right copy alone stands. A byte short,
  // E_LINE's low bits all turned by the borrow, clear against less plain
  // ones, are clashes enough for another version: two outputs, the short
  // one unsound.)
  const struct {
    const char* What;
    ProgramCopy Wrong;
    size_t Outputs;
  } cases[] = {
      {"on past the end", Copy(longer, {}, "PROG", 1), 1},
      {"a byte short",
       [&] {
         ProgramCopy c = ELineOneLess(image, true);
         c.Recording = 1;
         return c;
       }(),
       2},
  };
  for (const auto& c : cases)
    for (const bool wrongFirst : {true, false}) {
      SCOPED_TRACE(std::string(c.What) + (wrongFirst ? ", the wrong one first" : ""));
      std::vector<Damage> unsure;
      for (size_t b = 8 * at; b < 8 * at + 16; ++b)
        if (BitAt(c.Wrong.Image, b) != BitAt(image, b)) unsure.push_back(Sure(b, 150));
      ASSERT_FALSE(unsure.empty());
      const ProgramCopy right = Copy(image, unsure);
      const std::vector<MergedProgram> merged = MergeCopies(wrongFirst ? std::vector{c.Wrong, right} : std::vector{right, c.Wrong});
      bool found = false;
      for (const MergedProgram& m : merged) {
        found = found || m.Result.Image == image;
        if (m.Result.Image != image) {
          EXPECT_NE(tolvane_list::CheckImage(m.Result.Image).Outcome, tolvane_list::Verdict::Sound);
        }
      }
      EXPECT_TRUE(found);
      EXPECT_EQ(merged.size(), c.Outputs);
    }
}

}  // namespace
