/*
 * Assembles ZX81 program images in memory. Small encoders turn text, numbers, keywords and
 * variables into byte strings; callers gather these in a Program, and Build lays them out as
 * system variables, lines, display file and variables, in that order. While it appends, Build
 * notes the offsets where parts begin, and it writes the address pointers last because they depend
 * on the final sizes. RemImage takes the same path with a single line of a chosen size.
 */
#include "image_builder.h"

#include <cmath>
#include <stdexcept>

#include "zx81/zx81.h"

namespace listtest {
namespace {

// The order of Punctuation is that of the character codes from Quote up, so a character's index is
// its distance from Quote: "$" at index 2 becomes Quote + 2. Inserting or reordering characters
// shifts the codes of those after them.
uint8_t Code(char typed) {
  static constexpr std::string_view Punctuation = "\"#$:?()><=+-*/;,.";
  if (typed == ' ') return zx81::Space;
  if (typed >= '0' && typed <= '9') return static_cast<uint8_t>(zx81::Digit0 + (typed - '0'));
  if (typed >= 'A' && typed <= 'Z') return static_cast<uint8_t>(zx81::LetterA + (typed - 'A'));
  if (typed >= 'a' && typed <= 'z') return static_cast<uint8_t>(0x80 | (zx81::LetterA + (typed - 'a')));
  const size_t at = Punctuation.find(typed);
  if (at == std::string_view::npos) throw std::invalid_argument(std::string("no ZX81 code for ") + typed);
  return static_cast<uint8_t>(zx81::Quote + at);
}

void Append(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }

// Turns an offset in the file into the machine address it loads at: offset 3 becomes 16396, as the
// image starts at 16393.
void PutAddress(Bytes& image, const zx81::SystemVariable& variable, size_t offset) {
  PutWord(image, variable.Offset(), static_cast<uint16_t>(zx81::ImageStart + offset));
}

}  // namespace

// Searches the token table backwards, from text to code; the name must match the table's text
// exactly.
Bytes Keyword(std::string_view name) {
  for (unsigned code = 64; code < 256; ++code) {
    if (zx81::TokenText(static_cast<uint8_t>(code)) == name) return {static_cast<uint8_t>(code)};
  }
  throw std::invalid_argument("no keyword " + std::string(name));
}

Bytes Text(std::string_view typed) {
  Bytes codes;
  for (const char c : typed) codes.push_back(Code(c));
  return codes;
}

// Floating point with the exponent plus 128 in the first byte and a 32-bit mantissa from 0.5 up to
// 1. The mantissa's top bit is 1 by that range, so its place holds the sign. 10 is 0.625 * 2^4,
// giving 84 20 00 00 00; -10 gives 84 A0 00 00 00.
Bytes FiveBytes(double value) {
  // Zero has no mantissa in that range; it is five zero bytes.
  if (value == 0) return Bytes(5, 0);
  int exponent = 0;
  const double mantissa = std::frexp(std::fabs(value), &exponent);
  auto bits = static_cast<uint64_t>(std::llround(std::ldexp(mantissa, 32)));
  // Rounding a mantissa just below 1 can carry into a 33rd bit; halving it and raising the
  // exponent keeps the value.
  if (bits >> 32) {
    bits >>= 1;
    ++exponent;
  }
  const auto top = static_cast<uint8_t>(((bits >> 24) & 0x7F) | (value < 0 ? 0x80 : 0));
  return {static_cast<uint8_t>(exponent + 128), top, static_cast<uint8_t>(bits >> 16),
          static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits)};
}

Bytes Number(std::string_view text) {
  Bytes bytes = Text(text);
  bytes.push_back(zx81::NumberMarker);
  Append(bytes, FiveBytes(std::stod(std::string(text))));
  return bytes;
}

Bytes Body(std::initializer_list<Bytes> pieces) {
  Bytes body;
  for (const Bytes& piece : pieces) Append(body, piece);
  return body;
}

Bytes NumberVariable(std::string_view name, double value) {
  Bytes bytes = Text(name);
  if (bytes.size() == 1) {
    // The top three bits give the kind and the low five the letter: A, code 0x26, becomes 0x66.
    bytes[0] = static_cast<uint8_t>(0x60 | (bytes[0] - 0x20));
  } else {
    // A longer name has its own kind bits in the first byte, and bit 7 of its last character marks
    // where the name ends.
    bytes[0] = static_cast<uint8_t>(0xA0 | (bytes[0] - 0x20));
    bytes.back() |= 0x80;
  }
  Append(bytes, FiveBytes(value));
  return bytes;
}

Bytes StringVariable(char letter, std::string_view typed) {
  const Bytes text = Text(typed);
  Bytes bytes = {static_cast<uint8_t>(0x40 | (Code(letter) - 0x20)), static_cast<uint8_t>(text.size()),
                 static_cast<uint8_t>(text.size() >> 8)};
  Append(bytes, text);
  return bytes;
}

namespace {

Bytes Array(uint8_t kind, char letter, const std::vector<uint16_t>& dimensions, size_t elementBytes) {
  size_t elements = 1;
  for (const uint16_t size : dimensions) elements *= size;
  // Counts what follows the length field: the dimension count, two bytes per dimension and the
  // elements. A character array (2,3) has 1 + 4 + 6 = 11.
  const size_t length = 1 + 2 * dimensions.size() + elements * elementBytes;
  Bytes bytes = {static_cast<uint8_t>(kind | (Code(letter) - 0x20)), static_cast<uint8_t>(length),
                 static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(dimensions.size())};
  for (const uint16_t size : dimensions) {
    bytes.push_back(static_cast<uint8_t>(size));
    bytes.push_back(static_cast<uint8_t>(size >> 8));
  }
  // Numbers start as 0, characters as spaces: both all zero bytes.
  bytes.resize(bytes.size() + elements * elementBytes, 0);
  return bytes;
}

}  // namespace

Bytes NumberArray(char letter, const std::vector<uint16_t>& dimensions) {
  return Array(0x80, letter, dimensions, zx81::NumberBytes);
}

Bytes CharacterArray(char letter, const std::vector<uint16_t>& dimensions) {
  return Array(0xC0, letter, dimensions, 1);
}

Bytes ForVariable(char letter, double value, double limit, double step, uint16_t line) {
  Bytes bytes = {static_cast<uint8_t>(0xE0 | (Code(letter) - 0x20))};
  Append(bytes, FiveBytes(value));
  Append(bytes, FiveBytes(limit));
  Append(bytes, FiveBytes(step));
  bytes.push_back(static_cast<uint8_t>(line));
  bytes.push_back(static_cast<uint8_t>(line >> 8));
  return bytes;
}

Bytes RemImage(size_t length, const std::function<uint8_t(size_t offset)>& byteAt) {
  // The system variables, the line's number, length, REM and NEWLINE, the
  // display file's 25 NEWLINEs and the variables' end marker.
  constexpr size_t Around = zx81::ProgramOffset + 4 + 2 + zx81::DisplayNewlines + 1;
  // Also keeps the subtraction in the loop bound from wrapping below zero.
  if (length < Around) throw std::invalid_argument("no room for a REM");
  Bytes rem = Keyword("REM");
  // Starts past the line's four header bytes and the REM code, and stops before its NEWLINE, the
  // display file and the end marker. A length of 148 leaves no bytes to fill, 150 leaves offsets
  // 121 and 122.
  for (size_t offset = zx81::ProgramOffset + 5; offset < length - 1 - zx81::DisplayNewlines - 1; ++offset)
    rem.push_back(byteAt(offset));
  Program program;
  program.Lines = {{0, rem}};
  return Build(program).Image;
}

// Bounds are checked: an offset outside the image throws std::out_of_range.
void PutWord(Bytes& image, size_t offset, uint16_t value) {
  image.at(offset) = static_cast<uint8_t>(value);
  image.at(offset + 1) = static_cast<uint8_t>(value >> 8);
}

uint16_t GetWord(const Bytes& image, size_t offset) {
  return static_cast<uint16_t>(image.at(offset) | (image.at(offset + 1) << 8));
}

BuiltImage Build(const Program& program) {
  BuiltImage built;
  Bytes& image = built.Image;
  image.assign(zx81::ProgramOffset, 0);
  image[zx81::DF_SZ.Offset()] = 2;
  image[zx81::MARGIN.Offset()] = 55;
  image[zx81::CDFLAG.Offset()] = 0x40;
  PutWord(image, zx81::MEM.Offset(), zx81::MEMBOT.Address);
  PutWord(image, zx81::LAST_K.Offset(), 0xFFFF);
  PutWord(image, zx81::FRAMES.Offset(), 0xF123);
  image[zx81::PRBUFF.Offset() + zx81::PRBUFF.Size - 1] = zx81::Newline;
  // The listing shows its cursor at the line E_PPC names, here the first.
  if (!program.Lines.empty()) PutWord(image, zx81::E_PPC.Offset(), program.Lines.front().first);

  for (const auto& [number, body] : program.Lines) {
    built.LineOffsets.push_back(image.size());
    // A line's number is stored high byte first, unlike its length and the other words of the
    // image.
    image.push_back(static_cast<uint8_t>(number >> 8));
    image.push_back(static_cast<uint8_t>(number));
    // Counts the closing NEWLINE but not the four header bytes.
    const size_t length = body.size() + 1;
    image.push_back(static_cast<uint8_t>(length));
    image.push_back(static_cast<uint8_t>(length >> 8));
    // Markers of numbers: every 0x7E in a line that is not a REM.
    for (size_t i = 0; i < body.size() && body[0] != zx81::Rem; ++i) {
      if (body[i] == zx81::NumberMarker) {
        // The body is not appended yet, so image.size() is still the offset where it will start.
        built.Markers.push_back(image.size() + i);
        // Steps over the value, whose bytes may themselves be 0x7E.
        i += zx81::NumberBytes;
      }
    }
    Append(image, body);
    image.push_back(zx81::Newline);
  }

  built.DFile = image.size();
  image.push_back(zx81::Newline);
  // Row 0 is the NEWLINE that opens the display file, so 25 NEWLINEs make 24 rows, and Screen[0]
  // goes to row 1.
  for (unsigned row = 1; row < program.DisplayNewlines; ++row) {
    Bytes line = row - 1 < program.Screen.size() ? Text(program.Screen[row - 1]) : Bytes{};
    // Pads short rows and cuts long ones to 32 columns; the full display file is then 1 + 24 * 33
    // = 793 bytes.
    if (program.Expanded) line.resize(zx81::ScreenColumns, zx81::Space);
    Append(image, line);
    image.push_back(zx81::Newline);
  }

  built.Vars = image.size();
  for (const Bytes& variable : program.Variables) Append(image, variable);
  image.push_back(zx81::VariablesEndMarker);

  PutAddress(image, zx81::D_FILE, built.DFile);
  PutAddress(image, zx81::DF_CC, built.DFile + 1);
  PutAddress(image, zx81::VARS, built.Vars);
  // The image ends here, so any byte appended later would make E_LINE disagree with its length.
  PutAddress(image, zx81::E_LINE, image.size());
  PutAddress(image, zx81::STKBOT, image.size());
  PutAddress(image, zx81::STKEND, image.size());
  // Points just past the last line, so no line is set to run after loading.
  PutAddress(image, zx81::NXTLIN, built.DFile);
  PutAddress(image, zx81::CH_ADD, built.DFile - 1);
  return built;
}

}  // namespace listtest
