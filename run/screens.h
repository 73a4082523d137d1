// The intro screen, the decoding screen, and the fixed places on the decoding
// screen that the decoder and the run endings fill in.
#pragma once

#include <string_view>

#include "run/decoder_seam.h"  // FieldPosition, the fields, PlaceAt, WriteField

// The notice line under the title of every screen and of the usage text.
constexpr std::string_view NoticeLine = "Turns ZX81 cassette recordings into .P program images.";

void ShowIntro();
void ShowDecodingScreen();
