#include "tape/bit_decoder.h"

#include "console/console.h"
#include "tape/sample_reader.h"
#include "tolvane.h"

namespace {

// The pulses of one bit, a sample at a time. The first pulse is waited for,
// so a high sample left over from the previous bit is not counted. Each
// pulse lasts until a low sample; then low samples are counted until
// GapLength of them end the bit, or a high one starts the next pulse (the
// low sample that ended the pulse is not counted).
int16_t CountPulses() {
  int16_t pulses = 0;
  Decoder.Level = 0;
  for (;;) {
    while (Decoder.Level == 0) ReadSample();
    pulses = static_cast<int16_t>(pulses + 1);
    while (Decoder.Level == 1) ReadSample();
    uint16_t lowRun = 0;
    do {
      ReadSample();
      ++lowRun;
    } while (lowRun != GapLength && Decoder.Level != 1);
    if (lowRun == GapLength) return pulses;
  }
}

}  // namespace

void ReadBit(int position) {
  // Most bits lie wholly inside the block the reader holds, and are read
  // off it at once; the rest, sample by sample.
  const std::optional<int16_t> inBlock = PulsesOfBitInBlock();
  const int16_t pulses = inBlock ? *inBlock : CountPulses();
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
