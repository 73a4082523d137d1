// The entry of a run: command line, file names, opening the files, and the
// sequence of screens and decoding.
#pragma once

#include <string>
#include <vector>

#include "tolvane.h"

extern std::string InputName;   // parameter 1 cut to 12 characters, upper-cased
extern std::string OutputName;  // InputName less its last three characters, plus "P"

// The whole run for the given parameters (without the program's own name);
// returns the exit status.
int RunProgram(const std::vector<std::string>& parameters);

void ShowUsage();
RunSettings ParseOptions(const std::vector<std::string>& parameters);
// Parameter 1 cut to its first 12 characters (UTF-8 characters, not bytes).
std::string CutName(const std::string& parameter);
std::string MakeInputName(const std::string& parameter);
std::string DeriveOutputName(const std::string& inputName);

// Linux names are case-sensitive while the screens show names upper-cased.
// The recording typed is looked for as typed, then upper-cased, then as the
// one entry of its folder that matches regardless of case; empty when none is.
std::string FindRecording(const std::string& typed);
// The image file for a typed name: its case kept, with "p" or "P" to match
// its extension.
std::string ImagePathFor(const std::string& typed);
// The image file beside the recording found for the typed name: in the
// recording's folder, the file name in the typed case.
std::string ImagePathBeside(const std::string& recording, const std::string& typed);
