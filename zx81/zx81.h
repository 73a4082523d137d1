// What every tolvane program knows about the ZX81: where a saved program
// image starts and what its system variables are, the character set with the
// nearest Unicode signs, the keywords as LIST spells and spaces them, and the
// five-byte floating-point numbers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace zx81 {

// A ".P" image is the memory from VERSN (16393) up to E_LINE - 1.
constexpr uint16_t ImageStart = 16393;
// The BASIC program starts right after the system variables.
constexpr uint16_t ProgramStart = 16509;
constexpr size_t ProgramOffset = ProgramStart - ImageStart;  // 116

constexpr uint8_t Newline = 0x76;
constexpr uint8_t NumberMarker = 0x7E;  // followed by a number's five bytes
constexpr size_t NumberBytes = 5;
constexpr uint8_t VariablesEndMarker = 0x80;
constexpr uint16_t MaxLineNumber = 9999;

// The file offset of an address inside the image.
constexpr size_t OffsetOf(uint16_t address) { return static_cast<size_t>(address - ImageStart); }

struct SystemVariable {
  std::string_view Name;
  uint16_t Address;
  uint8_t Size;  // bytes; words are little-endian
  constexpr size_t Offset() const { return OffsetOf(Address); }
  // Its value in an image that holds it.
  constexpr unsigned In(std::span<const uint8_t> image) const {
    return Size == 1 ? image[Offset()] : image[Offset()] | static_cast<unsigned>(image[Offset() + 1]) << 8;
  }
};

constexpr SystemVariable VERSN{"VERSN", 16393, 1};
constexpr SystemVariable E_PPC{"E_PPC", 16394, 2};
constexpr SystemVariable D_FILE{"D_FILE", 16396, 2};
constexpr SystemVariable DF_CC{"DF_CC", 16398, 2};
constexpr SystemVariable VARS{"VARS", 16400, 2};
constexpr SystemVariable DEST{"DEST", 16402, 2};
constexpr SystemVariable E_LINE{"E_LINE", 16404, 2};
constexpr SystemVariable CH_ADD{"CH_ADD", 16406, 2};
constexpr SystemVariable X_PTR{"X_PTR", 16408, 2};
constexpr SystemVariable STKBOT{"STKBOT", 16410, 2};
constexpr SystemVariable STKEND{"STKEND", 16412, 2};
constexpr SystemVariable BERG{"BERG", 16414, 1};
constexpr SystemVariable MEM{"MEM", 16415, 2};
constexpr SystemVariable DF_SZ{"DF_SZ", 16418, 1};
constexpr SystemVariable S_TOP{"S_TOP", 16419, 2};
constexpr SystemVariable LAST_K{"LAST_K", 16421, 2};
constexpr SystemVariable DB_ST{"DB_ST", 16423, 1};
constexpr SystemVariable MARGIN{"MARGIN", 16424, 1};
constexpr SystemVariable NXTLIN{"NXTLIN", 16425, 2};
constexpr SystemVariable OLDPPC{"OLDPPC", 16427, 2};
constexpr SystemVariable FLAGX{"FLAGX", 16429, 1};
constexpr SystemVariable STRLEN{"STRLEN", 16430, 2};
constexpr SystemVariable T_ADDR{"T_ADDR", 16432, 2};
constexpr SystemVariable SEED{"SEED", 16434, 2};
constexpr SystemVariable FRAMES{"FRAMES", 16436, 2};
constexpr SystemVariable COORDS{"COORDS", 16438, 2};
constexpr SystemVariable PR_CC{"PR_CC", 16440, 1};
constexpr SystemVariable S_POSN{"S_POSN", 16441, 2};
constexpr SystemVariable CDFLAG{"CDFLAG", 16443, 1};
constexpr SystemVariable PRBUFF{"PRBUFF", 16444, 33};  // its last byte is always a NEWLINE
constexpr SystemVariable MEMBOT{"MEMBOT", 16477, 30};

// The display file: a NEWLINE, then 24 lines of at most 32 codes, each ended
// by a NEWLINE; full (793 bytes) with 16K, collapsed to shorter lines with 1K.
constexpr unsigned ScreenLines = 24;
constexpr unsigned ScreenColumns = 32;
constexpr unsigned DisplayNewlines = ScreenLines + 1;
constexpr size_t ExpandedDisplayBytes = 1 + ScreenLines * (ScreenColumns + 1);

namespace detail {

inline constexpr std::array<std::string_view, 64> Signs = {
    " ", "\u2598", "\u259D", "\u2580", "\u2596", "\u258C", "\u259E", "\u259B",
    "\u2592", "\U0001FB8F", "\U0001FB8E",
    "\"", "\u00A3", "$", ":", "?", "(", ")", ">", "<", "=", "+", "-", "*", "/", ";", ",", ".",
    "0", "1", "2", "3", "4", "5", "6", "7", "8", "9",
    "A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L", "M",
    "N", "O", "P", "Q", "R", "S", "T", "U", "V", "W", "X", "Y", "Z"};

// 128-138: the inverse space and graphics, each the complement of its normal shape.
inline constexpr std::array<std::string_view, 11> InverseShapes = {
    "\u2588", "\u259F", "\u2599", "\u2584", "\u259C", "\u2590", "\u259A", "\u2597",
    "\U0001FB90", "\U0001FB91", "\U0001FB92"};

inline constexpr std::array<std::string_view, 3> Functions = {"RND", "INKEY$", "PI"};

inline constexpr std::array<std::string_view, 64> Keywords = {
    "\"\"", "AT", "TAB", "?", "CODE", "VAL", "LEN", "SIN", "COS", "TAN", "ASN", "ACS", "ATN",
    "LN", "EXP", "INT", "SQR", "SGN", "ABS", "PEEK", "USR", "STR$", "CHR$", "NOT", "**", "OR",
    "AND", "<=", ">=", "<>", "THEN", "TO", "STEP", "LPRINT", "LLIST", "STOP", "SLOW", "FAST",
    "NEW", "SCROLL", "CONT", "DIM", "REM", "FOR", "GOTO", "GOSUB", "INPUT", "LOAD", "LIST",
    "LET", "PAUSE", "NEXT", "POKE", "PRINT", "PLOT", "RUN", "SAVE", "RAND", "IF", "CLS",
    "UNPLOT", "CLEAR", "RETURN", "COPY"};

constexpr bool IsAlphanumeric(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace detail

// Character codes.
constexpr uint8_t Space = 0;
constexpr uint8_t Quote = 11;
constexpr uint8_t Pound = 12;
constexpr uint8_t Dollar = 13;
constexpr uint8_t GreaterThan = 18;  // inverse, LIST's cursor on the current line (E_PPC)
constexpr uint8_t Plus = 21;
constexpr uint8_t Minus = 22;
constexpr uint8_t Dot = 27;
constexpr uint8_t Digit0 = 28;
constexpr uint8_t LetterA = 38;
constexpr uint8_t LetterE = 42;
constexpr uint8_t LetterZ = 63;
constexpr uint8_t InverseBit = 0x80;
constexpr uint8_t Rem = 234;  // the REM keyword

constexpr bool IsDigit(uint8_t code) { return code >= Digit0 && code < Digit0 + 10; }
constexpr bool IsLetter(uint8_t code) { return code >= LetterA && code <= LetterZ; }

// A code the ZX81 shows as a character cell: 0-63 and their inverse forms 128-191.
constexpr bool IsCharacter(uint8_t code) { return (code & 0x40) == 0; }
// An inverse character other than the inverse space and graphics, which have
// signs of their own (128 is a solid block): 139-191.
constexpr bool IsInverseText(uint8_t code) { return code >= 128 + Quote && code < 192; }

// The nearest Unicode sign (UTF-8) of a character code 0-63 or 128-191: the
// block graphics, the grey squares and their inverse forms are block shapes
// (the half-grey squares are the legacy-computing half shades), the other
// inverse characters show the sign of their normal form. Empty for any other code.
constexpr std::string_view CharacterSign(uint8_t code) {
  if (code < 64) return detail::Signs[code];
  if (code >= 128 && code < 128 + detail::InverseShapes.size()) return detail::InverseShapes[code - 128u];
  if (code >= 128 && code < 192) return detail::Signs[code - 128u];
  return {};
}

// Whether a plain PC text screen shows the code as a visible sign of its own:
// true for 11-63 (punctuation, the pound sign, digits and letters), false for
// the space, the graphics, the grey squares and every other code.
constexpr bool HasPcSign(uint8_t code) { return code >= Quote && code <= LetterZ; }

// The keyword or function of a code 64-66 (RND, INKEY$, PI) or 192-255 as LIST
// spells it (195 is unused and shows as "?"). Empty for any other code.
constexpr std::string_view TokenText(uint8_t code) {
  if (code >= 64 && code < 64 + detail::Functions.size()) return detail::Functions[code - 64u];
  if (code >= 192) return detail::Keywords[code - 192u];
  return {};
}

// LIST's spacing: a keyword from 216 (**) on that begins with a letter gets a
// space before it unless a space was just printed after a keyword; a keyword
// 192-255 that ends in a letter, a digit or "$" gets a space after it.
constexpr bool TokenSpaceBefore(uint8_t code) {
  return code >= 216 && detail::IsAlphanumeric(detail::Keywords[code - 192u].front());
}

constexpr bool TokenSpaceAfter(uint8_t code) {
  if (code < 192) return false;
  const char last = detail::Keywords[code - 192u].back();
  return detail::IsAlphanumeric(last) || last == '$';
}

// The value of a five-byte number: exponent byte e (0: the value 0), then four
// mantissa bytes, most significant first, the top bit the sign and the leading
// 1 implied: (-1)^s x 0.1mmm... x 2^(e - 128).
double NumberValue(const uint8_t* bytes);

}  // namespace zx81
