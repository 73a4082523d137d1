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

// Starts the bit's tone and waits. Kept out of line, so that a quiet run
// stores its bits without a branch on their values.
[[gnu::noinline]] void SoundBit(uint8_t bit) {
  StartTone(bit != 0 ? OneToneHz : ZeroToneHz);
  WaitMs(Settings.ToneDelayMs);
}

// Stores the bit that `pulses` make and, unless quiet, sounds its tone.
void TakeBit(int position, int16_t pulses) {
  const uint8_t bit = pulses > Settings.PulseThreshold ? 1 : 0;
  Decoder.BitValues[position] = bit;
  if (!Settings.Quiet) SoundBit(bit);
}

constexpr int BitsInByte = 8;

}  // namespace

void ReadBit(int position) { TakeBit(position, CountPulses()); }

void ReadByte() {
  // The bits that lie wholly inside the block the reader holds, nearly all,
  // are read off it at once; the rest sample by sample.
  int16_t pulses[BitsInByte];
  const int inBlock = PulsesOfBitsInBlock(pulses, BitsInByte);
  int position = BitsInByte;
  for (int bit = 0; bit < inBlock; ++bit, --position) TakeBit(position, pulses[bit]);
  for (; position >= 1; --position) ReadBit(position);
  uint16_t value = 0;
  for (position = BitsInByte; position >= 1; --position) {
    value = static_cast<uint16_t>(value * 2 + Decoder.BitValues[position]);
  }
  Decoder.ByteValue = value;
}
