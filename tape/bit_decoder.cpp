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

// Rises of pulses before sample `at` in the block.
[[gnu::always_inline]] inline int RisesBefore(size_t at) {
  const uint64_t below = (uint64_t{1} << (at % 64)) - 1;
  return static_cast<int>(Samples.RisesBefore[at / 64]) + __builtin_popcountll(Samples.Rises[at / 64] & below);
}

[[gnu::always_inline]] inline unsigned LevelAt(size_t at) {
  return static_cast<unsigned>(Samples.High[at / 64] >> (at % 64)) & 1;
}

// The first bit end at or after `from`: nearly always within three words,
// which are looked at together, so there is no branch to mispredict.
[[gnu::always_inline]] inline size_t FindBitEnd(size_t from) {
  const size_t word = from / 64;
  const uint64_t a = Samples.Ends[word] & (~uint64_t{0} << (from % 64));
  const uint64_t b = Samples.Ends[word + 1];
  const uint64_t c = Samples.Ends[word + 2];
  if ((a | b | c) == 0) return FindSetBit(Samples.Ends, (word + 3) * 64);
  const uint64_t bits = a != 0 ? a : b != 0 ? b : c;
  const size_t base = a != 0 ? word : b != 0 ? word + 1 : word + 2;
  return base * 64 + static_cast<size_t>(__builtin_ctzll(bits));
}

// The pulses of the bit that starts at `next`, with the same result and the
// same samples read as CountPulsesSlowly, but found in the block's masks:
// the bit ends at the first pulse end after `next` that 15 more low samples
// follow; its pulses are the rises before that end, and one more if `next`
// itself is high, since the first pulse is counted from the first high
// sample. Moves `next` past the bit; false, with nothing moved, when the bit
// may run past the block's end.
[[gnu::always_inline]] inline bool PulsesFromMasks(size_t& next, int16_t& pulses) {
  if (!Samples.Marked) MarkPulses();
  const size_t end = FindBitEnd(next + 1);
  if (end + 17 > Samples.Boundary) return false;
  pulses = static_cast<int16_t>(RisesBefore(end) - RisesBefore(next + 1) + static_cast<int>(LevelAt(next)));
  next = end + 17;
  return true;
}

// The reader's state after bits read off the masks: `next` follows the last
// sample read, whose level Level keeps.
[[gnu::always_inline]] inline void ContinueAt(size_t next) {
  Samples.Next = next;
  Decoder.Level = static_cast<uint8_t>(LevelAt(next - 1));
}

[[gnu::always_inline]] inline int16_t CountPulses() {
  size_t next = Samples.Next;
  int16_t pulses = 0;
  if (!PulsesFromMasks(next, pulses)) return CountPulsesSlowly(next);
  ContinueAt(next);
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
    // in one go, as far as the block allows.
    const int16_t threshold = Settings.PulseThreshold;
    size_t next = Samples.Next;
    int16_t pulses = 0;
    for (; position >= 1 && PulsesFromMasks(next, pulses); --position) {
      Decoder.BitValues[position] = pulses > threshold ? 1 : 0;
    }
    if (position < 8) ContinueAt(next);
  }
  for (; position >= 1; --position) DecodeBit(position);
  uint16_t value = 0;
  for (int bit = 8; bit >= 1; --bit) value = static_cast<uint16_t>(value * 2 + Decoder.BitValues[bit]);
  Decoder.ByteValue = value;
}
