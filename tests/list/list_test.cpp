// The check and the listing of tolvane-list, on real programs and on images
// built to order with one fault each.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>

#include "image_builder.h"
#include "list/image_check.h"
#include "list/listing.h"
#include "zx81/zx81.h"

namespace {

using namespace listtest;
using tolvane_list::CheckImage;
using tolvane_list::CheckResult;
using tolvane_list::Verdict;

std::optional<std::filesystem::path> RealProgramsFolder() {
  const std::filesystem::path folder = TOLVANE_SOURCE_DIR "/../shared/zx81-programs";
  if (std::filesystem::is_directory(folder)) return folder;
  return std::nullopt;
}

Bytes ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A real program by name, or a skip saying why there is none.
#define REAL_PROGRAM(variable, name)                                                   \
  const auto folder_##variable = RealProgramsFolder();                                 \
  if (!folder_##variable) GTEST_SKIP() << "no ../shared/zx81-programs beside the source"; \
  const Bytes variable = ReadFile(*folder_##variable / (name))

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string List(const Bytes& image, bool reverseVideo = false, bool screen = false) {
  const CheckResult result = CheckImage(image);
  return tolvane_list::ListImage(image, result, {reverseVideo, screen});
}

std::string Verdict(const Bytes& image, const std::string& name = "T.P") {
  return tolvane_list::VerdictLine(name, CheckImage(image));
}

TEST(RealPrograms, AllSound) {
  const auto folder = RealProgramsFolder();
  if (!folder) GTEST_SKIP() << "no ../shared/zx81-programs beside the source";
  int programs = 0;
  for (const auto& entry : std::filesystem::directory_iterator(*folder)) {
    if (entry.path().extension() != ".p") continue;
    ++programs;
    const CheckResult result = CheckImage(ReadFile(entry.path()));
    EXPECT_EQ(result.Outcome, Verdict::Sound) << tolvane_list::VerdictLine(entry.path().filename(), result);
  }
  EXPECT_GT(programs, 0);
}

// Every program of the wild folder loads and runs as published: none is
// damaged, and every line of its chain is listed.
TEST(RealPrograms, WildFolderAllLoad) {
  const auto folder = RealProgramsFolder();
  if (!folder || !std::filesystem::is_directory(*folder / "wild")) {
    GTEST_SKIP() << "no ../shared/zx81-programs/wild beside the source";
  }
  int programs = 0;
  for (const auto& entry : std::filesystem::directory_iterator(*folder / "wild")) {
    const std::string extension = entry.path().extension();
    if (extension != ".p" && extension != ".P") continue;
    ++programs;
    const Bytes image = ReadFile(entry.path());
    const CheckResult result = CheckImage(image);
    const std::string verdict = tolvane_list::VerdictLine(entry.path().filename(), result);
    EXPECT_EQ(tolvane_list::ExitStatus(result), 0) << verdict;
    // The chain fills the program area: no line of it left out.
    size_t chained = 0;
    for (const tolvane_list::ProgramLine& line : result.Lines) chained += line.AfterDisplay ? 0 : 4 + line.Length;
    if (result.DisplayChecked) {
      EXPECT_EQ(chained, result.ProgramBytes) << verdict;
    }
    const std::string listing = tolvane_list::ListImage(image, result, {false, false});
    for (const tolvane_list::ProgramLine& line : result.Lines) {
      char number[8];
      std::snprintf(number, sizeof number, "%4u", line.Number);
      const bool found = listing.find(number + std::string(" ")) != std::string::npos ||
                         listing.find(number + std::string("[>]")) != std::string::npos;
      EXPECT_TRUE(found) << verdict << ": line " << line.Number;
    }
  }
  EXPECT_GT(programs, 100);
}

// Written from the bytes of the two smallest programs, read in a hex dump.
TEST(RealPrograms, GoldenListings) {
  REAL_PROGRAM(small, "simple-1k.p");
  EXPECT_EQ(Verdict(small, "simple-1k.p"),
            "simple-1k.p: sound (4 lines, 59 bytes of program, 0 bytes of variables)");
  EXPECT_EQ(Lines(List(small)), (std::vector<std::string>{
                                    "  10 PRINT \"THIS IS A 1K ZX81\"",
                                    "  20 STOP",
                                    "  30 SAVE \"SIMPL[E]\"",
                                    "  40[>]GOTO 10",  // E_PPC is 40: LIST's cursor
                                }));
  EXPECT_EQ(Lines(List(small, true))[2], "  30 SAVE \"SIMPL\x1b[7mE\x1b[27m\"");

  REAL_PROGRAM(full, "simple.p");
  EXPECT_EQ(Verdict(full, "simple.p"), "simple.p: sound (4 lines, 60 bytes of program, 0 bytes of variables)");
  std::vector<std::string> expected = {
      "  10 PRINT \"THIS IS A 16K ZX81\"",
      "  15 STOP",
      "  20 SAVE \"SIMPL[E]\"",
      "  30[>]GOTO 10",
      "",
      "Screen:",
  };
  // The saved screen is blank: 24 lines of 32 spaces.
  expected.resize(expected.size() + 24);
  EXPECT_EQ(Lines(List(full, false, true)), expected);
}

// LIST's spacing of keywords, numbers as typed, inverse characters, graphics,
// machine code in a REM, and variables of every kind with their values.
TEST(Listing, LinesAndVariables) {
  Program program;
  program.Lines = {
      {0, Body({Keyword("REM"), {0x2A, 0x0C, 0x40, 0x76, 0xC9}})},
      {10, Body({Keyword("IF"), Text("A"), Keyword(">="), Text("B"), Keyword("AND"), Keyword("NOT"), Text("C"),
                 Keyword("THEN"), Keyword("GOTO"), Number("10")})},
      {20, Body({Keyword("LET"), Text("A$="), Keyword("INKEY$")})},
      {30, Body({Keyword("PRINT"), Keyword("AT"), Number("1"), Text(","), Number("2"), Text(";X"), Keyword("**"),
                 Number("2"), Text(";"), Keyword("TAB"), Number("3"), Text(";"), Keyword("CHR$"), Number("65")})},
      {40, Body({Keyword("FOR"), Text("I="), Number("1"), Keyword("TO"), Number("10"), Keyword("STEP"), Number("2")})},
      {50, Body({Keyword("REM"), Text("hi THERE")})},
      {60, Body({Keyword("LET"), Text("X="), Keyword("INT"), Text("("), Keyword("RND"), Text("*"), Number("10"),
                 Text(")+"), Keyword("PI")})},
      {70, Body({Keyword("IF"), Text("A"), Keyword("<="), Number("1"), Keyword("OR"), Text("B"), Keyword("<>"),
                 Number("2"), Keyword("THEN"), Keyword("STOP")})},
      {80, Body({Keyword("PRINT"), Number("1.5"), Text(";"), Number("1E5"), Text(";"), Number(".5"), Text(";"),
                 Number("0"), Text(";"), Number("2.5E-3")})},
      {90, Body({Keyword("PRINT"), Text("\""), {1, 2, 3, 8, 0x80, 0x83, 0x88}, Text("#\"")})},
      {9999, Body({Keyword("STOP")})},
  };
  program.Variables = {NumberVariable("A", 1),         NumberVariable("SCORE", 1500), StringVariable('A', "HI"),
                       NumberArray('B', {3, 4}),       CharacterArray('C', {2, 5}),   ForVariable('I', 3, 10, 1, 40),
                       NumberVariable("X", 0.25),      NumberVariable("BIG", 1.5e12)};
  for (const bool expanded : {false, true}) {
    program.Expanded = expanded;
    const Bytes image = Build(program).Image;
    ASSERT_EQ(CheckImage(image).Outcome, Verdict::Sound) << Verdict(image);
    EXPECT_EQ(Lines(List(image)), (std::vector<std::string>{
                                       "   0[>]REM {machine code, 5 bytes}",  // E_PPC is 0
                                       "        2A 0C 40 76 C9",
                                       "  10 IF A>=B AND NOT C THEN GOTO 10",
                                       "  20 LET A$=INKEY$",
                                       "  30 PRINT AT 1,2;X**2;TAB 3;CHR$ 65",
                                       "  40 FOR I=1 TO 10 STEP 2",
                                       "  50 REM [HI] THERE",
                                       "  60 LET X=INT (RND*10)+PI",
                                       "  70 IF A<=1 OR B<>2 THEN STOP",
                                       "  80 PRINT 1.5;1E5;.5;0;2.5E-3",
                                       "  90 PRINT \"\u2598\u259D\u2580\u2592\u2588\u2584\U0001FB90\u00A3\"",
                                       "9999 STOP",
                                       "",
                                       "Variables:",
                                       "  A = 1",
                                       "  SCORE = 1500",
                                       "  A$ = \"HI\"",
                                       "  B(3,4): an array of 12 numbers",
                                       "  C$(2,5): an array of 10 characters",
                                       "  I = 3 (FOR loop: TO 10 STEP 1, looping at line 40)",
                                       "  X = .25",
                                       "  BIG = 1500000000000",
                                   }));
  }
}

// Values as the ZX81's PRINT shows them, each worked out by hand from its
// rules: eight significant digits, rounded; no 0 before the point; whole
// numbers in full below 1E13, the digits past the eighth as zeros; E notation
// from 1E13 up and below .00001, a "+" or "-" before the power.
TEST(Listing, NumbersAsPrintShowsThem) {
  const struct {
    double Value;
    const char* Shown;
  } cases[] = {
      {0, "0"},
      {1, "1"},
      {-1, "-1"},
      {.5, ".5"},
      {-.25, "-.25"},
      {.0001, ".0001"},
      {.00001, ".00001"},      // 1E-5 itself is not below 1E-5
      {.000001, "1E-6"},
      {.0000015, "1.5E-6"},
      {1.0 / 3, ".33333333"},  // eight 3s: the digits of 0.333..., not a 0 before them
      {2.0 / 3, ".66666667"},  // the eighth digit rounded up
      {3.14159265358979, "3.1415927"},
      {12345.678, "12345.678"},
      {1234567.89, "1234567.9"},
      {123456789, "123456790"},  // nine digits: the ninth rounded into the eighth, then a 0
      {1000000000, "1000000000"},
      {1500000000000, "1500000000000"},
      {9999999900000, "9999999900000"},
      {9999999999999, "1E+13"},  // rounded to eight digits, it is 1E13
      {1e13, "1E+13"},
      {1.2676506002282294e30, "1.2676506E+30"},  // 2**100
      {-2.5e20, "-2.5E+20"},
  };
  for (const auto& c : cases) EXPECT_EQ(tolvane_list::FormatNumber(c.Value), c.Shown) << c.Value;
}

TEST(Listing, Screen) {
  Program program;
  program.Lines = {{10, Body({Keyword("CLS")})}};
  program.Screen = {"HELLO", "", "SCORE sCORE"};
  for (const bool expanded : {false, true}) {
    program.Expanded = expanded;
    const Bytes image = Build(program).Image;
    const std::vector<std::string> lines = Lines(List(image, false, true));
    ASSERT_EQ(lines.size(), 3u + 24u);
    EXPECT_EQ(lines[3], "HELLO");
    EXPECT_EQ(lines[4], "");
    EXPECT_EQ(lines[5], "SCORE [S]CORE");
    EXPECT_EQ(Lines(List(image, true, true))[5],
              std::string("SCORE \x1b[7mS\x1b[27mCORE") + (expanded ? std::string(21, ' ') : ""));
  }
}

// One fault in one structural place of a sound image, and the offset the
// check must name.
struct FaultCase {
  const char* Name;
  std::function<size_t(BuiltImage&)> Apply;  // puts the fault in, returns its offset
  bool ExpandedOnly = false;
  // A fault only to the standard layout's reading: the ZX81 loads and runs
  // such an image all the same.
  bool StandardOnly = false;
};

Program FaultBase(bool expanded) {
  Program program;
  program.Lines = {
      {10, Body({Keyword("PRINT"), Text("\"HI\"")})},
      {20, Body({Keyword("LET"), Text("A="), Number("25")})},
      {30, Body({Keyword("GOTO"), Number("10")})},
      {40, Body({Keyword("PRINT"), Number("0")})},
  };
  program.Expanded = expanded;
  program.Variables = {NumberVariable("A", 25), CharacterArray('C', {2, 3}), StringVariable('B', "X")};
  return program;
}

size_t LengthField(const BuiltImage& b, size_t line) { return b.LineOffsets[line] + 2; }

void AddToLength(BuiltImage& b, size_t line, int delta) {
  const size_t at = LengthField(b, line);
  PutWord(b.Image, at, static_cast<uint16_t>(GetWord(b.Image, at) + delta));
}

void PutAddress(BuiltImage& b, const zx81::SystemVariable& variable, size_t offset) {
  PutWord(b.Image, variable.Offset(), static_cast<uint16_t>(zx81::ImageStart + offset));
}

TEST(Check, FaultTable) {
  const std::vector<FaultCase> cases = {
      {"line length one more", [](BuiltImage& b) { AddToLength(b, 1, 1); return LengthField(b, 1); }},
      {"line length one less", [](BuiltImage& b) { AddToLength(b, 1, -1); return LengthField(b, 1); }},
      {"last line's length one less", [](BuiltImage& b) { AddToLength(b, 3, -1); return LengthField(b, 3); }},
      {"NEWLINE replaced",
       [](BuiltImage& b) { b.Image[b.LineOffsets[2] - 1] = 0; return b.LineOffsets[2] - 1; }},
      {"line number out of order", [](BuiltImage& b) { b.Image[b.LineOffsets[2] + 1] = 15; return b.LineOffsets[2]; }},
      {"line number repeated", [](BuiltImage& b) { b.Image[b.LineOffsets[2] + 1] = 20; return b.LineOffsets[2]; }},
      {"line number above 9999",
       [](BuiltImage& b) { b.Image[b.LineOffsets[3]] = 0x27; b.Image[b.LineOffsets[3] + 1] = 0x10; return b.LineOffsets[3]; }},
      {"number disagrees with its text",
       [](BuiltImage& b) { b.Image[b.Markers[0] + 2] ^= 0x10; return b.Markers[0] + 1; }},
      // Three bits from its text, but not a whole number: no value hidden
      // on purpose (those are addresses and line numbers).
      {"number three bits from its text",
       [](BuiltImage& b) { b.Image[b.Markers[0] + 4] ^= 0x07; return b.Markers[0] + 1; }},
      {"number's exponent changed",
       [](BuiltImage& b) { ++b.Image[b.Markers[1] + 1]; return b.Markers[1] + 1; }},
      {"number's marker replaced", [](BuiltImage& b) { b.Image[b.Markers[1]] = 0x3E; return b.Markers[1]; }},
      {"zero with a mantissa", [](BuiltImage& b) { b.Image[b.Markers[2] + 2] = 1; return b.Markers[2] + 2; }},
      {"D_FILE pointing into the program",
       [](BuiltImage& b) { PutAddress(b, zx81::D_FILE, b.LineOffsets[1] + 1); return zx81::D_FILE.Offset(); }},
      {"D_FILE one past the display's start",
       [](BuiltImage& b) { PutAddress(b, zx81::D_FILE, b.DFile + 1); return zx81::D_FILE.Offset(); }},
      {"D_FILE outside the image",
       [](BuiltImage& b) { PutWord(b.Image, zx81::D_FILE.Offset(), 0x8000); return zx81::D_FILE.Offset(); }},
      {"VARS inside the display file",
       [](BuiltImage& b) { PutAddress(b, zx81::VARS, b.DFile + 5); return zx81::VARS.Offset(); }},
      {"E_LINE two more", [](BuiltImage& b) {
         PutWord(b.Image, zx81::E_LINE.Offset(), static_cast<uint16_t>(GetWord(b.Image, zx81::E_LINE.Offset()) + 2));
         return zx81::E_LINE.Offset();
       }},
      {"DF_CC at D_FILE", [](BuiltImage& b) { PutAddress(b, zx81::DF_CC, b.DFile); return zx81::DF_CC.Offset(); }},
      // Tools that write images may leave STKBOT at 0; the ROM sets it
      // before it uses it.
      {"STKBOT below E_LINE",
       [](BuiltImage& b) { PutAddress(b, zx81::STKBOT, b.Image.size() - 1); return zx81::STKBOT.Offset(); }, false,
       true},
      {"NXTLIN inside a line",
       [](BuiltImage& b) { PutAddress(b, zx81::NXTLIN, b.LineOffsets[1] + 2); return zx81::NXTLIN.Offset(); }},
      {"VERSN not 0", [](BuiltImage& b) { b.Image[0] = 1; return size_t{0}; }},
      {"a keyword in the display file", [](BuiltImage& b) { b.Image[b.DFile + 1] = 0xF5; return b.DFile + 1; },
       true},
      {"a display line of 33 characters", [](BuiltImage& b) { b.Image[b.DFile + 33] = 0; return b.DFile + 33; },
       true},
      {"a variable of no known kind", [](BuiltImage& b) { b.Image[b.Vars] = 0x26; return b.Vars; }},
      {"an array's length off by one", [](BuiltImage& b) {
         const size_t array = b.Vars + 6;
         PutWord(b.Image, array + 1, static_cast<uint16_t>(GetWord(b.Image, array + 1) + 1));
         return array + 1;
       }},
      {"variables without the end marker", [](BuiltImage& b) {
         b.Image.pop_back();
         PutAddress(b, zx81::E_LINE, b.Image.size());
         return b.Image.size() - 1;
       }},
      {"end marker early", [](BuiltImage& b) { b.Image[b.Vars + 6] = 0x80; return b.Vars + 6; }},
      {"file one byte short", [](BuiltImage& b) { b.Image.pop_back(); return b.Image.size(); }},
      // LOAD stops at E_LINE (the one byte more of asteroids.p, of
      // pauloscustodio/zx81-decompile, and many more).
      {"file one byte long", [](BuiltImage& b) { b.Image.push_back(0); return b.Image.size() - 1; }, false, true},
  };
  for (const bool expanded : {false, true}) {
    const BuiltImage base = Build(FaultBase(expanded));
    ASSERT_EQ(CheckImage(base.Image).Outcome, Verdict::Sound) << Verdict(base.Image);
    for (const FaultCase& c : cases) {
      if (c.ExpandedOnly && !expanded) continue;
      BuiltImage faulty = base;
      const size_t offset = c.Apply(faulty);
      for (const auto reading : {tolvane_list::Reading::AsTheZx81, tolvane_list::Reading::StandardLayout}) {
        const CheckResult result = CheckImage(faulty.Image, reading);
        const std::string context = std::string(c.Name) + (expanded ? " (expanded)" : " (collapsed)") +
                                    (reading == tolvane_list::Reading::StandardLayout ? ", standard" : "") + ": " +
                                    tolvane_list::VerdictLine("T.P", result);
        if (c.StandardOnly && reading == tolvane_list::Reading::AsTheZx81) {
          EXPECT_EQ(result.Outcome, Verdict::Sound) << context;
          continue;
        }
        ASSERT_EQ(result.Outcome, Verdict::Damaged) << context;
        EXPECT_EQ(result.FirstFault->Offset, offset) << context;
        EXPECT_EQ(tolvane_list::ExitStatus(result), 1);
      }
    }
  }
}

TEST(Check, VerdictLines) {
  const BuiltImage built = Build(FaultBase(false));
  EXPECT_EQ(Verdict(built.Image, "GAME.P"), "GAME.P: sound (4 lines, " +
                                                std::to_string(built.DFile - zx81::ProgramOffset) +
                                                " bytes of program, 24 bytes of variables)");
  BuiltImage faulty = built;
  faulty.Image[faulty.LineOffsets[2] - 1] = 0x00;
  const size_t at = faulty.LineOffsets[2] - 1;
  EXPECT_EQ(Verdict(faulty.Image, "GAME.P"), "GAME.P: damaged at offset " + std::to_string(at) + " (address " +
                                                 std::to_string(at + zx81::ImageStart) +
                                                 "): line 20: NEWLINE (0x76) at the end its length (" +
                                                 std::to_string(faulty.LineOffsets[2] - faulty.LineOffsets[1] - 4) +
                                                 ") gives, found 0x00");
  const CheckResult tiny = CheckImage(Bytes(115, 0));
  EXPECT_EQ(tiny.Outcome, Verdict::NotAnImage);
  EXPECT_EQ(tolvane_list::ExitStatus(tiny), 2);
  EXPECT_EQ(tolvane_list::VerdictLine("X.P", tiny),
            "X.P: not a ZX81 program image (the file has 115 bytes, fewer than the 116 of the system variables)");
}

// The coverage tells, byte by byte, what each part is and whether the check
// judged it: the whole file, in order, REM bodies and FRAMES not judged.
TEST(Check, Coverage) {
  Program program = FaultBase(true);
  program.Lines.insert(program.Lines.begin(), {1, Body({Keyword("REM"), {0x21, 0x76, 0xC9}})});
  const BuiltImage built = Build(program);
  const CheckResult result = CheckImage(built.Image);
  ASSERT_EQ(result.Outcome, Verdict::Sound);
  size_t next = 0;
  for (const tolvane_list::Span& span : result.Coverage) {
    EXPECT_EQ(span.Offset, next);
    EXPECT_GT(span.Length, 0u);
    next = span.Offset + span.Length;
  }
  EXPECT_EQ(next, built.Image.size());
  struct Expected {
    size_t Offset;
    tolvane_list::Area What;
    bool Checked;
    std::string Words;
  };
  const size_t rem = built.LineOffsets[0] + 5;
  for (const Expected& e : std::vector<Expected>{
           {zx81::D_FILE.Offset(), tolvane_list::Area::SystemVariables, true, "the system variables"},
           {zx81::FRAMES.Offset(), tolvane_list::Area::SystemVariables, false, "the system variables"},
           {built.LineOffsets[0], tolvane_list::Area::LineHeader, true, "line 1's number and length"},
           {rem + 1, tolvane_list::Area::RemBody, false, "line 1's REM"},
           {built.LineOffsets[2] + 4, tolvane_list::Area::LineBody, true, "line 20"},
           {built.DFile + 40, tolvane_list::Area::DisplayFile, true, "the display file"},
           {built.Image.size() - 1, tolvane_list::Area::Variables, true, "the variables"},
       }) {
    const tolvane_list::Span* span = tolvane_list::SpanAt(result, e.Offset);
    ASSERT_NE(span, nullptr) << e.Words;
    EXPECT_EQ(span->What, e.What) << e.Words;
    EXPECT_EQ(span->Checked, e.Checked) << e.Words;
    EXPECT_EQ(tolvane_list::DescribeSpan(*span), e.Words);
  }
  EXPECT_EQ(tolvane_list::SpanAt(result, built.Image.size()), nullptr);
}

// An image cut short anywhere, with E_LINE as saved or made to agree with the
// cut: never sound, and its listing reads nothing beyond the cut.
TEST(Check, CutAnywhere) {
  Program program = FaultBase(true);
  program.Lines.push_back({50, Body({Keyword("REM"), {0x7E, 0x76, 0x01}})});
  const Bytes whole = Build(program).Image;
  for (size_t size = 0; size < whole.size(); ++size) {
    for (const bool agree : {false, true}) {
      Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size));
      if (agree && size >= zx81::ProgramOffset) PutWord(cut, zx81::E_LINE.Offset(), static_cast<uint16_t>(zx81::ImageStart + size));
      const CheckResult result = CheckImage(cut);
      EXPECT_NE(result.Outcome, Verdict::Sound) << size;
      tolvane_list::ListImage(cut, result, {false, true});
    }
  }
}

// Each rule the ZX81 does not apply, shown by the real program that breaks
// it and still loads and runs: the verdict says what the program does, the
// status is 0, and every line is listed.
TEST(RealPrograms, WhatTheZx81Allows) {
  const auto folder = RealProgramsFolder();
  if (!folder || !std::filesystem::is_directory(*folder / "wild")) {
    GTEST_SKIP() << "no ../shared/zx81-programs/wild beside the source";
  }
  const struct {
    const char* File;
    tolvane_list::Verdict Outcome;
    const char* Says;
  } cases[] = {
      // tomwhite/zx81-not-only-30-programs: a byte after E_LINE.
      {"asteroids.p", Verdict::Sound, "; 1 byte after E_LINE, which LOAD does not read)"},
      // One of the hi-res examples (SOURCES.tsv names their repository):
      // NXTLIN at the variables' end marker, where the ROM stops.
      {"G007_Manual_Example_2.p", Verdict::Sound, "sound (12 lines"},
      // X-periment/ZX81-graphics-library: a 26th NEWLINE after the display file.
      {"Xdemo1.p", Verdict::SoundAsChecked, "1 byte kept between the display file and VARS"},
      // ikjordan/picozx81: line 50 kept after the display file, run from NXTLIN.
      {"head.p", Verdict::SoundAsChecked, "1 line after the display file, run from NXTLIN"},
      // AdrianPilko/zx81-mazes: the maze's data in the variables area.
      {"maze1.p", Verdict::SoundAsChecked, "data of its own in the variables area"},
      // LardoBoffin/ZX81-Runaway-Car: a 1K program's code over the system variables.
      {"rcar.p", Verdict::SoundAsChecked, "code over the system variables, VERSN 195"},
      // AdrianPilko/ZX81FalkensMaze: a 1K program without the printer buffer.
      {"falkens1k.p", Verdict::SoundAsChecked, "the lines start at 16448, not 16509"},
      // utz82/ZX81-1bit-Routines: a REM without its NEWLINE, and a last line
      // whose NEWLINE is the display file's first.
      {"1k2b.p", Verdict::SoundAsChecked,
       "line 0's REM runs on into the next line without a NEWLINE; line 10 ends in the display file's first NEWLINE"},
      // LardoBoffin/ZX81-CodeGolf-HappyBirthday: RAND USR 1 holding 16514.
      {"hpybrthd.p", Verdict::Sound, "line 10 holds the value 16514 behind a number typed otherwise"},
  };
  for (const auto& c : cases) {
    const Bytes image = ReadFile(*folder / "wild" / c.File);
    const CheckResult result = CheckImage(image);
    const std::string verdict = tolvane_list::VerdictLine(c.File, result);
    EXPECT_EQ(result.Outcome, c.Outcome) << verdict;
    EXPECT_NE(verdict.find(c.Says), std::string::npos) << verdict;
    // The standard layout's reading, which the repair of doubtful bits
    // uses, finds none of them sound.
    EXPECT_NE(CheckImage(image, tolvane_list::Reading::StandardLayout).Outcome, Verdict::Sound) << c.File;
    EXPECT_FALSE(result.Lines.empty()) << verdict;
  }
}

// A damaged image is listed up to its first fault, and the fault is marked
// where it is: among the lines, or before them for the system variables.
TEST(Listing, DamagedUpToTheFault) {
  BuiltImage built = Build(FaultBase(false));
  built.Image[built.LineOffsets[3] - 1] = 0x00;  // line 30's NEWLINE
  const std::string at = std::to_string(built.LineOffsets[3] - 1);
  EXPECT_EQ(Lines(List(built.Image)), (std::vector<std::string>{
                                          "  10[>]PRINT \"HI\"",
                                          "  20 LET A=25",
                                          "---- damaged here, at offset " + at + " (address " +
                                              std::to_string(built.LineOffsets[3] - 1 + zx81::ImageStart) +
                                              "): line 30: NEWLINE (0x76) at the end its length (10) gives, found 0x00",
                                      }));
  BuiltImage pointer = Build(FaultBase(false));
  PutAddress(pointer, zx81::D_FILE, pointer.DFile + 1);
  const std::vector<std::string> lines = Lines(List(pointer.Image));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0].rfind("---- damaged here, at offset 3 (address 16396): D_FILE should be", 0), 0u) << lines[0];
  EXPECT_EQ(lines[4], "  40 PRINT 0");
}

// Machine-code programs may keep their display file elsewhere: no fault, and
// the verdict says what was checked.
TEST(Check, LayoutOfItsOwn) {
  Program program;
  program.Lines = {{1, Body({Keyword("REM"), {0x21, 0x00, 0x80, 0x76, 0xC9}})},
                   {10, Body({Keyword("RAND"), Keyword("USR"), Number("16514")})}};
  BuiltImage built = Build(program);
  // The display file moves out: the variables follow the lines.
  built.Image.erase(built.Image.begin() + static_cast<std::ptrdiff_t>(built.DFile),
                    built.Image.begin() + static_cast<std::ptrdiff_t>(built.Vars));
  PutWord(built.Image, zx81::D_FILE.Offset(), 0x7000);
  PutWord(built.Image, zx81::DF_CC.Offset(), 0x7001);
  PutAddress(built, zx81::VARS, built.DFile);
  PutAddress(built, zx81::E_LINE, built.Image.size());
  const CheckResult result = CheckImage(built.Image);
  EXPECT_EQ(result.Outcome, Verdict::SoundAsChecked);
  EXPECT_EQ(tolvane_list::ExitStatus(result), 0);
  EXPECT_EQ(tolvane_list::VerdictLine("MC.P", result),
            "MC.P: sound as far as it can be checked (a layout of its own: D_FILE (28672) outside the image; checked: 2 "
            "lines, the variables)");
  EXPECT_EQ(tolvane_list::VerdictLine("MC.P", CheckImage(built.Image, tolvane_list::Reading::StandardLayout)),
            "MC.P: sound as far as it can be checked (E_LINE agrees with the file's length; 2 lines checked, " +
                std::to_string(built.DFile - zx81::ProgramOffset) +
                " bytes from 16509; 0 bytes of variables checked; D_FILE (28672) outside the image, no display "
                "file to check)");
  EXPECT_EQ(Lines(List(built.Image))[2], "  10 RAND USR 16514");
}

// Every single-bit flip of a structural byte of a real program is found:
// line lengths, the NEWLINEs that end lines, the numbers' markers, exponents
// and first mantissa bytes (outside strings, and but for values hidden on purpose), D_FILE, VARS and E_LINE; a flip of a line number
// wherever it breaks the order or the range.
std::vector<std::string> UndetectedFlips(const Bytes& image) {
  const CheckResult sound = CheckImage(image);
  if (sound.Outcome != Verdict::Sound) return {"not sound to begin with"};
  std::vector<size_t> structural = {3, 4, 7, 8, 11, 12};
  for (const tolvane_list::ProgramLine& line : sound.Lines) {
    structural.push_back(line.Offset + 2);
    structural.push_back(line.Offset + 3);
    structural.push_back(line.Offset + 4 + line.Length - 1);
    if (line.IsRem) continue;
    bool inString = false;
    for (size_t i = line.Offset + 4; i < line.Offset + 4 + line.Length - 1; ++i) {
      inString = inString != (image[i] == zx81::Quote);
      if (inString || image[i] != zx81::NumberMarker) continue;
      // A value hidden behind its text on purpose passes whatever it holds.
      const auto& hidden = line.HiddenNumbers;
      if (std::find(hidden.begin(), hidden.end(), i) == hidden.end()) structural.insert(structural.end(), {i, i + 1, i + 2});
      i += zx81::NumberBytes;
    }
  }
  std::vector<std::string> missed;
  auto flip = [&](size_t offset, int bit) {
    Bytes faulty = image;
    faulty[offset] ^= static_cast<uint8_t>(1 << bit);
    return CheckImage(faulty);
  };
  for (const size_t offset : structural) {
    for (int bit = 0; bit < 8; ++bit) {
      const CheckResult result = flip(offset, bit);
      if (result.Outcome != Verdict::Damaged && result.Outcome != Verdict::NotAnImage) {
        missed.push_back("offset " + std::to_string(offset) + " bit " + std::to_string(bit));
      }
    }
  }
  const auto& lines = sound.Lines;
  for (size_t n = 0; n < lines.size(); ++n) {
    for (int bit = 0; bit < 16; ++bit) {
      const int number = lines[n].Number ^ (1 << bit);
      const bool breaks = number > 9999 || (n > 0 && number <= lines[n - 1].Number) ||
                          (n + 1 < lines.size() && number >= lines[n + 1].Number);
      if (!breaks) continue;
      const CheckResult result = flip(lines[n].Offset + (bit < 8 ? 1 : 0), bit % 8);
      if (result.Outcome != Verdict::Damaged) {
        missed.push_back("line " + std::to_string(lines[n].Number) + " bit " + std::to_string(bit));
      }
    }
  }
  return missed;
}

TEST(Check, EveryStructuralBitFlip) {
  const auto folder = RealProgramsFolder();
  if (!folder) GTEST_SKIP() << "no ../shared/zx81-programs beside the source";
  for (const char* name : {"eel.p", "flicker.p", "simple.p", "simple-1k.p"}) {
    const Bytes image = ReadFile(*folder / name);
    EXPECT_EQ(UndetectedFlips(image), std::vector<std::string>{}) << name;
  }
  // And every real program of the wild folder the check finds sound, BASIC
  // or machine code, where it keeps a display file: the pointers' flips too.
  if (std::filesystem::is_directory(*folder / "wild")) {
    for (const auto& entry : std::filesystem::directory_iterator(*folder / "wild")) {
      const std::string extension = entry.path().extension();
      if (extension != ".p" && extension != ".P") continue;
      const Bytes image = ReadFile(entry.path());
      const CheckResult result = CheckImage(image);
      if (result.Outcome == Verdict::Sound) {
        EXPECT_EQ(UndetectedFlips(image), std::vector<std::string>{}) << entry.path().filename();
      }
      if (!result.DisplayChecked) continue;
      for (const size_t offset : {3u, 4u, 7u, 8u, 11u, 12u}) {
        for (int bit = 0; bit < 8; ++bit) {
          Bytes faulty = image;
          faulty[offset] ^= static_cast<uint8_t>(1 << bit);
          const CheckResult flipped = CheckImage(faulty);
          EXPECT_TRUE(flipped.Outcome == Verdict::Damaged || flipped.Outcome == Verdict::NotAnImage)
              << entry.path().filename() << " offset " << offset << " bit " << bit << ": "
              << tolvane_list::VerdictLine("", flipped);
        }
      }
    }
  }
  // And where the variables hold one of every kind.
  Program program = FaultBase(true);
  program.Variables.push_back(ForVariable('I', 1, 10, 2, 20));
  program.Variables.push_back(NumberArray('N', {2, 2}));
  program.Variables.push_back(NumberVariable("LONG", 7));
  EXPECT_EQ(UndetectedFlips(Build(program).Image), std::vector<std::string>{}) << "built";
}

}  // namespace
