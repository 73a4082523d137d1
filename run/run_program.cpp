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

std::string UpperCase(std::string text) {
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
    return std::find(parameters.begin() + 1, parameters.end(), option) != parameters.end();
  };
  RunSettings settings;
  settings.Quiet = present("-q");
  settings.PulseThreshold = present("-p") ? 4 : 5;
  settings.Batch = present("-b");
  settings.ToneDelayMs = present("-s") ? 1 : 40;
  return settings;
}

std::string MakeInputName(const std::string& parameter) {
  return UpperCase(parameter.substr(0, NameLimit));
}

std::string DeriveOutputName(const std::string& inputName) {
  const size_t keep = inputName.size() > 3 ? inputName.size() - 3 : 0;
  return inputName.substr(0, keep) + "P";
}

std::string FindRecording(const std::string& typed) {
  if (Exists(typed)) return typed;
  if (Exists(UpperCase(typed))) return UpperCase(typed);
  const size_t slash = typed.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : typed.substr(0, slash + 1);
  const std::string entry = typed.substr(folder.size());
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
  return matches == 1 ? match : "";
}

std::string ImagePathFor(const std::string& typed) {
  const size_t keep = typed.size() > 3 ? typed.size() - 3 : 0;
  const std::string extension = typed.substr(keep);
  const bool capital = std::any_of(extension.begin(), extension.end(),
                                   [](char c) { return c >= 'A' && c <= 'Z'; });
  return typed.substr(0, keep) + (capital ? "P" : "p");
}

int RunProgram(const std::vector<std::string>& parameters) {
  Settings = RunSettings{};
  Decoder = DecoderState{};
  try {
    if (parameters.empty() || parameters.size() > MostParameters) {
      ShowUsage();
      return StatusDecoded;
    }
    Settings = ParseOptions(parameters);
    const std::string typed = parameters[0].substr(0, NameLimit);
    InputName = MakeInputName(typed);
    const std::string recording = FindRecording(typed);
    if (recording.empty() || !OpenSampleFile(recording)) {
      ReportFileError(InputName, "opened as the input file.");
      return StatusFileError;
    }
    OutputName = DeriveOutputName(InputName);
    if (!CreateImageFile(ImagePathFor(typed))) {
      ReportFileError(OutputName, "created as the output file.");
      CloseFilesQuietly(false);
      return StatusFileError;
    }
    SetForeground(14);
    SetBackground(8);
    ClearScreen();
    if (!Settings.Batch) ShowIntro();
    ShowDecodingScreen();
    DecodeTape();
    return StatusDecoded;
  } catch (const RunEnded& ended) {
    return ended.Status;
  } catch (const Interrupted& interruption) {
    // The image keeps every byte decoded so far, as at the end of a recording.
    StopTone();
    CloseFilesQuietly(true);
    PlaceCursor(1, ScreenRows - 1);
    FinishScreen();
    return 128 + interruption.Signal;
  }
}
