// The check of a ZX81 program image: reads it the way the ZX81 uses it when
// it loads and runs it (LOAD up to E_LINE, the ROM going on at NXTLIN, the
// chain of BASIC lines by their lengths, the numbers in them, the display
// file by its NEWLINEs, the variables by their kinds), names the first fault
// it finds, and tells which bytes it could judge.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tolvane_list {

enum class Verdict {
  Sound,            // the usual layout, every part checked
  SoundAsChecked,   // a layout of the program's own: sound in the parts that could be checked
  Damaged,          // a fault no real program could have
  NotAnImage,       // not a program image at all
};

struct Fault {
  size_t Offset = 0;  // in the file; the ZX81 address is 16393 + Offset
  std::string What;   // what was expected, what was found
};

struct ProgramLine {
  uint16_t Number = 0;
  size_t Offset = 0;  // of the line number
  size_t Length = 0;  // the bytes after the length field, NEWLINE included
  bool IsRem = false;
  // The line's last byte is not its NEWLINE: a REM that runs on into the next
  // line, or a last line whose NEWLINE is the display file's first.
  bool NoNewline = false;
  // The 0x7E of each number whose five bytes hold a value far from its text,
  // put there on purpose: a whole number more than two bits from it (one or
  // two wrong bits, or a value that is not whole, are a fault).
  std::vector<size_t> HiddenNumbers;
  bool AfterDisplay = false;  // kept between the display file and VARS, run from NXTLIN
};

// What a byte of the file is, as far as the check could tell.
enum class Area {
  SystemVariables,  // 16393 up to the program; only the ones the ROM relies on are checked
  LineHeader,       // a line's number and length
  LineBody,         // the keywords, text and numbers of a BASIC line, and its NEWLINE
  RemBody,          // what follows a REM: any bytes pass (often machine code)
  DisplayFile,      // the 25 NEWLINEs and the character codes between them
  Variables,        // the variables' kinds, names, lengths and end marker
  OwnData,          // machine code or data kept where the program's own layout puts it
  Unreached,        // after the first fault of a damaged image: not judged
  AfterELine,       // past E_LINE: LOAD never reads these bytes
};

// A stretch of the file that is all of one area. The check covers a byte when
// Checked is true: a wrong value there would be found as a fault, unless it is
// one code put for another of the same kind (a letter in a string, a digit of
// a variable's value, a character on the screen). Where Checked is false, any
// value passes: FRAMES, SEED, the printer buffer and MEMBOT, a REM's bytes,
// the program's own data, bytes past E_LINE.
struct Span {
  size_t Offset = 0;
  size_t Length = 0;
  Area What = Area::OwnData;
  bool Checked = false;
  std::optional<uint16_t> Line;  // the line the bytes are in: LineHeader, LineBody, RemBody
};

struct CheckResult {
  Verdict Outcome = Verdict::NotAnImage;
  std::optional<Fault> FirstFault;   // Damaged
  std::string Reason;                // NotAnImage: why; SoundAsChecked: what was checked
  std::vector<std::string> OwnLayout;  // SoundAsChecked: what the program's own layout does
  std::vector<std::string> Notes;    // what the ZX81 passes over: bytes after E_LINE, numbers hidden on purpose
  std::vector<ProgramLine> Lines;    // the lines read and found sound, in order (those after the display file last)
  size_t ProgramBytes = 0;           // the first line (16509, or lower in a 1K program) up to D_FILE
  bool DisplayChecked = false;
  size_t DisplayOffset = 0;          // D_FILE's offset, when the display file was checked
  bool VariablesChecked = false;
  size_t VariablesOffset = 0;        // VARS's offset, when the variables were checked
  size_t VariableBytes = 0;          // VARS up to the end marker, not counting it
  size_t DisplayBytes = 0;           // from D_FILE, its 25 NEWLINEs included, when checked
  size_t LoadedBytes = 0;            // up to E_LINE: what LOAD reads (the file's size when shorter)
  // The whole file, span after span in order of offset, none empty.
  std::vector<Span> Coverage;
};

// How an image is read. AsTheZx81: what the ZX81 does with it, so that a
// program with a layout of its own (machine code over the system variables,
// data in the variables area, a last line ending in the display file) is
// "sound as far as it can be checked", and bytes after E_LINE are left
// unread. StandardLayout: only the layout BASIC itself makes, every departure
// from it a fault (but D_FILE or VARS outside the image, where the lines alone
// are read), as a repair that sets doubtful bits needs: no damage there passes
// for a layout of its own.
enum class Reading { AsTheZx81, StandardLayout };

CheckResult CheckImage(std::span<const uint8_t> image, Reading reading = Reading::AsTheZx81);

// The span that holds a byte of the file, or nullptr past its end.
const Span* SpanAt(const CheckResult& result, size_t offset);

// Where a span is, in a few words: "line 10's REM", "the display file",
// "the system variables", "bytes after E_LINE".
std::string DescribeSpan(const Span& span);

// "NAME: sound (...)", "NAME: sound as far as it can be checked (...)",
// "NAME: damaged at offset X (address A): ..." or "NAME: not a ZX81 program image (...)".
std::string VerdictLine(const std::string& name, const CheckResult& result);

// 0 sound (either kind), 1 damaged, 2 not a program image.
int ExitStatus(const CheckResult& result);

}  // namespace tolvane_list
