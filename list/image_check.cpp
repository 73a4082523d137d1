#include "list/image_check.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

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
  explicit Checker(std::span<const uint8_t> image) : Image(image), Size(image.size()) {}

  CheckResult Run();

 private:
  std::span<const uint8_t> Image;
  size_t Size;

  uint16_t Word(size_t offset) const {
    return static_cast<uint16_t>(Image[offset] | (Image[offset + 1] << 8));
  }
  uint16_t Variable(const zx81::SystemVariable& variable) const {
    return variable.Size == 1 ? Image[variable.Offset()] : Word(variable.Offset());
  }

  std::optional<Fault> CheckLength();
  LineWalk WalkLines(size_t limit, ChainEnd end) const;
  std::optional<Fault> ReadLine(size_t position, size_t limit, ChainEnd end, int previous,
                                ProgramLine& line) const;
  bool LineFollows(size_t position, size_t limit, ChainEnd end, int previous) const;
  void ScanBasic(size_t start, size_t end, size_t limit, uint16_t number, size_t& newline,
                 std::optional<Fault>& numberFault) const;
  std::optional<Fault> CheckNumber(const std::string& text, size_t marker, size_t lineEnd,
                                   uint16_t number) const;
  DisplayWalk WalkDisplay(size_t start) const;
  VariablesWalk WalkVariables(size_t start) const;
  std::optional<Fault> CheckDisplay(size_t dFile, size_t vars) const;
  std::optional<Fault> CheckOtherVariables(const LineWalk& lines, size_t dFile, size_t vars) const;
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
  return lineEnd < limit && Image[lineEnd] == Newline;
}

std::optional<Fault> Checker::CheckNumber(const std::string& text, size_t marker, size_t lineEnd,
                                          uint16_t number) const {
  auto where = [&] { return "line " + Number(number) + ": the number " + text + "'s five bytes"; };
  if (marker + zx81::NumberBytes >= lineEnd) {
    return Fault{marker, where() + " before the line's NEWLINE, found them running into it"};
  }
  const uint8_t* bytes = &Image[marker + 1];
  const double stored = zx81::NumberValue(bytes);
  const double typed = std::strtod(text.c_str(), nullptr);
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
  if (!std::isfinite(typed) || typed == 0.0 || std::fabs(stored - typed) > typed * 1e-6) {
    return Fault{marker + 1, where() + " holding " + text + ", found them holding " + found()};
  }
  return std::nullopt;
}

// Reads a BASIC line's body as the ZX81 would: strings, names, numbers (each
// typed number followed by 0x7E and its five bytes). Finds the first NEWLINE
// outside a number's bytes (before `limit`) and the first fault of a number
// before it.
void Checker::ScanBasic(size_t start, size_t end, size_t limit, uint16_t number, size_t& newline,
                        std::optional<Fault>& numberFault) const {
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
    if (auto fault = CheckNumber(text, next, std::min(end, limit), number)) note(std::move(*fault));
    i = next + 1 + zx81::NumberBytes;
  }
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
  if (!isRem) ScanBasic(body, lineEnd, limit, lineNumber, newline, numberFault);
  if (endIsNewline && (isRem || newline == lineEnd)) {
    if (numberFault) return numberFault;
    line = ProgramLine{lineNumber, position, length, isRem};
    return std::nullopt;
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

LineWalk Checker::WalkLines(size_t limit, ChainEnd end) const {
  LineWalk walk;
  size_t position = zx81::ProgramOffset;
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

VariablesWalk Checker::WalkVariables(size_t start) const {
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
      if (position != last) {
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
    if (!lengthKnown || position + length > last) {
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

std::optional<Fault> Checker::CheckOtherVariables(const LineWalk& lines, size_t dFile, size_t vars) const {
  const uint16_t dfCc = Variable(zx81::DF_CC);
  const size_t dfCcOffset = OffsetOfAddress(dfCc);
  if (dfCcOffset == SIZE_MAX || dfCcOffset <= dFile || dfCcOffset >= vars) {
    return Fault{zx81::DF_CC.Offset(), "DF_CC inside the display file (" + Number(AddressOf(dFile + 1)) + " to " +
                                           Number(AddressOf(vars - 1)) + "), found " + Number(dfCc)};
  }
  const uint16_t eLine = Variable(zx81::E_LINE);
  const uint16_t stkBot = Variable(zx81::STKBOT);
  if (stkBot < eLine) {
    return Fault{zx81::STKBOT.Offset(), "STKBOT at or above E_LINE (" + Number(eLine) + "), found " + Number(stkBot)};
  }
  const uint16_t stkEnd = Variable(zx81::STKEND);
  if (stkEnd < stkBot) {
    return Fault{zx81::STKEND.Offset(), "STKEND at or above STKBOT (" + Number(stkBot) + "), found " + Number(stkEnd)};
  }
  const uint16_t dfSz = Variable(zx81::DF_SZ);
  if (dfSz > zx81::ScreenLines) {
    return Fault{zx81::DF_SZ.Offset(), "DF_SZ of at most 24 lines, found " + Number(dfSz)};
  }
  // A loaded program goes on at NXTLIN: the start of a line, or past the lines.
  const uint16_t nxtLin = Variable(zx81::NXTLIN);
  const size_t next = OffsetOfAddress(nxtLin);
  bool nextFits = next == dFile || (next != SIZE_MAX && next >= Size);
  for (const ProgramLine& line : lines.Lines) nextFits = nextFits || line.Offset == next;
  if (!nextFits) {
    return Fault{zx81::NXTLIN.Offset(), "NXTLIN at the start of a line or at D_FILE, found " + Number(nxtLin)};
  }
  // The printer buffer and MEMBOT are left alone: programs keep machine code there.
  return std::nullopt;
}

CheckResult Checker::OwnLayout(size_t dFile, size_t vars) {
  CheckResult result;
  result.Outcome = Verdict::SoundAsChecked;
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
  result.Reason = what;
  return result;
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
  auto damaged = [&](Fault fault) {
    result.Outcome = Verdict::Damaged;
    result.FirstFault = std::move(fault);
    return result;
  };
  if (auto fault = CheckLength()) {
    if (Image[zx81::VERSN.Offset()] != 0) {
      result.Reason = "VERSN is " + Number(Image[0]) + ", not 0, and E_LINE (" + Number(Variable(zx81::E_LINE)) +
                      ") does not match the file's " + Number(Size) + " bytes";
      return result;
    }
    return damaged(std::move(*fault));
  }
  if (Image[zx81::VERSN.Offset()] != 0) {
    return damaged(Fault{zx81::VERSN.Offset(), "VERSN 0, found " + Number(Image[0])});
  }
  size_t dFile = OffsetOfAddress(Variable(zx81::D_FILE));
  size_t vars = OffsetOfAddress(Variable(zx81::VARS));

  // Where the image holds the usual layout (lines, a display file of 25
  // lines, the variables up to the end marker), D_FILE and VARS must agree with it.
  const LineWalk probe = WalkLines(Size, ChainEnd::AtDisplay);
  if (!probe.FirstFault) {
    const DisplayWalk display = WalkDisplay(probe.End);
    if (!display.FirstFault && !WalkVariables(display.End).FirstFault) {
      result.Lines = probe.Lines;  // listed even when D_FILE or VARS is wrong
      if (dFile != probe.End) {
        return damaged(Fault{zx81::D_FILE.Offset(), "D_FILE should be " + Number(AddressOf(probe.End)) +
                                                        " (where the lines end and the display file begins), found " +
                                                        Number(Variable(zx81::D_FILE))});
      }
      if (vars != display.End) {
        return damaged(Fault{zx81::VARS.Offset(), "VARS should be " + Number(AddressOf(display.End)) +
                                                      " (where the display file ends and the variables begin), found " +
                                                      Number(Variable(zx81::VARS))});
      }
    }
  }
  const bool dFileInside = dFile >= zx81::ProgramOffset && dFile < Size;
  const bool varsInside = vars >= zx81::ProgramOffset && vars < Size;
  if (!dFileInside || !varsInside) return OwnLayout(dFile, vars);
  if (vars <= dFile) {
    return damaged(Fault{zx81::VARS.Offset(), "VARS above D_FILE (" + Number(Variable(zx81::D_FILE)) + "), found " +
                                                  Number(Variable(zx81::VARS))});
  }

  LineWalk lines = WalkLines(dFile, ChainEnd::AtLimit);
  result.Lines = lines.Lines;
  if (lines.FirstFault) return damaged(std::move(*lines.FirstFault));
  result.ProgramBytes = dFile - zx81::ProgramOffset;
  if (auto fault = CheckDisplay(dFile, vars)) return damaged(std::move(*fault));
  result.DisplayChecked = true;
  result.DisplayOffset = dFile;
  result.DisplayBytes = vars - dFile;
  const VariablesWalk variables = WalkVariables(vars);
  if (variables.FirstFault) return damaged(*variables.FirstFault);
  result.VariablesChecked = true;
  result.VariablesOffset = vars;
  result.VariableBytes = variables.Bytes;
  if (auto fault = CheckOtherVariables(lines, dFile, vars)) return damaged(std::move(*fault));
  result.Outcome = Verdict::Sound;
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

// Marks every byte with what the check found it to be, then joins the runs.
void FillCoverage(CheckResult& result, size_t size) {
  struct Mark {
    Part What;
    bool Checked;
    int Line;
  };
  const bool damaged = result.Outcome == Verdict::Damaged;
  const size_t loaded = std::min(size, result.LoadedBytes);
  std::vector<Mark> marks(size, Mark{damaged ? Part::Unreached : Part::OwnData, false, -1});
  auto mark = [&](size_t from, size_t to, Part what, bool checked, int line = -1) {
    for (size_t i = from; i < std::min(to, size); ++i) marks[i] = Mark{what, checked, line};
  };
  if (result.Outcome != Verdict::NotAnImage) {
    for (size_t i = 0; i < std::min(loaded, zx81::ProgramOffset); ++i) {
      marks[i] = Mark{Part::SystemVariables, SystemVariableChecked(i), -1};
    }
    if (result.VariablesChecked) {
      mark(result.VariablesOffset, result.VariablesOffset + result.VariableBytes + 1, Part::Variables, true);
    }
    if (result.DisplayChecked) {
      mark(result.DisplayOffset, result.DisplayOffset + result.DisplayBytes, Part::DisplayFile, true);
    }
    for (const ProgramLine& line : result.Lines) {
      const size_t body = line.Offset + 4;
      mark(line.Offset, body, Part::LineHeader, true, line.Number);
      if (line.IsRem) {
        mark(body, body + 1, Part::LineBody, true, line.Number);
        mark(body + 1, body + line.Length - 1, Part::RemBody, false, line.Number);
        mark(body + line.Length - 1, body + line.Length, Part::LineBody, true, line.Number);
      } else {
        mark(body, body + line.Length, Part::LineBody, true, line.Number);
      }
    }
  }
  mark(loaded, size, Part::AfterELine, false);
  result.Coverage.clear();
  for (size_t i = 0; i < size; ++i) {
    const Mark& m = marks[i];
    if (!result.Coverage.empty()) {
      Span& last = result.Coverage.back();
      const int lastLine = last.Line ? *last.Line : -1;
      if (last.What == m.What && last.Checked == m.Checked && lastLine == m.Line) {
        ++last.Length;
        continue;
      }
    }
    Span span{i, 1, m.What, m.Checked, std::nullopt};
    if (m.Line >= 0) span.Line = static_cast<uint16_t>(m.Line);
    result.Coverage.push_back(span);
  }
}

}  // namespace

CheckResult CheckImage(std::span<const uint8_t> image) {
  CheckResult result = Checker(image).Run();
  if (image.size() > zx81::E_LINE.Offset() + 1 && result.LoadedBytes == 0) {
    const size_t eLine = OffsetOfAddress(static_cast<uint16_t>(image[11] | (image[12] << 8)));
    result.LoadedBytes = eLine == SIZE_MAX ? 0 : std::min(eLine, image.size());
  }
  FillCoverage(result, image.size());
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
    case Part::SystemVariables:
      return "the system variables";
    case Part::LineHeader:
      return line + "'s number and length";
    case Part::LineBody:
      return line;
    case Part::RemBody:
      return line + "'s REM";
    case Part::DisplayFile:
      return "the display file";
    case Part::Variables:
      return "the variables";
    case Part::OwnData:
      return "machine code or data of the program's own layout";
    case Part::Unreached:
      return "the bytes after the first fault";
    case Part::AfterELine:
      break;
  }
  return "bytes after E_LINE";
}

std::string VerdictLine(const std::string& name, const CheckResult& result) {
  switch (result.Outcome) {
    case Verdict::Sound:
      return name + ": sound (" + Plural(result.Lines.size(), "line", "lines") + ", " +
             Plural(result.ProgramBytes, "byte", "bytes") + " of program, " +
             Plural(result.VariableBytes, "byte", "bytes") + " of variables)";
    case Verdict::SoundAsChecked:
      return name + ": sound as far as it can be checked (" + result.Reason + ")";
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
