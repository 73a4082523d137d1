// The listing of a checked image: its BASIC lines as the ZX81's LIST shows
// them, then its variables with their values, and on request the display file.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "list/image_check.h"

namespace tolvane_list {

struct ListingOptions {
  // Inverse characters in reverse video (for a terminal); otherwise each run
  // of them is put in square brackets, which the ZX81 has no character for.
  bool ReverseVideo = false;
  bool Screen = false;  // the display file as it was when the program was saved
};

// The lines the check found sound (those of a damaged image up to its first
// fault, with a line that marks the fault), the variables if they were checked
// and, with Screen, the display file if it was checked. The line E_PPC names
// has LIST's cursor, an inverse ">", after its number. Each line of text ends in "\n".
std::string ListImage(std::span<const uint8_t> image, const CheckResult& result, const ListingOptions& options);

// A value as the ZX81's PRINT shows it: eight significant digits at most,
// rounded, no 0 before the point (".25"), whole numbers in full up to
// 9999999999999, E notation from 1E+13 up and below .00001 (1.5E-6).
std::string FormatNumber(double value);

}  // namespace tolvane_list
