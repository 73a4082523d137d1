// tolvane-prep: a sound card's recording of a tape side in, one clean raw
// recording per program found out, and a report of what was found.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

enum PrepStatus { PrepClean = 0, PrepFailed = 1, PrepNothingFound = 2, PrepWarnings = 3 };

// Runs the program with these parameters (without the program's own name),
// writing its report to `out` and its messages to `err`; returns the exit status.
int RunPrep(const std::vector<std::string>& parameters, std::ostream& out, std::ostream& err);

// The names of the outputs of `input` when it holds `count` programs:
// SIDE_A.WAV gives SIDE_A1.RAW, ... (two digits from ten programs on), the
// stem cut so that each name fits 12 characters, ".raw" when the input's
// extension has no capital.
std::vector<std::string> OutputNames(const std::string& input, size_t count);

// A tape name as text (UTF-8): ZX81 codes, the last with its top bit; the
// ZX81's graphics as the nearest block shapes.
std::string TapeNameText(const std::vector<uint8_t>& codes);
