/*
 * Follows the typed parameters to the options, names, files and messages they lead to. The first
 * two tests call the parsing and naming functions directly; the others run the program through
 * RunTolvane and compare its status, log and files. Those runs use relative paths, so a
 * ScratchFolder has to exist before a file is written and until the last one is read back.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "run/endings.h"
#include "run/run_program.h"
#include "test_support.h"

namespace {

using Parameters = std::vector<std::string>;

// Compared with the whole log of a run, so a change to the wording or the blank lines has to be
// made here and in the program together.
const char* const UsageText =
    "\n"
    "TOLVANE - V3.0\n"
    "Turns ZX81 cassette recordings into .P program images.\n"
    "\n"
    "Usage is : TOLVANE <file_name.raw> [options]\n"
    "\n"
    "-q for quiet\n"
    "\n"
    "-b for batch mode\n"
    "\n"
    "-p for problem tapes\n"
    "\n"
    "-s for sound on slower cpu's\n"
    "\n"
    "Generates file: <file_name.p>\n";

// Unknown parameters are skipped without an error and a repeated option changes nothing. "-p"
// lowers the pulse threshold from 5 to 4, and "-s" the tone delay from 40 ms to 1 ms.
TEST(CommandLine, OptionsAreWholeCaseSensitiveParametersAfterTheFirst) {
  struct Case {
    Parameters Given;
    bool Quiet, Batch;
    int16_t Threshold;
    uint16_t DelayMs;
  };
  const std::vector<Case> cases = {
      {{"A.RAW"}, false, false, 5, 40},
      {{"A.RAW", "-q"}, true, false, 5, 40},
      {{"A.RAW", "-b"}, false, true, 5, 40},
      {{"A.RAW", "-p"}, false, false, 4, 40},
      {{"A.RAW", "-s"}, false, false, 5, 1},
      {{"A.RAW", "-s", "-p", "-b", "-q"}, true, true, 4, 1},
      {{"A.RAW", "-q", "-q", "-x", "-q"}, true, false, 5, 40},
      {{"A.RAW", "-Q", "-B", "-qb", " -q", "q"}, false, false, 5, 40},
      {{"-q", "-b"}, false, true, 5, 40},  // parameter 1 is the file name, never an option
  };
  for (const Case& c : cases) {
    const RunSettings settings = ParseOptions(c.Given);
    EXPECT_EQ(settings.Quiet, c.Quiet) << c.Given.size();
    EXPECT_EQ(settings.Batch, c.Batch);
    EXPECT_EQ(settings.PulseThreshold, c.Threshold);
    EXPECT_EQ(settings.ToneDelayMs, c.DelayMs);
  }
}

// A name is cut to 12 characters, loses its last three and gains a P: "tape" becomes "T" and then
// "TP", and a name of two characters leaves just the "P". The shown names are upper-cased, while
// the image path keeps the typed case. Its P takes its case from the letters it replaces:
// "Game.Raw" gives "Game.P", but "Game.raw" gives "Game.p".
TEST(CommandLine, NamesShownAndFilesWritten) {
  struct Case {
    std::string Typed, InputName, OutputName, ImagePath;
  };
  const std::vector<Case> cases = {
      {"GAME.RAW", "GAME.RAW", "GAME.P", "GAME.P"},
      {"game.raw", "GAME.RAW", "GAME.P", "game.p"},
      {"Game.Raw", "GAME.RAW", "GAME.P", "Game.P"},
      {"TAPE1.WAV", "TAPE1.WAV", "TAPE1.P", "TAPE1.P"},
      {"tape", "TAPE", "TP", "tp"},          // no three-letter extension: still loses three
      {"AB", "AB", "P", "P"},
      {"ab", "AB", "P", "p"},
      {"-q", "-Q", "P", "p"},
      {"C:\\TAPES\\GAME.RAW", "C:\\TAPES\\GAM", "C:\\TAPES\\P", "C:\\TAPES\\P"},  // cut to 12 first
      // UTF-8: characters are counted, never bytes, and only a to z change case.
      {"ÉTÉ1234.RAW", "ÉTÉ1234.RAW", "ÉTÉ1234.P", "ÉTÉ1234.P"},  // 11 characters in 13 bytes
      {"été1234.raw", "éTé1234.RAW", "éTé1234.P", "été1234.p"},
      {"abcdefghijké.raw", "ABCDEFGHIJKé", "ABCDEFGHIP", "abcdefghip"},  // the 12th character is two bytes
      {"ÅÅÅÅÅÅÅÅÅÅÅÅÅÅ", "ÅÅÅÅÅÅÅÅÅÅÅÅ", "ÅÅÅÅÅÅÅÅÅP", "ÅÅÅÅÅÅÅÅÅp"},
      {"éé", "éé", "P", "p"},
      {"tape.€€€", "TAPE.€€€", "TAPE.P", "tape.p"},
  };
  for (const Case& c : cases) {
    // ImagePathFor is given the name already cut, whereas MakeInputName takes it as typed and does
    // the cutting itself.
    const std::string typed = CutName(c.Typed);
    EXPECT_EQ(MakeInputName(c.Typed), c.InputName) << c.Typed;
    EXPECT_EQ(DeriveOutputName(MakeInputName(c.Typed)), c.OutputName) << c.Typed;
    EXPECT_EQ(ImagePathFor(typed), c.ImagePath) << c.Typed;
  }
}

// Five parameters, the file name and four options, are the most a run takes; the second list has
// six. Showing the usage ends with the same status as a finished decode, so the log and the absent
// image tell the two apart.
TEST(CommandLine, UsageForNoParametersOrMoreThanFive) {
  for (const Parameters& given : {Parameters{}, Parameters{"A.RAW", "-q", "-b", "-p", "-s", "-q"}}) {
    ScratchFolder folder;
    const RunOutcome outcome = RunTolvane(given);
    EXPECT_EQ(outcome.Status, StatusDecoded);
    EXPECT_EQ(outcome.Log, UsageText);
    EXPECT_FALSE(FileExists("A.P"));
  }
}

// A 60-byte image with a short leader, to keep the many runs of the program quick.
std::vector<uint8_t> ShortRecording() {
  SynthOptions options;
  options.LeaderMs = 20;
  return SynthesiseRecording(MakeImage({.ELine = 16393 + 60}), "T", options);
}

// These cases need a file system that tells "game.raw" from "GAME.RAW"; elsewhere the two would be
// one file.
TEST(CommandLine, TypedNameIsMatchedAsTypedThenUpperThenIgnoringCase) {
  struct Case {
    std::vector<std::string> Files;
    std::string Typed;
    std::string Read;       // which file holds the recording; empty when none should be found
    std::string ImagePath;
  };
  const std::vector<Case> cases = {
      {{"game.raw"}, "game.raw", "game.raw", "game.p"},
      {{"GAME.RAW"}, "GAME.RAW", "GAME.RAW", "GAME.P"},
      {{"GAME.RAW"}, "game.raw", "GAME.RAW", "game.p"},
      {{"game.raw"}, "Game.Raw", "game.raw", "Game.P"},
      {{"game.raw", "GAME.RAW"}, "Game.raw", "GAME.RAW", "Game.p"},  // upper-cased comes first
      {{"game.raw", "Game.raw"}, "GAME.raw", "", ""},                 // two matches: none taken
      {{"sub/Tape.raw"}, "sub/TAPE.RAW", "sub/Tape.raw", "sub/TAPE.P"},
      // The image goes beside the recording found, whatever case its folder was typed in.
      {{"T/GAME.RAW"}, "t/game.raw", "T/GAME.RAW", "T/game.p"},
      {{"T/Game.Raw"}, "t/GAME.RAW", "T/Game.Raw", "T/GAME.P"},
  };
  for (const Case& c : cases) {
    ScratchFolder folder;
    std::filesystem::create_directory("sub");
    std::filesystem::create_directory("T");
    // The listed files start as three samples of silence, and the one that should be read is then
    // overwritten with the recording. Picking another file would therefore not produce the
    // expected image.
    for (const std::string& file : c.Files) WriteBytes(file, {128, 128, 128});
    if (!c.Read.empty()) WriteBytes(c.Read, ShortRecording());
    const RunOutcome outcome = RunTolvane({c.Typed, "-b", "-q"});
    if (c.Read.empty()) {
      EXPECT_EQ(outcome.Status, StatusFileError) << c.Typed;
      // With two equally good matches the run ends in a file error, so there is no image to
      // compare.
      continue;
    }
    EXPECT_EQ(outcome.Status, StatusDecoded) << c.Typed;
    EXPECT_EQ(ReadBytes(c.ImagePath), MakeImage({.ELine = 16393 + 60})) << c.Typed;
  }
}

TEST(CommandLine, FileErrorsReportTheNameAndLeaveTheRecordingIntact) {
  struct Case {
    const char* What;
    std::string Typed;
    // Runs inside the scratch folder of its case, just before the program starts.
    std::function<void()> Prepare;
    std::string Message;
  };
  const std::vector<uint8_t> recording = ShortRecording();
  // The link cases reach the recording under a second name. Creating the image there would empty
  // the recording, so comparing names is not enough to pass them.
  const std::vector<Case> cases = {
      {"missing recording", "NONE.RAW", [] {}, "\nFile Error: 'NONE.RAW' could not be opened as the input file.\n"},
      {"recording is a folder", "DIR.RAW", [] { std::filesystem::create_directory("DIR.RAW"); },
       "\nFile Error: 'DIR.RAW' could not be opened as the input file.\n"},
      {"image is a folder", "GAME.RAW", [&] { WriteBytes("GAME.RAW", recording); std::filesystem::create_directory("GAME.P"); },
       "\nFile Error: 'GAME.P' could not be created as the output file.\n"},
      {"image would be the recording", "P", [&] { WriteBytes("P", recording); },
       "\nFile Error: 'P' could not be created as the output file.\n"},
      {"image is a link to the recording", "GAME.RAW",
       [&] { WriteBytes("GAME.RAW", recording); std::filesystem::create_symlink("GAME.RAW", "GAME.P"); },
       "\nFile Error: 'GAME.P' could not be created as the output file.\n"},
      {"image is a hard link to the recording", "GAME.RAW",
       [&] { WriteBytes("GAME.RAW", recording); std::filesystem::create_hard_link("GAME.RAW", "GAME.P"); },
       "\nFile Error: 'GAME.P' could not be created as the output file.\n"},
      {"recording matched by case is the image", "p",
       [&] { WriteBytes("P", recording); std::filesystem::create_symlink("P", "p"); },
       "\nFile Error: 'P' could not be created as the output file.\n"},
  };
  for (const Case& c : cases) {
    ScratchFolder folder;
    c.Prepare();
    const RunOutcome outcome = RunTolvane({c.Typed, "-b", "-q"});
    EXPECT_EQ(outcome.Status, StatusFileError) << c.What;
    EXPECT_EQ(outcome.Log, c.Message) << c.What;
    // The missing recording and the folder have no content to compare. For "p" the read goes
    // through the link to "P", which holds the recording.
    if (FileExists(c.Typed) && !std::filesystem::is_directory(c.Typed)) {
      EXPECT_EQ(ReadBytes(c.Typed), recording) << c.What;
    }
  }
}

TEST(CommandLine, ReadOnlyRecordingCannotBeOpened) {
  if (geteuid() == 0) GTEST_SKIP() << "root opens read-only files for writing all the same";
  ScratchFolder folder;
  WriteBytes("RO.RAW", ShortRecording());
  // The file stays readable, yet the run must refuse it: the recording is opened for writing as
  // well as reading.
  chmod("RO.RAW", 0444);
  const RunOutcome outcome = RunTolvane({"RO.RAW", "-b", "-q"});
  EXPECT_EQ(outcome.Status, StatusFileError);
  EXPECT_EQ(outcome.Log, "\nFile Error: 'RO.RAW' could not be opened as the input file.\n");
  // The input is refused before an image is created.
  EXPECT_FALSE(FileExists("RO.P"));
}

}  // namespace
