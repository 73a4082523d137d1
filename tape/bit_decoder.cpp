#include "tape/bit_decoder.h"

#include "console/console.h"
#include "tape/sample_reader.h"
#include "tolvane.h"

void ReadBit(int position) {
  Decoder.Level = 0;
  int16_t pulses = 0;
  do {
    // A high sample left over from the previous bit is not counted: the
    // first pulse is waited for; later ones start on the high sample that
    // cut the pause short.
    if (Decoder.Level == 0) ReadSamplesUntil(1);
    pulses = static_cast<int16_t>(pulses + 1);
    ReadSamplesUntil(0);
  } while (CountLowRun() < GapLength);
  const uint8_t bit = pulses > Settings.PulseThreshold ? 1 : 0;
  Decoder.BitValues[position] = bit;
  if (!Settings.Quiet) {
    StartTone(bit != 0 ? OneToneHz : ZeroToneHz);
    WaitMs(Settings.ToneDelayMs);
  }
}

void ReadByte() {
  for (int position = 8; position >= 1; --position) ReadBit(position);
  uint16_t value = 0;
  for (int position = 8; position >= 1; --position) {
    value = static_cast<uint16_t>(value * 2 + Decoder.BitValues[position]);
  }
  Decoder.ByteValue = value;
}
