#include "tape/stream_decoder.h"

#include <array>

#include "console/console.h"
#include "console/keyboard.h"
#include "run/decoder_seam.h"
#include "tape/bit_decoder.h"
#include "tape/sample_reader.h"
#include "tolvane.h"
#include "zx81/zx81.h"

namespace {

constexpr uint16_t InitialExpectedSize = 16384;
constexpr uint16_t SystemVariablesEnd = 46;

// With sound on, the first second of the scan goes by at the tape's own
// speed, a step at a time, so that the hum is heard; after that the scan
// runs as fast as the samples are read.
constexpr unsigned TapeRate = 22050;  // samples a second
constexpr unsigned HumStepMs = 20;
constexpr unsigned HumStepSamples = TapeRate * HumStepMs / 1000;

void ShowVariable(FieldPosition field, std::string_view label, unsigned value) {
  PlaceAt(field);
  WriteText(label);
  WriteNumber(value);
}

}  // namespace

// The tape name's characters: the ZX81's own signs of codes 11 to 63, the
// ones a PC screen has; the space, the graphics and every other code show as "?".
constexpr unsigned FirstNameCode = zx81::Quote;  // 11
constexpr unsigned LastNameCode = zx81::LetterZ;  // 63
constexpr auto NameCharTable = [] {
  std::array<std::string_view, LastNameCode - FirstNameCode + 1> table{};
  for (unsigned code = FirstNameCode; code <= LastNameCode; ++code) {
    table[code - FirstNameCode] = zx81::CharacterSign(static_cast<uint8_t>(code));
  }
  return table;
}();

std::string_view NameCharacter(unsigned code) {
  if (code < FirstNameCode || code > LastNameCode) return "?";
  return NameCharTable[code - FirstNameCode];
}

void PollCancel() {
  if (KeyAvailable() && ReadKeyCode() == EscapeKey) FinishCancelled();
}

void ScanLeader() {
  unsigned paced = 0;  // samples scanned in the first second
  do {
    ReadSample();
    if (!Settings.Quiet) {
      StartTone(HumHz);
      if (paced < TapeRate && ++paced % HumStepSamples == 0) WaitMs(HumStepMs);
    }
    PollCancel();
  } while (Decoder.Level != 1);
}

void DecodeName() {
  PlaceAt(TapeNameField);
  do {
    ReadByte();
    // The name's last character carries the top bit.
    if (Decoder.BitValues[8] == 1) Decoder.ByteValue = static_cast<uint16_t>(Decoder.ByteValue - 128);
    WriteText(NameCharacter(Decoder.ByteValue));
  } while (Decoder.BitValues[8] != 1);
  WriteText("]");
}

void ShowSystemVariable() {
  const auto value = static_cast<uint16_t>(Decoder.ByteValue * 256 + Decoder.PreviousByte);
  switch (Decoder.BytesWritten) {
    case 5:
      PlaceAt(SystemVariablesTitle);
      WriteText("ZX81 SYSTEM VARIABLES:");
      ShowVariable(DFileField, "D_FILE = ", value);
      break;
    case 9:
      ShowVariable(VarsField, "VARS   = ", value);
      break;
    case 13:
      ShowVariable(ELineField, "E_LINE = ", value);
      Decoder.ExpectedSize = static_cast<uint16_t>(value - ImageStartAddress);
      PlaceAt(StatusField);
      WriteText("Processing]   ");
      WriteField(ExpectedSizeField, Decoder.ExpectedSize);
      break;
    case 19:
      ShowVariable(StkBotField, "STKBOT = ", value);
      break;
    case 21:
      ShowVariable(StkEndField, "STKEND = ", value);
      break;
    case 45:
      ShowVariable(FramesField, "FRAMES = ", value);
      break;
    default:
      break;
  }
}

void DecodeTape() {
  SliceLevel = 160;
  Decoder.ExpectedSize = InitialExpectedSize;
  Decoder.BytesWritten = 0;
  StartSampleReader();
  ScanLeader();
  DecodeName();
  do {
    Decoder.PreviousByte = Decoder.ByteValue;
    ReadByte();
    WriteImageByte(static_cast<uint8_t>(Decoder.ByteValue & 0xFF));
    Decoder.BytesWritten = static_cast<uint16_t>(Decoder.BytesWritten + 1);
    if (Decoder.BytesWritten < SystemVariablesEnd) ShowSystemVariable();
    WriteField(BytesWrittenField, Decoder.BytesWritten);
    PollCancel();
  } while (Decoder.BytesWritten != Decoder.ExpectedSize);
  FinishDecoded();
}
