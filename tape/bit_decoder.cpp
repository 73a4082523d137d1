#include "tape/bit_decoder.h"

#include "console/console.h"
#include "tape/sample_reader.h"
#include "tolvane.h"

namespace {

// A bit, sample by sample, from a pulse under way: Level is 1 and the pulse
// is counted. The pulse ends at the next low sample; a high sample among the
// 16 after that starts another pulse, 16 low ones end the bit.
int16_t FinishPulsesSlowly(int16_t pulses) {
  for (;;) {
    ReadSamplesUntil(0);
    if (CountLowRun() >= GapLength) return pulses;
    pulses = static_cast<int16_t>(pulses + 1);
  }
}

// The pulses of one bit, sample by sample from where the previous bit ended:
// the first pulse is waited for, so a high sample left over from the
// previous bit is not counted.
int16_t CountPulsesSlowly(size_t start) {
  Samples.Next = start;
  Decoder.Level = 0;
  ReadSamplesUntil(1);
  return FinishPulsesSlowly(1);
}

// Rises of pulses from `from` up to, not including, `to`.
[[gnu::always_inline]] inline int CountRises(size_t from, size_t to) {
  size_t word = from / 64;
  const size_t last = to / 64;
  uint64_t bits = Samples.Rises[word] & (~uint64_t{0} << (from % 64));
  int count = 0;
  while (word < last) {
    count += __builtin_popcountll(bits);
    bits = Samples.Rises[++word];
  }
  return count + __builtin_popcountll(bits & ((uint64_t{1} << (to % 64)) - 1));
}

// The pulses of one bit, with the same result and the same samples read as
// CountPulsesSlowly, but found in the block's masks: the bit ends at the
// first pulse end that 15 more low samples follow, and its pulses are the
// first one and every rise before that end.
__attribute__((target_clones("popcnt", "default"))) int16_t CountPulses() {
  const size_t start = Samples.Next;
  const size_t first = FindSetBit(Samples.High, start);
  const size_t end = FindSetBit(Samples.Ends, first + 1);
  if (end + 17 > Samples.Boundary) return CountPulsesSlowly(start);  // a bit across the block's end
  Samples.Next = end + 17;
  Decoder.Level = static_cast<uint8_t>((Samples.High[(end + 16) / 64] >> ((end + 16) % 64)) & 1);
  return static_cast<int16_t>(1 + CountRises(first + 1, end));
}

}  // namespace

void ReadBit(int position) {
  const int16_t pulses = CountPulses();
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
