// The intro screen, the decoding screen, and the fixed places on the decoding
// screen that the decoder and the run endings fill in.
#pragma once

#include <string_view>

struct FieldPosition {
  int Column;
  int Row;
};

// Each bracketed field starts just inside its opening bracket.
constexpr FieldPosition TapeNameField{18, 9};
constexpr FieldPosition StatusField{10, 11};
constexpr FieldPosition ExpectedSizeField{22, 13};
constexpr FieldPosition BytesWrittenField{17, 15};
constexpr FieldPosition SystemVariablesTitle{1, 17};
constexpr FieldPosition DFileField{1, 19};
constexpr FieldPosition VarsField{1, 20};
constexpr FieldPosition ELineField{1, 21};
constexpr FieldPosition StkBotField{40, 19};
constexpr FieldPosition StkEndField{40, 20};
constexpr FieldPosition FramesField{40, 21};
constexpr FieldPosition EndLineField{1, 23};

// The notice line under the title of every screen and of the usage text.
constexpr std::string_view NoticeLine = "Turns ZX81 cassette recordings into .P program images.";

void PlaceAt(FieldPosition field);
// Overwrites a bracketed field with a number and "]", nothing erased first.
void WriteField(FieldPosition field, unsigned value);

void ShowIntro();
void ShowDecodingScreen();
