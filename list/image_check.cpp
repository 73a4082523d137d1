#include "list/image_check.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "list/listing.h"
#include "zx81/zx81.h"

namespace tolvane_list {
namespace {

using zx81::Newline;
using zx81::NumberMarker;

// The largest image: E_LINE is a 16-bit address.
constexpr size_t LargestImage = 0xFFFF - zx81::ImageStart;

std::string Hex(uint8_t byte) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", byte);
  return text;
}

std::string Number(size_t value) { return std::to_string(value); }

// A byte a bit or two from the one wanted: one damaged (a bit lost, or two
// swapped by a dropout), never one a program put there on purpose.
bool NearByte(uint8_t found, uint8_t wanted) { return std::popcount(static_cast<unsigned>(found ^ wanted)) <= 2; }

std::string Plural(size_t count, const char* one, const char* many) {
  return Number(count) + " " + (count == 1 ? one : many);
}

// The address of a file offset, as the ZX81 sees it.
size_t AddressOf(size_t offset) { return zx81::ImageStart + offset; }

// The file offset an address stands for, or SIZE_MAX below the image.
size_t OffsetOfAddress(uint16_t address) {
  return address < zx81::ImageStart ? SIZE_MAX : static_cast<size_t>(address - zx81::ImageStart);
}

// How the chain of lines may end: exactly at D_FILE, or (looking for the
// usual layout without trusting D_FILE) at the NEWLINE that starts a display file.
enum class ChainEnd { AtLimit, AtDisplay };

struct LineWalk {
  std::vector<ProgramLine> Lines;
  size_t End = 0;  // where the lines stopped: the end of the last sound line
  std::optional<Fault> FirstFault;
};

struct DisplayWalk {
  size_t End = 0;  // just past the 25th NEWLINE
  std::optional<Fault> FirstFault;
};

struct VariablesWalk {
  size_t Bytes = 0;  // up to the end marker, not counting it
  std::optional<Fault> FirstFault;
};

class Checker {
 public:
  Checker(std::span<const uint8_t> image, Reading reading)
      : Image(image), Size(image.size()), File(image), Strict(reading == Reading::StandardLayout) {}

  CheckResult Run();

 private:
  std::span<const uint8_t> Image;
  size_t Size;   // what LOAD reads: up to E_LINE, once that is known
  std::span<const uint8_t> File;  // the whole file
  bool Strict;   // the standard layout only, nothing of a program's own
  mutable std::vector<std::string> Notes;
  mutable std::vector<std::string> Own;  // what the program's own layout does

  uint16_t Word(size_t offset) const {
    return static_cast<uint16_t>(Image[offset] | (Image[offset + 1] << 8));
  }
  uint16_t Variable(const zx81::SystemVariable& variable) const {
    return variable.Size == 1 ? Image[variable.Offset()] : Word(variable.Offset());
  }

  std::optional<Fault> CheckLength();
  LineWalk WalkLines(size_t start, size_t limit, ChainEnd end) const;
  bool EndsInNextNewline(size_t next, size_t limit, ChainEnd end) const;
  std::optional<Fault> ReadLine(size_t position, size_t limit, ChainEnd end, int previous,
                                ProgramLine& line) const;
  bool LineFollows(size_t position, size_t limit, ChainEnd end, int previous) const;
  std::optional<Fault> SwallowedLines(size_t position, size_t length, int number) const;
  void ScanBasic(size_t start, size_t end, size_t limit, uint16_t number, size_t& newline,
                 std::optional<Fault>& numberFault, std::vector<size_t>& hidden) const;
  std::optional<Fault> CheckNumber(const std::string& text, size_t marker, size_t lineEnd,
                                   uint16_t number, bool& hidden) const;
  DisplayWalk WalkDisplay(size_t start) const;
  // To the end marker as the image's last byte, or with toMarker, to the
  // first end marker wherever it is.
  VariablesWalk WalkVariables(size_t start, bool toMarker = false) const;
  std::optional<Fault> CheckDisplay(size_t dFile, size_t vars) const;
  std::optional<Fault> CheckOtherVariables(const std::vector<ProgramLine>& lines, size_t dFile, size_t vars) const;
  bool DataInVariables(size_t vars, const VariablesWalk& walk) const;
  std::optional<Fault> EndMarkerAfterELine() const;
  std::vector<ProgramLine> ChainForListing(size_t start, size_t dFile) const;
  CheckResult OwnLayout(size_t dFile, size_t vars);
};

std::optional<Fault> Checker::CheckLength() {
  const uint16_t eLine = Variable(zx81::E_LINE);
  const size_t expected = OffsetOfAddress(eLine);
  if (expected == Size) return std::nullopt;
  // The variables' walk tells whether E_LINE or the file's length is wrong.
  const size_t vars = OffsetOfAddress(Variable(zx81::VARS));
  if (vars >= zx81::ProgramOffset && vars < Size && !WalkVariables(vars).FirstFault) {
    return Fault{zx81::E_LINE.Offset(), "E_LINE should be " + Number(AddressOf(Size)) +
                                            " (the variables end with the file), found " + Number(eLine)};
  }
  if (expected != SIZE_MAX && expected < Size) {
    return Fault{expected >= zx81::ProgramOffset ? expected : zx81::E_LINE.Offset(),
                 "the image should end here (E_LINE " + Number(eLine) + "), but the file runs on for " +
                     Plural(Size - expected, "more byte", "more bytes")};
  }
  if (expected == SIZE_MAX) {
    return Fault{zx81::E_LINE.Offset(),
                 "E_LINE of at least " + Number(zx81::ProgramStart) + ", found " + Number(eLine)};
  }
  return Fault{Size, "the file ends here, " + Plural(expected - Size, "byte", "bytes") +
                         " before the end E_LINE (" + Number(eLine) + ") gives"};
}

bool Checker::LineFollows(size_t position, size_t limit, ChainEnd end, int previous) const {
  if (end == ChainEnd::AtLimit && position == limit) return true;
  if (end == ChainEnd::AtDisplay && position < Size && Image[position] == Newline) return true;
  if (position + 4 > limit) return false;
  const int number = (Image[position] << 8) | Image[position + 1];
  if (number > zx81::MaxLineNumber || number <= previous) return false;
  const size_t length = Word(position + 2);
  if (length < 2) return false;
  const size_t lineEnd = position + 4 + length - 1;
  if (lineEnd < limit && Image[lineEnd] == Newline) return true;
  return !Strict && lineEnd < limit && EndsInNextNewline(lineEnd + 1, limit, end);
}

// A program of its own may end its last line in the display file's first
// NEWLINE, its length not counting it: the ROM runs the line up to that
// NEWLINE and finds the end of the program there.
bool Checker::EndsInNextNewline(size_t next, size_t limit, ChainEnd end) const {
  if (next >= Size || Image[next] != Newline) return false;
  return end == ChainEnd::AtDisplay || next == limit;
}

// How far the five bytes of a number may be from its text: the ROM's
// conversion of digits after a point rounds at each step, a few units of the
// 32-bit mantissa's last place.
constexpr double NumberTolerance = 1e-8;

// Whether five bytes hold the value typed (within the ROM's rounding), the
// value 0 as five zero bytes.
bool HoldsTyped(const uint8_t* bytes, double typed) {
  if (bytes[0] == 0) return (bytes[1] | bytes[2] | bytes[3] | bytes[4]) == 0 && typed < 1e-38;
  if (!std::isfinite(typed) || typed == 0.0) return false;
  return std::fabs(zx81::NumberValue(bytes) - typed) <= typed * NumberTolerance;
}

// Whether a bit or two more or less in the five bytes (a bit lost, two
// swapped by a dropout) make them hold the value typed. A value further off
// was put there on purpose: a line showing 1 that runs the machine code at 16514.
bool NearTyped(const uint8_t* bytes, double typed) {
  constexpr size_t Bits = 8 * zx81::NumberBytes;
  uint8_t changed[zx81::NumberBytes];
  for (size_t first = 0; first < Bits; ++first) {
    for (size_t second = first; second < Bits; ++second) {
      std::copy(bytes, bytes + zx81::NumberBytes, changed);
      changed[first / 8] ^= static_cast<uint8_t>(1u << (first % 8));
      if (second != first) changed[second / 8] ^= static_cast<uint8_t>(1u << (second % 8));
      if (HoldsTyped(changed, typed)) return true;
    }
  }
  return false;
}

std::optional<Fault> Checker::CheckNumber(const std::string& text, size_t marker, size_t lineEnd,
                                          uint16_t number, bool& hidden) const {
  auto where = [&] { return "line " + Number(number) + ": the number " + text + "'s five bytes"; };
  if (marker + zx81::NumberBytes >= lineEnd) {
    return Fault{marker, where() + " before the line's NEWLINE, found them running into it"};
  }
  const uint8_t* bytes = &Image[marker + 1];
  const double typed = std::strtod(text.c_str(), nullptr);
  const bool holds = HoldsTyped(bytes, typed);
  if (holds) return std::nullopt;
  const double stored = zx81::NumberValue(bytes);
  // A value put there on purpose is an address or a line number, a whole
  // number; one that is not whole is bits lost, however many.
  if (!Strict && !NearTyped(bytes, typed) && stored == std::floor(stored)) {
    hidden = true;
    return std::nullopt;
  }
  auto found = [&] {
    char value[64];
    std::snprintf(value, sizeof value, "%.10g (%02X %02X %02X %02X %02X)", stored, bytes[0], bytes[1], bytes[2],
                  bytes[3], bytes[4]);
    return std::string(value);
  };
  if (bytes[0] == 0) {
    if ((bytes[1] | bytes[2] | bytes[3] | bytes[4]) != 0) {
      return Fault{marker + 2, where() + " all zero after a zero exponent, found " + found()};
    }
    // Values too small for the ZX81 are stored as 0.
    if (typed >= 1e-38) return Fault{marker + 1, where() + " holding " + text + ", found them holding " + found()};
    return std::nullopt;
  }
  if (!std::isfinite(typed) || typed == 0.0 || std::fabs(stored - typed) > typed * NumberTolerance) {
    return Fault{marker + 1, where() + " holding " + text + ", found them holding " + found()};
  }
  return std::nullopt;
}

// Reads a BASIC line's body as the ZX81 would: strings, names, numbers (each
// typed number followed by 0x7E and its five bytes). Finds the first NEWLINE
// outside a number's bytes (before `limit`) and the first fault of a number
// before it.
void Checker::ScanBasic(size_t start, size_t end, size_t limit, uint16_t number, size_t& newline,
                        std::optional<Fault>& numberFault, std::vector<size_t>& hidden) const {
  newline = SIZE_MAX;
  bool inString = false;
  bool inName = false;
  size_t i = start;
  auto note = [&](Fault fault) {
    if (!numberFault && fault.Offset < end) numberFault = std::move(fault);
  };
  while (i < limit) {
    const uint8_t code = Image[i];
    if (code == Newline) {
      newline = i;
      return;
    }
    if (inString) {
      if (code == zx81::Quote) inString = false;
      ++i;
      continue;
    }
    if (code == zx81::Quote) {
      inString = true;
      inName = false;
      ++i;
      continue;
    }
    if (code == NumberMarker) {
      note(Fault{i, "line " + Number(number) + ": the five bytes of a number (0x7E) with no number typed before them"});
      i += 1 + zx81::NumberBytes;
      continue;
    }
    if (zx81::IsLetter(code)) {
      inName = true;
      ++i;
      continue;
    }
    if (code == zx81::Space || (inName && zx81::IsDigit(code))) {
      ++i;
      continue;
    }
    inName = false;
    if (!zx81::IsDigit(code) && code != zx81::Dot) {
      ++i;
      continue;
    }
    // A typed number: digits and points, then perhaps E, a sign and digits;
    // the ZX81 passes over spaces inside it.
    std::string text;
    auto skipSpaces = [&](size_t at) {
      while (at < limit && Image[at] == zx81::Space) ++at;
      return at;
    };
    size_t next = i;
    while (next < limit && (zx81::IsDigit(Image[next]) || Image[next] == zx81::Dot)) {
      text += Image[next] == zx81::Dot ? '.' : static_cast<char>('0' + (Image[next] - zx81::Digit0));
      i = next + 1;
      next = skipSpaces(i);
    }
    if (next < limit && Image[next] == zx81::LetterE) {
      size_t after = skipSpaces(next + 1);
      std::string exponent = "E";
      if (after < limit && (Image[after] == zx81::Plus || Image[after] == zx81::Minus)) {
        exponent += Image[after] == zx81::Plus ? '+' : '-';
        after = skipSpaces(after + 1);
      }
      if (after < limit && zx81::IsDigit(Image[after])) {
        while (after < limit && zx81::IsDigit(Image[after])) {
          exponent += static_cast<char>('0' + (Image[after] - zx81::Digit0));
          i = after + 1;
          after = skipSpaces(i);
        }
        text += exponent;
        next = after;
      }
    }
    if (next >= limit || Image[next] != NumberMarker) {
      note(Fault{next < limit ? next : i, "line " + Number(number) + ": the number " + text +
                                              " followed by its five bytes (0x7E), found " +
                                              (next < limit ? Hex(Image[next]) : std::string("the end"))});
      i = next;
      continue;
    }
    bool isHidden = false;
    if (auto fault = CheckNumber(text, next, std::min(end, limit), number, isHidden)) note(std::move(*fault));
    if (isHidden && next < end) hidden.push_back(next);
    i = next + 1 + zx81::NumberBytes;
  }
}

ProgramLine MakeLine(uint16_t number, size_t offset, size_t length, bool isRem) {
  ProgramLine line;
  line.Number = number;
  line.Offset = offset;
  line.Length = length;
  line.IsRem = isRem;
  return line;
}

// A REM whose length runs on over whole lines after its own NEWLINE: a bit
// of its length damaged, since no REM ends in lines of BASIC that chain
// exactly to its end.
std::optional<Fault> Checker::SwallowedLines(size_t position, size_t length, int number) const {
  const size_t body = position + 4;
  const size_t stop = body + length;
  for (size_t at = body + 1; at + 1 < stop; ++at) {
    if (Image[at] != Newline || !LineFollows(at + 1, stop, ChainEnd::AtLimit, number)) continue;
    const LineWalk inner = WalkLines(at + 1, stop, ChainEnd::AtLimit);
    if (inner.FirstFault || inner.Lines.empty() || inner.Lines.front().Number <= number) continue;
    return Fault{position + 2, "line " + Number(static_cast<size_t>(number)) + ": a length of " +
                                   Number(at - body + 1) + " (the line's NEWLINE is at offset " + Number(at) +
                                   ", whole lines after it), found " + Number(length)};
  }
  return std::nullopt;
}

std::optional<Fault> Checker::ReadLine(size_t position, size_t limit, ChainEnd end, int previous,
                                       ProgramLine& line) const {
  const char* limitName = end == ChainEnd::AtLimit ? "D_FILE" : "the end of the image";
  if (position + 4 > limit) {
    return Fault{position, "a line (number and length, 4 bytes) before " + std::string(limitName) + " at offset " +
                               Number(limit) + ", found " + Plural(limit - position, "byte", "bytes")};
  }
  const int number = (Image[position] << 8) | Image[position + 1];
  if (number > zx81::MaxLineNumber) {
    const std::string after = previous >= 0 ? " (after line " + Number(static_cast<size_t>(previous)) + ")" : "";
    return Fault{position, "a line number of at most 9999" + after + ", found " + Number(static_cast<size_t>(number))};
  }
  if (number <= previous) {
    return Fault{position, "a line number above " + Number(static_cast<size_t>(previous)) + " (the line before), found " +
                               Number(static_cast<size_t>(number))};
  }
  const auto lineNumber = static_cast<uint16_t>(number);
  const size_t length = Word(position + 2);
  if (length < 2) {
    return Fault{position + 2, "line " + Number(lineNumber) + ": a length of at least 2 (a keyword and NEWLINE), found " + Number(length)};
  }
  const size_t body = position + 4;
  const size_t lineEnd = body + length - 1;
  const bool isRem = body < limit && Image[body] == zx81::Rem;
  const bool endIsNewline = lineEnd < limit && Image[lineEnd] == Newline;
  size_t newline = SIZE_MAX;
  std::optional<Fault> numberFault;
  std::vector<size_t> hidden;
  if (!isRem) ScanBasic(body, lineEnd, limit, lineNumber, newline, numberFault, hidden);
  if (endIsNewline && (isRem || newline == lineEnd)) {
    if (numberFault) return numberFault;
    if (isRem) {
      if (auto fault = SwallowedLines(position, length, number)) return fault;
    }
    line = MakeLine(lineNumber, position, length, isRem);
    line.HiddenNumbers = std::move(hidden);
    return std::nullopt;
  }
  // Lines of a program's own: a REM run on into the next line, the last line
  // ending in the display file's first NEWLINE. A byte near a NEWLINE where
  // one belongs is a NEWLINE damaged.
  if (!Strict && lineEnd < limit && !NearByte(Image[lineEnd], Newline)) {
    const size_t next = lineEnd + 1;
    if (isRem && LineFollows(next, limit, end, number)) {
      if (auto fault = SwallowedLines(position, length, number)) return fault;
      line = MakeLine(lineNumber, position, length, isRem);
      line.NoNewline = true;
      return std::nullopt;
    }
    if (!isRem && EndsInNextNewline(next, limit, end)) {
      size_t ownNewline = SIZE_MAX;
      std::optional<Fault> ownFault;
      std::vector<size_t> ownHidden;
      ScanBasic(body, next, next + 1, lineNumber, ownNewline, ownFault, ownHidden);
      if (ownNewline == next && !ownFault) {
        line = MakeLine(lineNumber, position, length, isRem);
        line.NoNewline = true;
        line.HiddenNumbers = std::move(ownHidden);
        return std::nullopt;
      }
    }
  }
  const std::string where = "line " + Number(lineNumber) + ": ";
  // The line does not end where its length says: either the NEWLINE there was
  // lost, or the length is wrong and the line ends elsewhere.
  if (lineEnd < limit && !endIsNewline && (isRem || newline > lineEnd) &&
      LineFollows(lineEnd + 1, limit, end, number)) {
    return Fault{lineEnd, where + "NEWLINE (0x76) at the end its length (" + Number(length) + ") gives, found " +
                              Hex(Image[lineEnd])};
  }
  size_t actualEnd = SIZE_MAX;
  if (!isRem) {
    if (newline != SIZE_MAX && LineFollows(newline + 1, limit, end, number)) actualEnd = newline;
  } else {
    for (size_t at = body + 1; at < limit; ++at) {
      if (at != lineEnd && Image[at] == Newline && LineFollows(at + 1, limit, end, number)) {
        actualEnd = at;
        break;
      }
    }
  }
  if (actualEnd != SIZE_MAX) {
    return Fault{position + 2, where + "a length of " + Number(actualEnd - body + 1) +
                                   " (the line's NEWLINE is at offset " + Number(actualEnd) + "), found " +
                                   Number(length)};
  }
  if (!isRem && newline < lineEnd) {
    return Fault{newline, where + "a NEWLINE only at offset " + Number(lineEnd) + ", where its length (" +
                              Number(length) + ") ends it, found one here"};
  }
  if (lineEnd >= limit) {
    return Fault{position + 2, where + "a length that ends the line before " + std::string(limitName) + " (at most " +
                                   Number(limit - body) + "), found " + Number(length)};
  }
  return Fault{lineEnd, where + "NEWLINE (0x76) at the end its length (" + Number(length) + ") gives, found " +
                            Hex(Image[lineEnd])};
}

LineWalk Checker::WalkLines(size_t start, size_t limit, ChainEnd end) const {
  LineWalk walk;
  size_t position = start;
  int previous = -1;
  while (true) {
    if (end == ChainEnd::AtLimit && position == limit) break;
    if (end == ChainEnd::AtDisplay && position < Size && Image[position] == Newline) break;
    ProgramLine line;
    if (auto fault = ReadLine(position, limit, end, previous, line)) {
      walk.FirstFault = std::move(fault);
      break;
    }
    walk.Lines.push_back(line);
    previous = line.Number;
    position += 4 + line.Length;
  }
  walk.End = position;
  return walk;
}

DisplayWalk Checker::WalkDisplay(size_t start) const {
  DisplayWalk walk;
  if (start >= Size || Image[start] != Newline) {
    walk.FirstFault = Fault{start, "the display file starting with NEWLINE (0x76), found " +
                                       (start < Size ? Hex(Image[start]) : std::string("the end of the image"))};
    return walk;
  }
  unsigned newlines = 1;
  unsigned column = 0;
  size_t i = start + 1;
  for (; newlines < zx81::DisplayNewlines; ++i) {
    if (i >= Size) {
      walk.FirstFault = Fault{i, "the display file's 25 lines, found the end of the image after " +
                                     Number(newlines)};
      return walk;
    }
    const uint8_t code = Image[i];
    if (code == Newline) {
      ++newlines;
      column = 0;
      continue;
    }
    auto where = [&] { return "display line " + Number(newlines) + ": "; };
    if (!zx81::IsCharacter(code)) {
      walk.FirstFault = Fault{i, where() + "a character code (0-63, 128-191), found " + Hex(code)};
      return walk;
    }
    if (++column > zx81::ScreenColumns) {
      walk.FirstFault = Fault{i, where() + "at most 32 characters before its NEWLINE, found more"};
      return walk;
    }
  }
  walk.End = i;
  return walk;
}

VariablesWalk Checker::WalkVariables(size_t start, bool toMarker) const {
  VariablesWalk walk;
  const size_t last = Size - 1;  // the end marker's place
  size_t position = start;
  while (true) {
    if (position >= Size) {
      walk.FirstFault = Fault{last, "the variables' end marker 0x80 as the image's last byte, found " + Hex(Image[last])};
      return walk;
    }
    const uint8_t first = Image[position];
    if (first == zx81::VariablesEndMarker) {
      if (position != last && !toMarker) {
        walk.FirstFault = Fault{position, "the variables' end marker 0x80 only as the image's last byte (offset " +
                                              Number(last) + "), found it here"};
        return walk;
      }
      walk.Bytes = position - start;
      return walk;
    }
    const unsigned kind = first >> 5;
    const uint8_t letter = static_cast<uint8_t>((first & 0x1F) + 0x20);
    if (!zx81::IsLetter(letter) || kind < 2) {
      walk.FirstFault = Fault{position, "a variable (or the end marker 0x80), found " + Hex(first)};
      return walk;
    }
    const std::string name(zx81::CharacterSign(letter));
    size_t length = 0;
    bool lengthKnown = true;
    std::optional<Fault> shape;
    auto need = [&](size_t bytes) { return position + bytes <= Size; };
    switch (kind) {
      case 3:  // number, one letter
        length = 1 + zx81::NumberBytes;
        break;
      case 5: {  // number, longer name: more letters or digits, the last with its top bit set
        size_t at = position + 1;
        while (at < Size && (Image[at] & 0x80) == 0) {
          if (!zx81::IsLetter(Image[at]) && !zx81::IsDigit(Image[at])) {
            shape = Fault{at, "variable " + name + "...: a letter or digit of its name, found " + Hex(Image[at])};
            break;
          }
          ++at;
        }
        if (!shape && at < Size) {
          const auto lastLetter = static_cast<uint8_t>(Image[at] & 0x7F);
          if (!zx81::IsLetter(lastLetter) && !zx81::IsDigit(lastLetter)) {
            shape = Fault{at, "variable " + name + "...: a letter or digit of its name, found " + Hex(Image[at])};
          }
        }
        length = at + 1 - position + zx81::NumberBytes;
        break;
      }
      case 2:  // string: its length, then the characters
        if (!need(3)) {
          lengthKnown = false;
          break;
        }
        length = 3 + Word(position + 1);
        break;
      case 4:    // array of numbers
      case 6: {  // array of characters
        if (!need(4)) {
          lengthKnown = false;
          break;
        }
        length = 3 + Word(position + 1);
        const size_t dimensions = Image[position + 3];
        const std::string what = "array " + name + (kind == 6 ? "$" : "") + ": ";
        if (dimensions == 0) {
          shape = Fault{position + 3, what + "at least one dimension, found 0"};
          break;
        }
        if (!need(4 + 2 * dimensions)) {
          lengthKnown = false;
          break;
        }
        size_t elements = 1;
        for (size_t d = 0; d < dimensions && !shape; ++d) {
          const size_t size = Word(position + 4 + 2 * d);
          if (size == 0) shape = Fault{position + 4 + 2 * d, what + "a dimension of at least 1, found 0"};
          elements *= size;
          if (elements > Size) break;
        }
        const size_t expected = 1 + 2 * dimensions + elements * (kind == 4 ? zx81::NumberBytes : 1);
        if (!shape && expected != length - 3) {
          shape = Fault{position + 1, what + "a length of " + Number(expected) + " for its dimensions, found " +
                                          Number(length - 3)};
        }
        break;
      }
      case 7:  // FOR control variable: value, limit, step, line number
        length = 1 + 3 * zx81::NumberBytes + 2;
        break;
      default:
        break;
    }
    if (shape) {
      walk.FirstFault = std::move(shape);
      return walk;
    }
    if (!lengthKnown || position + length > (toMarker ? Size : last)) {
      if (lengthKnown && position + length == Size) {
        walk.FirstFault = Fault{last, "the variables' end marker 0x80 as the image's last byte, found " +
                                          Hex(Image[last]) + " (the last byte of variable " + name + ")"};
      } else {
        walk.FirstFault = Fault{position, "variable " + name + " inside the image, before its last byte (offset " +
                                              Number(last) + "), found it running past"};
      }
      return walk;
    }
    position += length;
  }
}

std::optional<Fault> Checker::CheckDisplay(size_t dFile, size_t vars) const {
  const DisplayWalk walk = WalkDisplay(dFile);
  if (!walk.FirstFault && walk.End == vars) return std::nullopt;
  if (!walk.FirstFault && !WalkVariables(walk.End).FirstFault) {
    return Fault{zx81::VARS.Offset(), "VARS should be " + Number(AddressOf(walk.End)) +
                                          " (where the display file ends and the variables begin), found " +
                                          Number(AddressOf(vars))};
  }
  if (walk.FirstFault && walk.FirstFault->Offset < vars) return walk.FirstFault;
  unsigned newlines = 0;
  size_t i = dFile;
  for (; i < vars && newlines < zx81::DisplayNewlines; ++i) newlines += Image[i] == Newline;
  if (newlines < zx81::DisplayNewlines) {
    return Fault{vars, "the display file's 25 lines before VARS (" + Number(AddressOf(vars)) + "), found " +
                           Number(newlines)};
  }
  return Fault{i, "VARS here, where the display file's 25 lines end, found VARS " + Number(AddressOf(vars))};
}

std::optional<Fault> Checker::CheckOtherVariables(const std::vector<ProgramLine>& lines, size_t dFile, size_t vars) const {
  const uint16_t dfCc = Variable(zx81::DF_CC);
  const size_t dfCcOffset = OffsetOfAddress(dfCc);
  if (dfCcOffset == SIZE_MAX || dfCcOffset <= dFile || dfCcOffset >= vars) {
    return Fault{zx81::DF_CC.Offset(), "DF_CC inside the display file (" + Number(AddressOf(dFile + 1)) + " to " +
                                           Number(AddressOf(vars - 1)) + "), found " + Number(dfCc)};
  }
  // A ZX81 saves STKBOT and STKEND as it left them; tools that write images
  // leave them at 0, and the ROM sets them before it uses them.
  const uint16_t eLine = Variable(zx81::E_LINE);
  const uint16_t stkBot = Variable(zx81::STKBOT);
  if (Strict && stkBot < eLine) {
    return Fault{zx81::STKBOT.Offset(), "STKBOT at or above E_LINE (" + Number(eLine) + "), found " + Number(stkBot)};
  }
  const uint16_t stkEnd = Variable(zx81::STKEND);
  if (Strict && stkEnd < stkBot) {
    return Fault{zx81::STKEND.Offset(), "STKEND at or above STKBOT (" + Number(stkBot) + "), found " + Number(stkEnd)};
  }
  const uint16_t dfSz = Variable(zx81::DF_SZ);
  if (dfSz > zx81::ScreenLines) {
    return Fault{zx81::DF_SZ.Offset(), "DF_SZ of at most 24 lines, found " + Number(dfSz)};
  }
  // A loaded program goes on at NXTLIN: the start of a line, or past the
  // lines, where the ROM stops at a byte no line number starts with (one of
  // 64 or more: D_FILE's NEWLINE, the variables' end marker at VARS).
  const uint16_t nxtLin = Variable(zx81::NXTLIN);
  const size_t next = OffsetOfAddress(nxtLin);
  bool nextFits = next == dFile || (next != SIZE_MAX && next >= Size);
  if (!Strict && next != SIZE_MAX && next > dFile && next < Size && (Image[next] & 0xC0) != 0) nextFits = true;
  for (const ProgramLine& line : lines) nextFits = nextFits || line.Offset == next;
  if (!nextFits) {
    return Fault{zx81::NXTLIN.Offset(), std::string(Strict ? "NXTLIN at the start of a line or at D_FILE, found "
                                                           : "NXTLIN at the start of a line, or past the lines where "
                                                             "the ROM stops, found ") +
                                            Number(nxtLin)};
  }
  // The printer buffer and MEMBOT are left alone: programs keep machine code there.
  return std::nullopt;
}

CheckResult Checker::OwnLayout(size_t dFile, size_t vars) {
  CheckResult result;
  result.Outcome = Verdict::SoundAsChecked;
  result.LoadedBytes = Size;
  result.OwnLayout = Own;
  const bool dFileOut = !(dFile >= zx81::ProgramOffset && dFile < Size);
  const bool varsOut = !(vars >= zx81::ProgramOffset && vars < Size);
  if (dFileOut) result.OwnLayout.push_back("D_FILE (" + Number(Variable(zx81::D_FILE)) + ") outside the image");
  if (varsOut) result.OwnLayout.push_back("VARS (" + Number(Variable(zx81::VARS)) + ") outside the image");
  size_t limit = Size;
  if (dFile >= zx81::ProgramOffset && dFile < limit) limit = dFile;
  if (vars >= zx81::ProgramOffset && vars < limit) limit = vars;
  // The lines as far as they can be followed.
  size_t position = zx81::ProgramOffset;
  int previous = -1;
  while (position < limit && Image[position] != Newline) {
    ProgramLine line;
    if (ReadLine(position, limit, ChainEnd::AtLimit, previous, line)) break;
    result.Lines.push_back(line);
    previous = line.Number;
    position += 4 + line.Length;
  }
  result.ProgramBytes = position - zx81::ProgramOffset;
  std::string what = "E_LINE agrees with the file's length; " +
                     Plural(result.Lines.size(), "line", "lines") + " checked, " +
                     Plural(result.ProgramBytes, "byte", "bytes") + " from " + Number(zx81::ProgramStart);
  if (vars >= zx81::ProgramOffset && vars < Size) {
    const VariablesWalk walk = WalkVariables(vars);
    if (!walk.FirstFault) {
      result.VariablesChecked = true;
      result.VariablesOffset = vars;
      result.VariableBytes = walk.Bytes;
      what += "; " + Plural(walk.Bytes, "byte", "bytes") + " of variables checked";
    } else {
      what += "; the variables at VARS (" + Number(AddressOf(vars)) + ") not checked";
    }
  } else {
    what += "; VARS (" + Number(Variable(zx81::VARS)) + ") outside the image, the variables not checked";
  }
  const bool dFileInside = dFile >= zx81::ProgramOffset && dFile < Size;
  what += dFileInside ? "; the display file at D_FILE (" + Number(AddressOf(dFile)) + ") not checked"
                      : "; D_FILE (" + Number(Variable(zx81::D_FILE)) + ") outside the image, no display file to check";
  if (Strict) result.Reason = what;
  return result;
}

// Whether the variables area holds the program's own data rather than
// variables: no variable of a known kind at VARS, where no bit more or less
// would make one, and the end marker as the last byte all the same.
bool Checker::DataInVariables(size_t vars, const VariablesWalk& walk) const {
  // A NEWLINE at VARS is the display file's: VARS is one short of the variables.
  if (!walk.FirstFault || walk.FirstFault->Offset != vars || Image[Size - 1] != zx81::VariablesEndMarker ||
      Image[vars] == Newline) {
    return false;
  }
  std::vector<uint8_t> changed(Image.begin(), Image.end());
  for (int bit = 0; bit < 8; ++bit) {
    changed[vars] = static_cast<uint8_t>(Image[vars] ^ (1u << bit));
    if (!Checker(changed, Reading::AsTheZx81).WalkVariables(vars).FirstFault) return false;
  }
  return true;
}

// Bytes after E_LINE that end in the variables' end marker: E_LINE was cut
// short, in an image whose own layout cannot show where its variables end.
std::optional<Fault> Checker::EndMarkerAfterELine() const {
  if (File.size() == Size || File.back() != zx81::VariablesEndMarker) return std::nullopt;
  return Fault{zx81::E_LINE.Offset(), "E_LINE should be " + Number(AddressOf(File.size())) +
                                          " (the file ends in the variables' end marker 0x80), found " +
                                          Number(Variable(zx81::E_LINE))};
}

// The lines as far as the chain holds them, for the listing of an image
// found damaged or not read to the end.
std::vector<ProgramLine> Checker::ChainForListing(size_t start, size_t dFile) const {
  const bool dFileInside = dFile > start && dFile < Size;
  return WalkLines(start, dFileInside ? dFile : Size, dFileInside ? ChainEnd::AtLimit : ChainEnd::AtDisplay).Lines;
}

CheckResult Checker::Run() {
  CheckResult result;
  if (Size < zx81::ProgramOffset) {
    result.Reason = "the file has " + Plural(Size, "byte", "bytes") + ", fewer than the " +
                    Number(zx81::ProgramOffset) + " of the system variables";
    return result;
  }
  if (Size > LargestImage) {
    result.Reason = "the file has " + Number(Size) + " bytes, more than the " + Number(LargestImage) +
                    " an image can have";
    return result;
  }
  size_t start = zx81::ProgramOffset;
  auto damaged = [&](Fault fault) {
    result.Outcome = Verdict::Damaged;
    result.FirstFault = std::move(fault);
    if (result.Lines.empty()) result.Lines = ChainForListing(start, OffsetOfAddress(Variable(zx81::D_FILE)));
    result.LoadedBytes = Size;
    return result;
  };
  // LOAD reads up to E_LINE: what the file holds after it is never read,
  // unless the variables run on to the end of the file and E_LINE is wrong.
  const size_t eLine = OffsetOfAddress(Variable(zx81::E_LINE));
  if (!Strict && eLine != SIZE_MAX && eLine >= zx81::ProgramOffset && eLine < Size) {
    const size_t vars = OffsetOfAddress(Variable(zx81::VARS));
    const VariablesWalk walk = vars >= zx81::ProgramOffset && vars < Size ? WalkVariables(vars, true) : VariablesWalk{};
    if (vars >= zx81::ProgramOffset && vars < Size && !walk.FirstFault && vars + walk.Bytes + 1 != eLine) {
      return damaged(Fault{zx81::E_LINE.Offset(), "E_LINE should be " + Number(AddressOf(vars + walk.Bytes + 1)) +
                                                      " (just past the variables' end marker), found " +
                                                      Number(Variable(zx81::E_LINE))});
    }
    result.Notes.push_back(Plural(Size - eLine, "byte", "bytes") + " after E_LINE, which LOAD does not read");
    Size = eLine;
    Image = Image.first(eLine);
  }
  if (auto fault = CheckLength()) {
    if (Image[zx81::VERSN.Offset()] != 0) {
      result.Reason = "VERSN is " + Number(Image[0]) + ", not 0, and E_LINE (" + Number(Variable(zx81::E_LINE)) +
                      ") does not match the file's " + Number(Size) + " bytes";
      return result;
    }
    return damaged(std::move(*fault));
  }
  if (const uint8_t versn = Image[zx81::VERSN.Offset()]; versn != 0) {
    // The ROM never reads VERSN: only a lone bit there looks like one gained.
    if (Strict || std::has_single_bit(versn)) {
      return damaged(Fault{zx81::VERSN.Offset(), "VERSN 0, found " + Number(versn)});
    }
    Own.push_back("code over the system variables, VERSN " + Number(versn));
  }
  size_t dFile = OffsetOfAddress(Variable(zx81::D_FILE));
  size_t vars = OffsetOfAddress(Variable(zx81::VARS));

  // Where the lines end in a display file of 25 lines, D_FILE must point at
  // it, and where the variables follow it, VARS (a standard save checks
  // both only where the whole usual layout is there).
  LineWalk probe = WalkLines(zx81::ProgramOffset, Size, ChainEnd::AtDisplay);
  // A 1K program may do without the printer buffer: its lines start lower.
  for (size_t from = zx81::PRBUFF.Offset(); probe.FirstFault && !Strict && from < zx81::ProgramOffset; ++from) {
    if (!LineFollows(from, Size, ChainEnd::AtDisplay, -1)) continue;
    LineWalk other = WalkLines(from, Size, ChainEnd::AtDisplay);
    if (!other.FirstFault && !other.Lines.empty() && !WalkDisplay(other.End).FirstFault) probe = std::move(other);
  }
  if (!probe.FirstFault) {
    const DisplayWalk display = WalkDisplay(probe.End);
    if (!display.FirstFault) {
      const bool variablesFollow = !WalkVariables(display.End).FirstFault;
      if (variablesFollow || !Strict) result.Lines = probe.Lines;
      const bool displayAtDFile = dFile < Size && !WalkDisplay(dFile).FirstFault;
      if (dFile != probe.End && (variablesFollow || (!Strict && !displayAtDFile))) {
        return damaged(Fault{zx81::D_FILE.Offset(), "D_FILE should be " + Number(AddressOf(probe.End)) +
                                                        " (where the lines end and the display file begins), found " +
                                                        Number(Variable(zx81::D_FILE))});
      }
      if (vars != display.End && variablesFollow) {
        return damaged(Fault{zx81::VARS.Offset(), "VARS should be " + Number(AddressOf(display.End)) +
                                                      " (where the display file ends and the variables begin), found " +
                                                      Number(Variable(zx81::VARS))});
      }
      result.Lines.clear();
    }
  }
  const bool dFileInside = dFile >= zx81::ProgramOffset && dFile < Size;
  const bool varsInside = vars >= zx81::ProgramOffset && vars < Size;
  if (!dFileInside || !varsInside) {
    if (!Strict && dFileInside) {
      const DisplayWalk display = WalkDisplay(dFile);
      if (display.FirstFault) return damaged(*display.FirstFault);
      if (!display.FirstFault && !WalkVariables(display.End).FirstFault) {
        return damaged(Fault{zx81::VARS.Offset(), "VARS should be " + Number(AddressOf(display.End)) +
                                                      " (where the display file ends and the variables begin), found " +
                                                      Number(Variable(zx81::VARS))});
      }
      // The variables come after a display file, never outside the image.
      if (display.End <= Size) {
        return damaged(Fault{zx81::VARS.Offset(), "VARS from " + Number(AddressOf(display.End)) + " (after the display file) to " +
                                                      Number(AddressOf(Size - 1)) + ", found " + Number(Variable(zx81::VARS))});
      }
    }
    if (auto fault = EndMarkerAfterELine()) return damaged(std::move(*fault));
    CheckResult own = OwnLayout(dFile, vars);
    own.Notes = std::move(result.Notes);
    return own;
  }
  if (vars <= dFile) {
    return damaged(Fault{zx81::VARS.Offset(), "VARS above D_FILE (" + Number(Variable(zx81::D_FILE)) + "), found " +
                                                  Number(Variable(zx81::VARS))});
  }

  // The lines the probe read, where they end at D_FILE, are the chain itself.
  const bool probed = !probe.FirstFault && probe.End == dFile && !probe.Lines.empty() &&
                      probe.Lines.front().Offset == zx81::ProgramOffset;
  LineWalk lines = probed ? probe : WalkLines(start, dFile, ChainEnd::AtLimit);
  if (lines.FirstFault && !Strict) {
    // A 1K program may do without the printer buffer: its lines start lower.
    for (size_t from = zx81::PRBUFF.Offset(); from < zx81::ProgramOffset; ++from) {
      if (!LineFollows(from, dFile, ChainEnd::AtLimit, -1)) continue;
      LineWalk other = WalkLines(from, dFile, ChainEnd::AtLimit);
      if (other.FirstFault || other.Lines.empty()) continue;
      lines = std::move(other);
      start = from;
      Own.push_back("the lines start at " + Number(AddressOf(from)) + ", not " + Number(zx81::ProgramStart));
      break;
    }
  }
  result.Lines = lines.Lines;
  if (lines.FirstFault) return damaged(std::move(*lines.FirstFault));
  result.ProgramBytes = dFile - start;
  for (const ProgramLine& line : lines.Lines) {
    if (!line.NoNewline) continue;
    Own.push_back("line " + Number(line.Number) +
                  (line.IsRem ? "'s REM runs on into the next line without a NEWLINE"
                              : " ends in the display file's first NEWLINE"));
  }

  size_t displayEnd = vars;
  if (Strict) {
    if (auto fault = CheckDisplay(dFile, vars)) return damaged(std::move(*fault));
  } else {
    const DisplayWalk display = WalkDisplay(dFile);
    if (display.FirstFault || display.End > vars || !WalkVariables(display.End).FirstFault) {
      if (auto fault = CheckDisplay(dFile, vars)) return damaged(std::move(*fault));
    }
    displayEnd = display.End;
  }
  result.DisplayChecked = true;
  result.DisplayOffset = dFile;
  result.DisplayBytes = displayEnd - dFile;
  if (displayEnd < vars) {
    // Kept between the display file and VARS: an extra NEWLINE, a hi-res
    // buffer, or a line the program runs from NXTLIN.
    const size_t next = OffsetOfAddress(Variable(zx81::NXTLIN));
    size_t gap = vars - displayEnd;
    if (next >= displayEnd && next < vars) {
      const LineWalk run = WalkLines(next, vars, ChainEnd::AtLimit);
      if (!run.FirstFault) {
        for (ProgramLine line : run.Lines) {
          line.AfterDisplay = true;
          result.Lines.push_back(line);
        }
        gap -= vars - next;
        Own.push_back(Plural(run.Lines.size(), "line", "lines") + " after the display file, run from NXTLIN");
      }
    }
    if (gap > 0) Own.push_back(Plural(gap, "byte", "bytes") + " kept between the display file and VARS");
  }
  const VariablesWalk variables = WalkVariables(vars);
  if (variables.FirstFault) {
    // Data of the program's own follows the display file at once.
    if (Strict || vars != displayEnd || !DataInVariables(vars, variables)) return damaged(*variables.FirstFault);
    Own.push_back("data of its own in the variables area");
  } else {
    result.VariablesChecked = true;
    result.VariablesOffset = vars;
    result.VariableBytes = variables.Bytes;
  }
  if (auto fault = CheckOtherVariables(result.Lines, dFile, vars)) return damaged(std::move(*fault));
  if (auto fault = EndMarkerAfterELine(); fault && !Own.empty()) return damaged(std::move(*fault));
  result.LoadedBytes = Size;
  result.OwnLayout = std::move(Own);
  result.Outcome = result.OwnLayout.empty() ? Verdict::Sound : Verdict::SoundAsChecked;
  return result;
}

// The system variables the check relies on; the rest may hold anything.
bool SystemVariableChecked(size_t offset) {
  for (const zx81::SystemVariable& v :
       {zx81::VERSN, zx81::D_FILE, zx81::DF_CC, zx81::VARS, zx81::E_LINE, zx81::DF_SZ, zx81::NXTLIN}) {
    if (offset >= v.Offset() && offset < v.Offset() + v.Size) return true;
  }
  return false;
}

// Marks the file with what the check found each part to be, then joins the
// runs: byte by byte over the system variables (where 1K programs keep
// lines), stretch by stretch after them.
void FillCoverage(CheckResult& result, size_t size) {
  struct Mark {
    size_t From, To;
    Area What;
    bool Checked;
    int Line;
  };
  const bool damaged = result.Outcome == Verdict::Damaged;
  const Area gap = damaged ? Area::Unreached : Area::OwnData;
  const size_t loaded = std::min(size, result.LoadedBytes);
  std::vector<Mark> marks;
  if (result.Outcome != Verdict::NotAnImage) {
    if (result.VariablesChecked) {
      marks.push_back({result.VariablesOffset, result.VariablesOffset + result.VariableBytes + 1, Area::Variables, true, -1});
    }
    if (result.DisplayChecked) {
      marks.push_back({result.DisplayOffset, result.DisplayOffset + result.DisplayBytes, Area::DisplayFile, true, -1});
    }
    for (const ProgramLine& line : result.Lines) {
      const size_t body = line.Offset + 4;
      const size_t end = body + line.Length;
      marks.push_back({line.Offset, body, Area::LineHeader, true, line.Number});
      if (line.IsRem) {
        const size_t remEnd = line.NoNewline ? end : end - 1;
        marks.push_back({body, body + 1, Area::LineBody, true, line.Number});
        marks.push_back({body + 1, remEnd, Area::RemBody, false, line.Number});
        if (remEnd < end) marks.push_back({remEnd, end, Area::LineBody, true, line.Number});
      } else {
        marks.push_back({body, end, Area::LineBody, true, line.Number});
      }
    }
  }
  std::sort(marks.begin(), marks.end(), [](const Mark& a, const Mark& b) { return a.From < b.From; });
  result.Coverage.clear();
  auto add = [&](size_t from, size_t to, Area what, bool checked, int line) {
    if (from >= to) return;
    if (!result.Coverage.empty()) {
      Span& last = result.Coverage.back();
      const int lastLine = last.Line ? *last.Line : -1;
      if (last.What == what && last.Checked == checked && lastLine == line && last.Offset + last.Length == from) {
        last.Length = to - last.Offset;
        return;
      }
    }
    Span span{from, to - from, what, checked, std::nullopt};
    if (line >= 0) span.Line = static_cast<uint16_t>(line);
    result.Coverage.push_back(span);
  };
  // The system variables, but where lines lie over them.
  const size_t system = result.Outcome == Verdict::NotAnImage ? 0 : std::min(loaded, zx81::ProgramOffset);
  size_t position = 0;
  for (size_t i = 0; i < system; ++i) {
    const Mark* over = nullptr;
    for (const Mark& m : marks) {
      if (m.From > i) break;
      if (i < m.To) over = &m;
    }
    if (over != nullptr) {
      add(i, i + 1, over->What, over->Checked, over->Line);
    } else {
      add(i, i + 1, Area::SystemVariables, SystemVariableChecked(i), -1);
    }
  }
  position = system;
  for (const Mark& m : marks) {
    const size_t from = std::max(m.From, position);
    const size_t to = std::min(m.To, loaded);
    if (from >= to) continue;
    add(position, from, gap, false, -1);
    add(from, to, m.What, m.Checked, m.Line);
    position = to;
  }
  add(position, loaded, gap, false, -1);
  add(std::max(loaded, system), size, Area::AfterELine, false, -1);
}

}  // namespace

CheckResult CheckImage(std::span<const uint8_t> image, Reading reading) {
  CheckResult result = Checker(image, reading).Run();
  if (const size_t at = zx81::E_LINE.Offset(); image.size() > at + 1 && result.LoadedBytes == 0) {
    const size_t eLine = OffsetOfAddress(static_cast<uint16_t>(image[at] | (image[at + 1] << 8)));
    result.LoadedBytes = eLine == SIZE_MAX ? 0 : std::min(eLine, image.size());
  }
  FillCoverage(result, image.size());
  for (const ProgramLine& line : result.Lines) {
    for (const size_t marker : line.HiddenNumbers) {
      result.Notes.push_back("line " + Number(line.Number) + " holds the value " +
                             FormatNumber(zx81::NumberValue(&image[marker + 1])) + " behind a number typed otherwise");
    }
  }
  if (result.Outcome == Verdict::SoundAsChecked && result.Reason.empty()) {
    size_t own = 0;
    for (const Span& span : result.Coverage) own += span.What == Area::OwnData ? span.Length : 0;
    std::string checked = Plural(result.Lines.size(), "line", "lines");
    if (result.DisplayChecked) checked += ", the display file";
    if (result.VariablesChecked) checked += ", the variables";
    std::string own_layout;
    for (const std::string& what : result.OwnLayout) own_layout += (own_layout.empty() ? "" : "; ") + what;
    result.Reason = "a layout of its own: " + own_layout + "; checked: " + checked;
    if (own > 0) result.Reason += "; " + Plural(own, "byte", "bytes") + " of machine code and data not checkable";
  }
  return result;
}

const Span* SpanAt(const CheckResult& result, size_t offset) {
  const auto after = std::upper_bound(result.Coverage.begin(), result.Coverage.end(), offset,
                                      [](size_t at, const Span& span) { return at < span.Offset; });
  if (after == result.Coverage.begin()) return nullptr;
  const Span& span = *(after - 1);
  return offset < span.Offset + span.Length ? &span : nullptr;
}

std::string DescribeSpan(const Span& span) {
  const std::string line = span.Line ? "line " + Number(*span.Line) : "a line";
  switch (span.What) {
    case Area::SystemVariables:
      return "the system variables";
    case Area::LineHeader:
      return line + "'s number and length";
    case Area::LineBody:
      return line;
    case Area::RemBody:
      return line + "'s REM";
    case Area::DisplayFile:
      return "the display file";
    case Area::Variables:
      return "the variables";
    case Area::OwnData:
      return "machine code or data of the program's own layout";
    case Area::Unreached:
      return "the bytes after the first fault";
    case Area::AfterELine:
      break;
  }
  return "bytes after E_LINE";
}

std::string VerdictLine(const std::string& name, const CheckResult& result) {
  std::string notes;
  for (const std::string& note : result.Notes) notes += "; " + note;
  switch (result.Outcome) {
    case Verdict::Sound:
      return name + ": sound (" + Plural(result.Lines.size(), "line", "lines") + ", " +
             Plural(result.ProgramBytes, "byte", "bytes") + " of program, " +
             Plural(result.VariableBytes, "byte", "bytes") + " of variables" + notes + ")";
    case Verdict::SoundAsChecked:
      return name + ": sound as far as it can be checked (" + result.Reason + notes + ")";
    case Verdict::Damaged:
      return name + ": damaged at offset " + Number(result.FirstFault->Offset) + " (address " +
             Number(AddressOf(result.FirstFault->Offset)) + "): " + result.FirstFault->What;
    case Verdict::NotAnImage:
      break;
  }
  return name + ": not a ZX81 program image (" + result.Reason + ")";
}

int ExitStatus(const CheckResult& result) {
  switch (result.Outcome) {
    case Verdict::Sound:
    case Verdict::SoundAsChecked:
      return 0;
    case Verdict::Damaged:
      return 1;
    case Verdict::NotAnImage:
      break;
  }
  return 2;
}

}  // namespace tolvane_list
