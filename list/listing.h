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

// The lines the check found sound, the variables if they were checked and,
// with Screen, the display file if it was checked. Each line of text ends in "\n".
std::string ListImage(std::span<const uint8_t> image, const CheckResult& result, const ListingOptions& options);

// A value as the listing shows it: integers in full, others in up to
// eight significant digits, E notation for the very large and very small.
std::string FormatNumber(double value);

}  // namespace tolvane_list
