// Writes a program as a ZX81 would have put it on a clean tape: raw unsigned
// 8-bit mono at 22050 Hz, silence at 128, each bit 4 or 9 pulses (150 us
// high well above tolvane's 160, 150 us low) and 1300 us of silence, a short
// leader before the name and a trailer after the last bit.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

// Writes the name codes then the image to `file`; false when a write fails.
bool WriteCleanRecording(std::FILE* file, const std::vector<uint8_t>& name, const std::vector<uint8_t>& image);
