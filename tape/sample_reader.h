// The sample reader: turns the recording into levels, one per sample (1 for
// 160 and above, else 0), and ends the run through FinishEndOfTape when the
// sample just read is the recording's last, so the last sample is read and
// sliced but never acted on.
//
// ReadSample reads one sample. The other readers do what a loop of
// ReadSample calls would do, with the same samples consumed, the same Level
// left behind and the same end test, but look at whole runs of samples at
// once through bit masks of the levels: the decoder spends almost all of its
// time here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tolvane.h"

// The hot path is built once for the processors of today as well as for
// every x86-64, and the right one is chosen when the program starts (GCC).
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define HOT_PATH_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define HOT_PATH_CLONES
#endif

extern uint8_t SliceLevel;  // samples at or above it are high

constexpr uint16_t GapLength = 16;  // low samples that end a bit

void StartSampleReader();
void ReadSample();

// The recording in memory, a block at a time, with one bit per sample in
// High, set for a high sample. From Boundary on, every bit is set, so a
// search for a high sample always stops there: samples below Boundary are
// known not to be the recording's last; the one at Boundary must be read by
// ReadSample.
#ifndef SAMPLE_BLOCK_BITS
#define SAMPLE_BLOCK_BITS 16  // the fuzzer uses small blocks, to cross their edges often
#endif
constexpr size_t SampleBlock = size_t{1} << SAMPLE_BLOCK_BITS;
// The word after the boundary's is read when pulses are marked.
constexpr size_t MaskWords = SampleBlock / 64 + 2;

struct SampleBuffer {
  size_t Next = 0;       // the next sample to read
  size_t Boundary = 0;   // see above
  size_t Filled = 0;     // samples in Bytes
  bool AtEnd = false;    // nothing follows the samples in Bytes
  size_t Start = 0;      // where Bytes starts in the recording, when it is mapped
  // The block: in the mapped recording, or in Own, where it is read into
  // when the recording is not mapped, and where a mapped recording's last
  // block is copied, so that slicing may run up to 63 bytes past its end.
  const uint8_t* Bytes = Own;
  alignas(64) uint8_t Own[SampleBlock + 64];
  alignas(64) uint64_t High[MaskWords];
  // Where pulses rise (a high sample after a low one), and where they end so
  // that a bit ends with them (a low sample after a high one, followed by 15
  // more low samples), before Boundary: marked as the block is sliced.
  alignas(64) uint64_t Rises[MaskWords];
  alignas(64) uint64_t Ends[MaskWords];
  uint32_t RisesBefore[MaskWords];  // rises in the words before this one
  // The sample indexes of Ends in order, then one past every sample. Two
  // ends are at least 17 samples apart, and up to two slots past the last
  // are written.
  uint32_t EndList[SampleBlock / 17 + 8];
  size_t EndCursor = 0;             // no end before this entry is after Next
  bool Listed = false;              // EndList and RisesBefore are made for this block
};
extern SampleBuffer Samples;

// Makes RisesBefore and EndList for the block; the bit decoder asks for
// them, so a block of silence before the tape never needs them.
void ListPulses();

// The index of the first set bit at or after from.
inline size_t FindSetBit(const uint64_t* mask, size_t from) {
  size_t word = from / 64;
  uint64_t bits = mask[word] & (~uint64_t{0} << (from % 64));
  while (bits == 0) bits = mask[++word];
  return word * 64 + static_cast<size_t>(__builtin_ctzll(bits));
}

// The first low sample at or after `from`; Boundary if there is none before it.
inline size_t FindLowSample(size_t from) {
  size_t word = from / 64;
  uint64_t bits = ~Samples.High[word] & (~uint64_t{0} << (from % 64));
  const size_t last = Samples.Boundary / 64;
  while (bits == 0 && word < last) bits = ~Samples.High[++word];
  return bits == 0 ? Samples.Boundary : word * 64 + static_cast<size_t>(__builtin_ctzll(bits));
}

// ReadSample until Level is level.
inline void ReadSamplesUntil(uint8_t level) {
  for (;;) {
    const size_t found = level != 0 ? FindSetBit(Samples.High, Samples.Next) : FindLowSample(Samples.Next);
    if (found < Samples.Boundary) {
      Samples.Next = found + 1;
      Decoder.Level = level;
      return;
    }
    Samples.Next = Samples.Boundary;
    ReadSample();
    if (Decoder.Level == level) return;
  }
}

uint16_t CountLowRunSlowly();

// Repeats ReadSample, counting, until the count is GapLength or Level is 1.
inline uint16_t CountLowRun() {
  const size_t next = Samples.Next;
  if (next + GapLength > Samples.Boundary) return CountLowRunSlowly();
  const size_t word = next / 64;
  const unsigned shift = next % 64;
  // The levels of the 16 samples from next on, the first in bit 0.
  const uint64_t window =
      ((Samples.High[word] >> shift) | ((Samples.High[word + 1] << 1) << (63 - shift))) & 0xFFFF;
  if ((window & 0x7FFF) != 0) {
    const auto count = static_cast<uint16_t>(__builtin_ctzll(window) + 1);
    Samples.Next = next + count;
    Decoder.Level = 1;
    return count;
  }
  Samples.Next = next + GapLength;
  Decoder.Level = static_cast<uint8_t>(window >> 15);
  return GapLength;
}

// ReadSample at most `most` times, stopping after the first high sample.
void ReadSamplesUntilHigh(size_t most);
