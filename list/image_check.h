// The check of a ZX81 program image: reads it the way the ZX81 would use it
// (system variables, the chain of BASIC lines, the numbers in them, the
// display file, the variables) and names the first fault it finds.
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
};

struct CheckResult {
  Verdict Outcome = Verdict::NotAnImage;
  std::optional<Fault> FirstFault;   // Damaged
  std::string Reason;                // NotAnImage: why; SoundAsChecked: what was checked
  std::vector<ProgramLine> Lines;    // the lines read and found sound, in order
  size_t ProgramBytes = 0;           // 16509 up to D_FILE
  bool DisplayChecked = false;
  size_t DisplayOffset = 0;          // D_FILE's offset, when the display file was checked
  bool VariablesChecked = false;
  size_t VariablesOffset = 0;        // VARS's offset, when the variables were checked
  size_t VariableBytes = 0;          // VARS up to the end marker, not counting it
};

CheckResult CheckImage(std::span<const uint8_t> image);

// "NAME: sound (...)", "NAME: sound as far as it can be checked (...)",
// "NAME: damaged at offset X (address A): ..." or "NAME: not a ZX81 program image (...)".
std::string VerdictLine(const std::string& name, const CheckResult& result);

// 0 sound (either kind), 1 damaged, 2 not a program image.
int ExitStatus(const CheckResult& result);

}  // namespace tolvane_list
