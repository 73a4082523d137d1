// Builds structurally sound ZX81 program images to order, for the tests of
// the check and the listing: BASIC lines with their numbers' five bytes, the
// display file expanded or collapsed, variables of every kind. Each test then
// puts one fault into one place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace listtest {

using Bytes = std::vector<uint8_t>;

// The code of a keyword or function by its name ("PRINT", "INKEY$", "**").
Bytes Keyword(std::string_view name);
// Typed characters: A-Z, 0-9, space, the ZX81's punctuation, "#" for the
// pound sign; lower-case letters stand for inverse capitals.
Bytes Text(std::string_view typed);
// A number as typed: its text, 0x7E and the five bytes of its value.
Bytes Number(std::string_view text);
// The five bytes of a value.
Bytes FiveBytes(double value);
// The pieces of a line body, one after another.
Bytes Body(std::initializer_list<Bytes> pieces);

// Variables, as the ZX81 stores them.
Bytes NumberVariable(std::string_view name, double value);  // one letter or longer
Bytes StringVariable(char letter, std::string_view typed);
Bytes NumberArray(char letter, const std::vector<uint16_t>& dimensions);
Bytes CharacterArray(char letter, const std::vector<uint16_t>& dimensions);
Bytes ForVariable(char letter, double value, double limit, double step, uint16_t line);

struct Program {
  std::vector<std::pair<uint16_t, Bytes>> Lines;  // number, body without its NEWLINE
  bool Expanded = false;            // a full display file (793 bytes) or a collapsed one
  std::vector<std::string> Screen;  // typed text of the display's first lines
  unsigned DisplayNewlines = 25;    // anything else makes a faulty display file
  std::vector<Bytes> Variables;
};

struct BuiltImage {
  Bytes Image;
  std::vector<size_t> LineOffsets;  // each line's number
  std::vector<size_t> Markers;      // each number's 0x7E
  size_t DFile = 0;                 // offsets of the display file and the variables
  size_t Vars = 0;
};

BuiltImage Build(const Program& program);

// A sound program of `length` bytes (148 at least), as machine code is kept:
// line 0 a REM whose byte at each offset of the file is byteAt(offset), a
// collapsed display file, no variables.
Bytes RemImage(size_t length, const std::function<uint8_t(size_t offset)>& byteAt);

// Little-endian word access for putting faults in.
void PutWord(Bytes& image, size_t offset, uint16_t value);
uint16_t GetWord(const Bytes& image, size_t offset);

}  // namespace listtest
