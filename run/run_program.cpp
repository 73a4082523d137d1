/*
 * Takes one run from its parameters to an exit status. RunProgram reads the options, finds the
 * recording in whatever letter case the disk holds it, creates the image beside it and hands over
 * to DecodeTape. The recording must be open before the image is created, because CreateImageFile
 * compares the two to refuse overwriting the input. Endings and fatal reports arrive here as
 * RunEnded and signals as Interrupted, and both become return values.
 */
#include "run/run_program.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>

#include "console/console.h"
#include "run/endings.h"
#include "run/files.h"
#include "run/screens.h"
#include "tape/stream_decoder.h"

RunSettings Settings;
DecoderState Decoder;
std::string InputName;
std::string OutputName;

namespace {

constexpr size_t NameLimit = 12;
constexpr size_t MostParameters = 5;

bool Exists(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0;
}

// Where the character after the first `count` characters of a UTF-8 text
// starts (the text's length when it has no more). A byte that does not
// continue a character (10xxxxxx) starts one, so a stray byte counts as one.
size_t CharactersEnd(std::string_view text, size_t count) {
  // With count 1 and "éA", the first byte uses up the count, the second only continues the
  // character, and the A at offset 2 is returned.
  for (size_t at = 0; at < text.size(); ++at) {
    if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue;
    if (count == 0) return at;
    --count;
  }
  return text.size();
}

size_t CharacterCount(std::string_view text) {
  size_t count = 0;
  for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return count;
}

// The text less its last three characters (nothing when it has three or fewer).
std::string WithoutLastThree(const std::string& text) {
  const size_t count = CharacterCount(text);
  // "game.raw" has eight characters, so five stay: "game.", with the dot, and callers add just the
  // letter.
  return text.substr(0, CharactersEnd(text, count > 3 ? count - 3 : 0));
}

std::string UpperCase(std::string text) {
  // Only ASCII letters change, so the bytes of a longer UTF-8 character stay intact.
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

void ReportFileError(const std::string& name, const char* what) {
  EndLine();
  WriteText("File Error: '" + name + "' could not be " + what);
  EndLine();
}

}  // namespace

void ShowUsage() {
  for (std::string_view line :
       {"", "TOLVANE - V3.0", NoticeLine.data(), "", "Usage is : TOLVANE <file_name.raw> [options]", "",
        "-q for quiet", "", "-b for batch mode", "", "-p for problem tapes", "",
        "-s for sound on slower cpu's", "", "Generates file: <file_name.p>"}) {
    WriteText(line);
    EndLine();
  }
}

RunSettings ParseOptions(const std::vector<std::string>& parameters) {
  auto present = [&](std::string_view option) {
    // The search skips the file name and so needs at least one parameter, which RunProgram has
    // checked. Options match exactly: "-Q" is not "-q".
    return std::find(parameters.begin() + 1, parameters.end(), option) != parameters.end();
  };
  RunSettings settings;
  settings.Quiet = present("-q");
  settings.PulseThreshold = present("-p") ? 4 : 5;
  settings.Batch = present("-b");
  settings.ToneDelayMs = present("-s") ? 1 : 40;
  return settings;
}

std::string CutName(const std::string& parameter) {
  return parameter.substr(0, CharactersEnd(parameter, NameLimit));
}

std::string MakeInputName(const std::string& parameter) { return UpperCase(CutName(parameter)); }

std::string DeriveOutputName(const std::string& inputName) { return WithoutLastThree(inputName) + "P"; }

std::string FindRecording(const std::string& typed) {
  // The exact spelling wins, then the upper-case one; only after both fail is the folder searched
  // without regard to case.
  if (Exists(typed)) return typed;
  if (Exists(UpperCase(typed))) return UpperCase(typed);
  const size_t slash = typed.rfind('/');
  std::string folder = slash == std::string::npos ? "" : typed.substr(0, slash + 1);
  const std::string entry = typed.substr(folder.size());
  if (!folder.empty() && !Exists(folder) && Exists(UpperCase(folder))) folder = UpperCase(folder);
  DIR* listing = opendir(folder.empty() ? "." : folder.c_str());
  if (listing == nullptr || entry.empty()) {
    if (listing != nullptr) closedir(listing);
    return "";
  }
  std::string match;
  int matches = 0;
  while (const dirent* item = readdir(listing)) {
    if (strcasecmp(item->d_name, entry.c_str()) == 0) {
      match = folder + item->d_name;
      ++matches;
    }
  }
  closedir(listing);
  // Two entries that differ only in case leave the choice open, so neither is taken and the caller
  // reports a file error.
  return matches == 1 ? match : "";
}

std::string ImagePathFor(const std::string& typed) {
  const std::string kept = WithoutLastThree(typed);
  const std::string extension = typed.substr(kept.size());
  // One capital among the last three characters is enough: "game.raw" gives "game.p", "game.Raw"
  // gives "game.P".
  const bool capital = std::any_of(extension.begin(), extension.end(),
                                   [](char c) { return c >= 'A' && c <= 'Z'; });
  return kept + (capital ? "P" : "p");
}

std::string ImagePathBeside(const std::string& recording, const std::string& typed) {
  std::string image = ImagePathFor(typed);
  // The recording found differs from the name typed only in the case of its
  // letters, so its folder part is as long as the typed one.
  const size_t slash = typed.rfind('/');
  // If "tapes/game.raw" was found under "TAPES/", the image becomes "TAPES/game.p". The size test
  // skips names so short that dropping three characters cut into the folder part.
  if (slash != std::string::npos && slash + 1 < image.size()) image.replace(0, slash + 1, recording, 0, slash + 1);
  return image;
}

int RunProgram(const std::vector<std::string>& parameters) {
  // Both globals start afresh, so a second run in the same process inherits nothing from the
  // first.
  Settings = RunSettings{};
  Decoder = DecoderState{};
  try {
    if (parameters.empty() || parameters.size() > MostParameters) {
      ShowUsage();
      return StatusDecoded;
    }
    Settings = ParseOptions(parameters);
    if (Settings.Batch) ReadKeysOnlyFromTerminal();
    const std::string typed = CutName(parameters[0]);
    InputName = MakeInputName(typed);
    const std::string recording = FindRecording(typed);
    if (recording.empty() || !OpenSampleFile(recording)) {
      ReportFileError(InputName, "opened as the input file.");
      return StatusFileError;
    }
    OutputName = DeriveOutputName(InputName);
    if (!CreateImageFile(ImagePathBeside(recording, typed))) {
      ReportFileError(OutputName, "created as the output file.");
      // No image is open at this point, so this closes just the recording.
      CloseFilesQuietly(false);
      return StatusFileError;
    }
    GatherImageBytes(Settings.Quiet);
    BeforeScreenOutput(WriteGatheredImage);  // the screen never counts a byte the file lacks
    SetForeground(14);
    SetBackground(8);
    ClearScreen();
    if (!Settings.Batch) ShowIntro();
    ShowDecodingScreen();
    // Returns normally only after a complete decode; the other endings leave by throwing.
    DecodeTape();
    return StatusDecoded;
  } catch (const RunEnded& ended) {
    return ended.Status;
  } catch (const Interrupted& interruption) {
    // The image keeps every byte decoded so far, as at the end of a recording.
    StopTone();
    // The quiet close reports no failure, so nothing is thrown from inside this handler by a
    // failed write.
    CloseFilesQuietly(true);
    PlaceCursor(1, ScreenRows - 1);
    FinishScreen();
    return 128 + interruption.Signal;
  }
}
