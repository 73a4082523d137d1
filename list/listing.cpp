#include "list/listing.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "zx81/zx81.h"

namespace tolvane_list {
namespace {

constexpr std::string_view ReverseOn = "\x1b[7m";
constexpr std::string_view ReverseOff = "\x1b[27m";
constexpr size_t HexPerRow = 16;

// Collects one line of text, opening and closing runs of inverse characters.
class TextLine {
 public:
  explicit TextLine(bool reverseVideo) : ReverseVideo(reverseVideo) {}

  // A character code 0-63 or 128-191.
  // An inverse space inside a run of inverse characters belongs to the run;
  // elsewhere it is the solid block it looks like.
  void Character(uint8_t code) {
    if (code == zx81::InverseBit && Inverse) {
      Text += " ";
      TrailingSpace = false;
      return;
    }
    SetInverse(zx81::IsInverseText(code));
    Text += zx81::CharacterSign(code);
    TrailingSpace = false;
  }
  // Plain text: keywords, punctuation of the listing.
  void Plain(std::string_view text) {
    SetInverse(false);
    Text += text;
    TrailingSpace = false;
  }
  // The space LIST prints after a keyword.
  void KeywordSpace() {
    Plain(" ");
    TrailingSpace = true;
  }
  // A code as a string or the display holds it: characters, keywords, "?" for the rest.
  void Code(uint8_t code) {
    if (zx81::IsCharacter(code)) {
      Character(code);
    } else {
      const std::string_view token = zx81::TokenText(code);
      Plain(token.empty() ? "?" : token);
    }
  }
  bool EndsInKeywordSpace() const { return TrailingSpace; }

  // The finished line; a keyword's space at its very end is dropped.
  std::string Finish(bool dropTrailingSpaces = false) {
    SetInverse(false);
    if (TrailingSpace && !Text.empty()) Text.pop_back();
    if (dropTrailingSpaces) {
      while (!Text.empty() && Text.back() == ' ') Text.pop_back();
    }
    return Text + "\n";
  }

 private:
  void SetInverse(bool inverse) {
    if (inverse == Inverse) return;
    if (ReverseVideo) {
      Text += inverse ? ReverseOn : ReverseOff;
    } else {
      Text += inverse ? "[" : "]";
    }
    Inverse = inverse;
  }

  bool ReverseVideo;
  bool Inverse = false;
  bool TrailingSpace = false;
  std::string Text;
};

std::string HexByte(uint8_t byte) {
  char text[4];
  std::snprintf(text, sizeof text, "%02X", byte);
  return text;
}

// A REM line whose body LIST could not show as it is: it holds codes that are
// neither characters nor keywords (NEWLINE, a number's marker, 67-127).
bool HoldsMachineCode(std::span<const uint8_t> body) {
  for (const uint8_t code : body) {
    if (code >= 67 && code < 128) return true;
  }
  return false;
}

// A line as LIST shows it; the current line (E_PPC) with the inverse ">"
// cursor after its number where the space would be.
std::string ListLine(std::span<const uint8_t> image, const ProgramLine& line, bool reverseVideo, bool current) {
  TextLine text(reverseVideo);
  char number[8];
  std::snprintf(number, sizeof number, "%4u", line.Number);
  text.Plain(number);
  if (current) {
    text.Character(zx81::InverseBit | zx81::GreaterThan);
  } else {
    text.Plain(" ");
  }
  const auto body = image.subspan(line.Offset + 4, line.Length - (line.NoNewline ? 0 : 1));
  if (line.IsRem && HoldsMachineCode(body.subspan(1))) {
    const auto code = body.subspan(1);
    text.Plain("REM {machine code, " + std::to_string(code.size()) + " bytes}");
    std::string out = text.Finish();
    for (size_t row = 0; row < code.size(); row += HexPerRow) {
      std::string hex = "        ";
      for (size_t i = row; i < row + HexPerRow && i < code.size(); ++i) {
        hex += HexByte(code[i]);
        if (i + 1 < row + HexPerRow && i + 1 < code.size()) hex += ' ';
      }
      out += hex + "\n";
    }
    return out;
  }
  // LIST's spacing: no space before the first keyword; a keyword's space
  // before it is left out right after another keyword's space after it.
  bool suppressSpace = true;
  for (size_t i = 0; i < body.size(); ++i) {
    const uint8_t code = body[i];
    if (code == zx81::NumberMarker) {
      i += zx81::NumberBytes;
      continue;
    }
    if (zx81::IsCharacter(code)) {
      text.Character(code);
      suppressSpace = false;
      continue;
    }
    const std::string_view token = zx81::TokenText(code);
    if (zx81::TokenSpaceBefore(code) && !suppressSpace) text.Plain(" ");
    text.Plain(token.empty() ? "?" : token);
    suppressSpace = false;
    if (zx81::TokenSpaceAfter(code)) {
      text.KeywordSpace();
      suppressSpace = true;
    }
  }
  return text.Finish();
}

std::string VariableName(uint8_t first) {
  return std::string(zx81::CharacterSign(static_cast<uint8_t>((first & 0x1F) + 0x20)));
}

std::string Dimensions(std::span<const uint8_t> image, size_t at, size_t count, size_t& elements) {
  std::string text = "(";
  elements = 1;
  for (size_t d = 0; d < count; ++d) {
    const size_t size = static_cast<size_t>(image[at + 2 * d] | (image[at + 2 * d + 1] << 8));
    elements *= size;
    if (d > 0) text += ",";
    text += std::to_string(size);
  }
  return text + ")";
}

std::string ListVariables(std::span<const uint8_t> image, size_t start, bool reverseVideo) {
  std::string out;
  size_t at = start;
  auto word = [&](size_t offset) { return static_cast<size_t>(image[offset] | (image[offset + 1] << 8)); };
  auto number = [&](size_t offset) { return FormatNumber(zx81::NumberValue(&image[offset])); };
  while (image[at] != zx81::VariablesEndMarker) {
    const uint8_t first = image[at];
    const std::string name = VariableName(first);
    TextLine line(reverseVideo);
    line.Plain("  ");
    switch (first >> 5) {
      case 3:
        line.Plain(name + " = " + number(at + 1));
        at += 1 + zx81::NumberBytes;
        break;
      case 5: {
        std::string longName = name;
        size_t i = at + 1;
        for (; (image[i] & 0x80) == 0; ++i) longName += zx81::CharacterSign(image[i]);
        longName += zx81::CharacterSign(static_cast<uint8_t>(image[i] & 0x7F));
        line.Plain(longName + " = " + number(i + 1));
        at = i + 1 + zx81::NumberBytes;
        break;
      }
      case 2: {
        const size_t length = word(at + 1);
        line.Plain(name + "$ = \"");
        for (size_t i = 0; i < length; ++i) line.Code(image[at + 3 + i]);
        line.Plain("\"");
        at += 3 + length;
        break;
      }
      case 4:
      case 6: {
        size_t elements = 0;
        const bool characters = (first >> 5) == 6;
        const std::string sizes = Dimensions(image, at + 4, image[at + 3], elements);
        line.Plain(name + (characters ? "$" : "") + sizes + ": an array of " + std::to_string(elements) +
                   (characters ? " characters" : " numbers"));
        at += 3 + word(at + 1);
        break;
      }
      default: {  // a FOR loop's control variable
        line.Plain(name + " = " + number(at + 1) + " (FOR loop: TO " + number(at + 6) + " STEP " + number(at + 11) +
                   ", looping at line " + std::to_string(static_cast<unsigned>(image[at + 16] | (image[at + 17] << 8))) + ")");
        at += 1 + 3 * zx81::NumberBytes + 2;
        break;
      }
    }
    out += line.Finish();
  }
  return out;
}

std::string ListScreen(std::span<const uint8_t> image, size_t start, bool reverseVideo) {
  std::string out;
  size_t at = start + 1;
  for (unsigned row = 0; row < zx81::ScreenLines; ++row) {
    TextLine line(reverseVideo);
    for (; image[at] != zx81::Newline; ++at) line.Code(image[at]);
    ++at;
    out += line.Finish(!reverseVideo);
  }
  return out;
}

}  // namespace

std::string FormatNumber(double value) {
  if (value == 0.0 || !std::isfinite(value)) return "0";
  std::string sign = value < 0 ? "-" : "";
  // Eight significant digits, rounded, and the power of ten of the first.
  char text[32];
  std::snprintf(text, sizeof text, "%.7e", std::fabs(value));
  std::string digits = std::string(1, text[0]) + std::string(text + 2, 7);
  const int exponent = std::atoi(text + 10);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  if (exponent >= 13 || exponent < -5) {
    std::string mantissa = digits.substr(0, 1);
    if (digits.size() > 1) mantissa += "." + digits.substr(1);
    return sign + mantissa + "E" + (exponent < 0 ? "-" : "+") + std::to_string(std::abs(exponent));
  }
  if (exponent < 0) return sign + "." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
  const auto whole = static_cast<size_t>(exponent) + 1;
  if (digits.size() <= whole) return sign + digits + std::string(whole - digits.size(), '0');
  return sign + digits.substr(0, whole) + "." + digits.substr(whole);
}

std::string ListImage(std::span<const uint8_t> image, const CheckResult& result, const ListingOptions& options) {
  std::string out;
  const unsigned current = image.size() > zx81::E_PPC.Offset() + 1
                               ? static_cast<unsigned>(image[zx81::E_PPC.Offset()] | (image[zx81::E_PPC.Offset() + 1] << 8))
                               : 0x10000;
  // A damaged image: its lines up to the first fault, and the fault marked
  // where it is, among them or before them.
  const bool damaged = result.Outcome == Verdict::Damaged && result.FirstFault;
  bool marked = false;
  auto mark = [&] {
    out += "---- damaged here, at offset " + std::to_string(result.FirstFault->Offset) + " (address " +
           std::to_string(zx81::ImageStart + result.FirstFault->Offset) + "): " + result.FirstFault->What + "\n";
    marked = true;
  };
  bool afterDisplay = false;
  for (const ProgramLine& line : result.Lines) {
    if (damaged && !marked && result.FirstFault->Offset < line.Offset + 4 + line.Length) mark();
    if (line.AfterDisplay && !afterDisplay) {
      out += "(after the display file, run from NXTLIN)\n";
      afterDisplay = true;
    }
    out += ListLine(image, line, options.ReverseVideo, line.Number == current);
  }
  if (damaged && !marked) mark();
  if (result.VariablesChecked && result.VariableBytes > 0) {
    out += "\nVariables:\n" + ListVariables(image, result.VariablesOffset, options.ReverseVideo);
  }
  if (options.Screen && result.DisplayChecked) {
    out += "\nScreen:\n" + ListScreen(image, result.DisplayOffset, options.ReverseVideo);
  }
  return out;
}

}  // namespace tolvane_list
