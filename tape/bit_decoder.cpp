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
int16_t CountPulsesSlowly() {
  Decoder.Level = 0;
  ReadSamplesUntil(1);
  return FinishPulsesSlowly(1);
}

// Rises of pulses before sample `at` in the block.
[[gnu::always_inline]] inline int RisesBefore(size_t at) {
  const uint64_t below = (uint64_t{1} << (at % 64)) - 1;
  return static_cast<int>(Samples.RisesBefore[at / 64]) + __builtin_popcountll(Samples.Rises[at / 64] & below);
}

[[gnu::always_inline]] inline unsigned LevelAt(size_t at) {
  return static_cast<unsigned>(Samples.High[at / 64] >> (at % 64)) & 1;
}

// The pulses of the bit that starts at `next`, with the same result and the
// same samples read as CountPulsesSlowly, but found in the block's masks
// (made beforehand): the bit ends at the first pulse end after `next` that
// 15 more low samples follow; its pulses are the rises before that end, and
// one more if `next` itself is high, since the first pulse is counted from
// the first high sample. `cursor` is the place in EndList to look from.
// Moves `next` past the bit; false, with nothing moved, when the bit may run
// past the block's end.
[[gnu::always_inline]] inline bool PulsesFromMasks(size_t& next, size_t& cursor, int16_t& pulses) {
  // The ends are taken in order; one is passed over only where a lone high
  // sample just after a bit's gap makes an end that lies inside the gap's reading.
  while (Samples.EndList[cursor] <= next) ++cursor;
  const size_t end = Samples.EndList[cursor];
  if (end + 17 > Samples.Boundary) return false;
  pulses = static_cast<int16_t>(RisesBefore(end) - RisesBefore(next + 1) + static_cast<int>(LevelAt(next)));
  next = end + 17;
  ++cursor;
  return true;
}

// The reader's state after bits read off the masks: `next` follows the last
// sample read, whose level Level keeps.
[[gnu::always_inline]] inline void ContinueAt(size_t next, size_t cursor) {
  Samples.Next = next;
  Samples.EndCursor = cursor;
  Decoder.Level = static_cast<uint8_t>(LevelAt(next - 1));
}

[[gnu::always_inline]] inline int16_t CountPulses() {
  if (!Samples.Listed) ListPulses();
  size_t next = Samples.Next;
  size_t cursor = Samples.EndCursor;
  int16_t pulses = 0;
  if (!PulsesFromMasks(next, cursor, pulses)) return CountPulsesSlowly();  // nothing was moved
  ContinueAt(next, cursor);
  return pulses;
}

// Counts the pulses, stores the bit and, unless quiet, sounds its tone.
[[gnu::always_inline]] inline void DecodeBit(int position) {
  const int16_t pulses = CountPulses();
  const uint8_t bit = pulses > Settings.PulseThreshold ? 1 : 0;
  Decoder.BitValues[position] = bit;
  if (!Settings.Quiet) {
    StartTone(bit != 0 ? OneToneHz : ZeroToneHz);
    WaitMs(Settings.ToneDelayMs);
  }
}

}  // namespace

void ReadBit(int position) { DecodeBit(position); }

HOT_PATH_CLONES void ReadByte() {
  int position = 8;
  if (Settings.Quiet) {
    // Without tones nothing happens between bits: read them off the masks
    // in one go, as far as the block allows, with the reader's state in locals.
    if (!Samples.Listed) ListPulses();
    const int16_t threshold = Settings.PulseThreshold;
    size_t next = Samples.Next;
    size_t cursor = Samples.EndCursor;
    int16_t pulses = 0;
    for (; position >= 1 && PulsesFromMasks(next, cursor, pulses); --position) {
      Decoder.BitValues[position] = pulses > threshold ? 1 : 0;
    }
    if (position < 8) ContinueAt(next, cursor);
  }
  for (; position >= 1; --position) DecodeBit(position);
  uint16_t value = 0;
  for (int bit = 8; bit >= 1; --bit) value = static_cast<uint16_t>(value * 2 + Decoder.BitValues[bit]);
  Decoder.ByteValue = value;
}
