#include "tape/sample_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "console/console.h"
#include "run/endings.h"
#include "run/files.h"

uint8_t SliceLevel = 160;
SampleBuffer Samples;

namespace {

bool Mapped = false;  // the recording is read through the mapping
// Slicing asks for the samples two pages ahead of those it slices: a mapped
// recording comes from memory, and the processor's own prefetching stops at
// the end of each page.
constexpr size_t PrefetchAhead = 8192;

// Where pulses rise and bits end in one word, from its levels and those of
// the words on either side: a word's ends depend on the first 15 samples of
// the next word too.
[[gnu::always_inline]] inline void MarkWord(size_t word, uint64_t before, uint64_t high, uint64_t after) {
  // Bit i: sample i - 1 is high.
  const uint64_t afterHigh = (high << 1) | (before >> 63);
  const uint64_t low = ~high;
  uint64_t next = ~after;
  // quiet, bit i: samples i to i + 15 are all low, found by doubling the run.
  uint64_t quiet = low & (low >> 1 | next << 63);
  next &= next >> 1;
  quiet &= quiet >> 2 | next << 62;
  next &= next >> 2;
  quiet &= quiet >> 4 | next << 60;
  next &= next >> 4;
  quiet &= quiet >> 8 | next << 56;
  Samples.Rises[word] = high & ~afterHigh;
  Samples.Ends[word] = low & afterHigh & quiet;
}

// The sample before the block counts as high, so the block starts with no edge.
constexpr uint64_t BeforeBlock = ~uint64_t{0};

// Marks words `from` to `to` from High.
void MarkWords(size_t from, size_t to) {
  for (size_t word = from; word <= to; ++word) {
    MarkWord(word, word == 0 ? BeforeBlock : Samples.High[word - 1], Samples.High[word], Samples.High[word + 1]);
  }
}

// The levels of 64 samples at a time, the first in bit 0. The wide slicer
// also marks each word once it has sliced the next, while the samples still
// come in from memory: all but the last word, which waits for the boundary.
#if defined(__x86_64__)
// GCC 12 dropped the call to this function from its default-target caller
// unless it is kept out of interprocedural analysis.
#if defined(__clang__)
__attribute__((target("avx2"), noinline)) void SliceWordsWide(size_t words) {
#else
__attribute__((target("avx2"), noipa)) void SliceWordsWide(size_t words) {
#endif
  const __m256i slice = _mm256_set1_epi8(static_cast<char>(SliceLevel));
  uint64_t beforeLast = BeforeBlock;  // the levels of the word before the last one sliced
  uint64_t last = 0;                  // the last one sliced
  for (size_t word = 0; word < words; ++word) {
    const uint8_t* bytes = Samples.Bytes + 64 * word;
    _mm_prefetch(reinterpret_cast<const char*>(bytes) + PrefetchAhead, _MM_HINT_T0);
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + 32));
    // v >= slice, unsigned, is max(v, slice) == v.
    const auto lowHalf = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_max_epu8(a, slice), a)));
    const auto highHalf = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_max_epu8(b, slice), b)));
    const uint64_t high = lowHalf | uint64_t{highHalf} << 32;
    Samples.High[word] = high;
    if (word > 0) MarkWord(word - 1, beforeLast, last, high);
    beforeLast = last;
    last = high;
  }
}
#endif

// Slices the first `words` words; returns how many of them it has marked.
size_t SliceWords(size_t words) {
#if defined(__x86_64__)
  static const bool wide = __builtin_cpu_supports("avx2");
  if (wide) {
    SliceWordsWide(words);
    return words > 0 ? words - 1 : 0;
  }
#endif
  for (size_t word = 0; word < words; ++word) {
    const uint8_t* bytes = Samples.Bytes + 64 * word;
    uint64_t high = 0;
#if defined(__SSE2__)
    const __m128i slice = _mm_set1_epi8(static_cast<char>(SliceLevel));
    for (int part = 0; part < 4; ++part) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 16 * part));
      const __m128i isHigh = _mm_cmpeq_epi8(_mm_max_epu8(v, slice), v);
      high |= uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(isHigh))} << (16 * part);
    }
#else
    for (unsigned i = 0; i < 64; ++i) high |= uint64_t{bytes[i] >= SliceLevel} << i;
#endif
    Samples.High[word] = high;
  }
  return 0;
}

// Fills EndList from the Ends of the first `words` words, and RisesBefore
// from their Rises. A word of a real tape holds at most two ends, so two
// slots are written for every word and the list moves on by the number there
// really are: no branch on how many.
HOT_PATH_CLONES void ListBitEnds(size_t words) {
  uint32_t* list = Samples.EndList;
  uint32_t rises = 0;
  for (size_t word = 0; word < words; ++word) {
    Samples.RisesBefore[word] = rises;
    rises += static_cast<uint32_t>(__builtin_popcountll(Samples.Rises[word]));
    uint64_t ends = Samples.Ends[word];
    const auto base = static_cast<uint32_t>(word * 64);
    const auto count = static_cast<unsigned>(__builtin_popcountll(ends));
    list[0] = base + static_cast<uint32_t>(__builtin_ctzll(ends | uint64_t{1} << 63));
    ends &= ends - 1;
    list[1] = base + static_cast<uint32_t>(__builtin_ctzll(ends | uint64_t{1} << 63));
    if (count > 2) [[unlikely]] {
      ends &= ends - 1;
      for (unsigned slot = 2; slot < count; ++slot, ends &= ends - 1) {
        list[slot] = base + static_cast<uint32_t>(__builtin_ctzll(ends));
      }
    }
    list += count;
  }
  *list = ~uint32_t{0};  // after every sample: the search for an end stops here
  Samples.EndCursor = 0;
}

}  // namespace

void ListPulses() {
  Samples.Listed = true;
  ListBitEnds(Samples.Boundary / 64 + 1);
}

namespace {

// Slices and marks the block.
void SliceBlock() {
  const size_t marked = SliceWords((Samples.Filled + 63) / 64);
  Samples.Boundary = Samples.Filled > 0 ? Samples.Filled - 1 : 0;
  // Every bit from the boundary on is set.
  const size_t first = Samples.Boundary / 64;
  Samples.High[first] |= ~uint64_t{0} << (Samples.Boundary % 64);
  for (size_t word = first + 1; word < MaskWords; ++word) Samples.High[word] = ~uint64_t{0};
  // The words that see the boundary's word are marked now that it is known.
  MarkWords(std::min(marked, first > 0 ? first - 1 : 0), first);
  // Nothing from the boundary on is an end of ours: the boundary sample may
  // be the recording's last, and what follows it is not read yet.
  Samples.Ends[first] &= ~(~uint64_t{0} << (Samples.Boundary % 64));
  Samples.Listed = false;  // the list of bit ends is made when a bit first needs it
}

// The next block of a mapped recording starts at its first unread sample.
// All but the last are whole blocks.
void NextMappedBlock() {
  Samples.Start += Samples.Next;
  Samples.Next = 0;
  size_t available = 0;
  const uint8_t* bytes = MappedSamples(Samples.Start, SampleBlock + 1, available);
  if (available > SampleBlock) {
    Samples.Bytes = bytes;
    Samples.Filled = SampleBlock;
  } else {
    std::memcpy(Samples.Own, bytes, available);
    Samples.Bytes = Samples.Own;
    Samples.Filled = available;
    Samples.AtEnd = true;
  }
}

// Keeps the unread samples, reads more after them. At least two samples are
// unread afterwards, unless the recording has ended.
void ReadMore() {
  const size_t kept = Samples.Filled - Samples.Next;
  std::memmove(Samples.Own, Samples.Bytes + Samples.Next, kept);
  Samples.Bytes = Samples.Own;
  Samples.Filled = kept;
  Samples.Next = 0;
  while (Samples.Filled < 2 && !Samples.AtEnd) {
    WriteGatheredImage();  // the read may wait long for its samples
    const ssize_t n = read(SampleFile, Samples.Own + Samples.Filled, SampleBlock - Samples.Filled);
    if (n < 0 && errno == EINTR) {
      CheckInterruption();
      continue;
    }
    if (n < 0) ReportFatalIo(ReadErrorCode, "ReadSample");
    if (n == 0) Samples.AtEnd = true;
    Samples.Filled += static_cast<size_t>(n);
  }
}

// The next block, sliced.
void Refill() {
  CheckInterruption();
  WriteGatheredImageIfDue();
  if (Mapped) {
    NextMappedBlock();
  } else {
    ReadMore();
  }
  SliceBlock();
  if (SampleMapFailed()) ReportFatalIo(ReadErrorCode, "ReadSample");  // the recording shrank
}

}  // namespace

void StartSampleReader() {
  Samples.Next = Samples.Filled = Samples.Start = 0;
  Samples.AtEnd = false;
  Samples.Bytes = Samples.Own;
  Mapped = MapSampleFile();
  SliceBlock();
}

void ReadSample() {
  if (Samples.Next >= Samples.Boundary && !Samples.AtEnd) Refill();
  if (Samples.Next >= Samples.Filled) ReportFatalIo(ReadErrorCode, "ReadSample");  // nothing there
  Decoder.Level = Samples.Bytes[Samples.Next] >= SliceLevel ? 1 : 0;
  if (SampleMapFailed()) ReportFatalIo(ReadErrorCode, "ReadSample");
  ++Samples.Next;
  if (Samples.AtEnd && Samples.Next == Samples.Filled) FinishEndOfTape();
}

uint16_t CountLowRunSlowly() {
  uint16_t count = 0;
  do {
    ReadSample();
    ++count;
  } while (count != GapLength && Decoder.Level != 1);
  return count;
}

void ReadSamplesUntilHigh(size_t most) {
  while (most > 0) {
    // The samples before the boundary are searched in the mask, only in the
    // words they touch, so a long silence is not searched twice.
    const size_t next = Samples.Next;
    const size_t stop = next + std::min(most, Samples.Boundary - next);
    if (stop > next) {
      size_t word = next / 64;
      uint64_t bits = Samples.High[word] & (~uint64_t{0} << (next % 64));
      while (bits == 0 && (word + 1) * 64 < stop) bits = Samples.High[++word];
      const size_t found = bits == 0 ? stop : word * 64 + static_cast<size_t>(__builtin_ctzll(bits));
      if (found < stop) {
        Samples.Next = found + 1;
        Decoder.Level = 1;
        return;
      }
      Samples.Next = stop;
      Decoder.Level = 0;
      most -= stop - next;
      if (most == 0) return;
    }
    ReadSample();  // the boundary sample: the next block, or the end of the recording
    --most;
    if (Decoder.Level == 1) return;
  }
}
