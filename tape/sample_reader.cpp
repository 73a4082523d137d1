#include "tape/sample_reader.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "console/console.h"
#include "run/decoder_seam.h"
#include "tolvane.h"

uint8_t SliceLevel = 160;
bool MapRecordings = true;

namespace {

// The bit reader is built once for the processors of today as well as for
// every x86-64, and the right one is chosen when the program starts (GCC):
// it counts pulses with the processor's own instruction where there is one.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define HOT_PATH_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define HOT_PATH_CLONES
#endif

constexpr size_t WordBits = 64;  // samples in one word of a mask
// A bit read to its end has consumed the low sample that ended its last
// pulse and the GapLength samples counted after it.
constexpr size_t PauseLength = 1 + GapLength;
// A pulse end ends its bit when it and the GapLength - 1 samples after it
// are low: the last counted sample ends the bit whatever its level.
constexpr unsigned QuietRun = GapLength;
// Marking a word's pulses reads the word after the block's last, and the
// search for the next end may stop in it.
constexpr size_t MaskWords = SampleBlock / WordBits + 2;
// A block read with read() holds at least the held-back sample and one
// before it, unless the recording has ended.
constexpr size_t LeastFilled = 2;

// ---- The block ----

// The block of the recording being read, and masks of it, one bit per
// sample. Its last sample is held back: it is read once the next block is
// there, or once the recording is known to end with it, so every sample
// before it is known not to be the recording's last.
struct Block {
  size_t Start = 0;      // where the block starts in the recording
  size_t Next = 0;       // the next sample to read, counted from Start
  size_t Filled = 0;     // samples in the block
  size_t Last = 0;       // the held-back sample (0 when the block is empty)
  bool AtEnd = false;    // the recording ends with the block
  // In the mapped recording, or in Own: where a recording that is not
  // mapped is read into, and where a mapped recording's last block is
  // copied, so that slicing may run up to a word past its end.
  const uint8_t* Bytes = Own;
  alignas(64) uint8_t Own[SampleBlock + WordBits];
  alignas(64) uint64_t High[MaskWords];  // the sample is high
  // Where pulses rise (a high sample after a low one), and where they end
  // so that their bit ends with them (a low sample after a high one, with
  // QuietRun low samples from it on), before Last: marked as the block is
  // sliced.
  alignas(64) uint64_t Rises[MaskWords];
  alignas(64) uint64_t Ends[MaskWords];
  uint32_t RisesBefore[MaskWords];  // rises in the words before this one
  // The ends marked in Ends, in order, then NoEnd: listed from the masks
  // when a bit is first read off the block (a block of silence has none to
  // list), so that a bit's end is looked up from where the last one was
  // found instead of searched for in the masks after it, a search that
  // would wait for the previous bit's end. Room for the most ends a block
  // can hold, with the slots ListWordEnds writes past them.
  bool EndsListed = false;
  size_t EndAt = 0;  // where in EndList the search for the next end starts
  uint32_t EndList[SampleBlock / PauseLength + WordBits / PauseLength + 4];
};
Block Samples;

// ---- The recording in memory ----

// A recording that is a file is sliced where it lies instead of being
// copied, mapped a window at a time: a long recording costs no more memory
// than a short one, and the system, which maps the large pages of a cached
// file whole, maps no further ahead than the window. Anything else (a pipe,
// a device) is read into the block with read().
struct MappedRecording {
  bool Mapped = false;              // false: the recording is read with read()
  size_t Size = 0;                  // its size when it was opened
  const uint8_t* Window = nullptr;  // the part of it mapped, null before the first
  size_t WindowStart = 0;
  size_t WindowLength = 0;
  // When the file's size was last looked at, and the blocks taken since.
  int64_t SizeCheckedMs = -1;
  unsigned BlocksSinceSizeCheck = 0;
};
MappedRecording Mapping;

// Windows start at multiples of 2 MiB in the file and reach a block past
// the next multiple, so that a block starting anywhere in the first 2 MiB
// fits.
constexpr size_t WindowAlign = size_t{1} << 21;

// Slicing asks for the samples two pages ahead of those it slices: a mapped
// recording comes from memory, and the processor's own prefetching stops at
// the end of each page.
constexpr size_t PrefetchAhead = 8192;

// The file's size is looked at again once the coarse clock has moved on (a
// few ms) or this many blocks have been taken since it last was, whichever
// comes first: a run that has to wait for anything (a tone, the screen) looks
// before every block, and a quiet run that reads a block in some 20 us makes
// one call for every 512 KiB instead of one for every block.
constexpr unsigned BlocksPerSizeCheck = 8;

int64_t CoarseNowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

bool MapRecording() {
  struct stat recording {};
  if (!MapRecordings || fstat(SampleFile, &recording) != 0 || !S_ISREG(recording.st_mode) ||
      recording.st_size <= 0 || static_cast<uintmax_t>(recording.st_size) > SIZE_MAX) {
    return false;
  }
  void* probe = mmap(nullptr, 1, PROT_READ, MAP_PRIVATE, SampleFile, 0);
  if (probe == MAP_FAILED) return false;  // read() will do
  munmap(probe, 1);
  Mapping = MappedRecording{true, static_cast<size_t>(recording.st_size)};
  return true;
}

void Unmap() {
  if (Mapping.Window != nullptr) munmap(const_cast<uint8_t*>(Mapping.Window), Mapping.WindowLength);
  Mapping.Window = nullptr;
}

// The mapped recording from `from` on, `count` bytes of it, at most a block.
const uint8_t* MappedBytes(size_t from, size_t count) {
  if (Mapping.Window == nullptr || from < Mapping.WindowStart ||
      from + count > Mapping.WindowStart + Mapping.WindowLength) {
    Unmap();
    Mapping.WindowStart = from / WindowAlign * WindowAlign;
    Mapping.WindowLength = std::min(WindowAlign + SampleBlock, Mapping.Size - Mapping.WindowStart);
    void* bytes = mmap(nullptr, Mapping.WindowLength, PROT_READ, MAP_PRIVATE, SampleFile,
                       static_cast<off_t>(Mapping.WindowStart));
    if (bytes == MAP_FAILED) ReportFatalIo(ReadErrorCode, "ReadSample");
    madvise(bytes, Mapping.WindowLength, MADV_SEQUENTIAL);
    Mapping.Window = static_cast<const uint8_t*>(bytes);
  }
  return Mapping.Window + (from - Mapping.WindowStart);
}

// ---- Slicing and marking ----

[[gnu::always_inline]] inline unsigned LevelAt(size_t at) {
  return static_cast<unsigned>(Samples.High[at / WordBits] >> (at % WordBits)) & 1;
}

// Where pulses rise and bits end in one word, from its levels and those of
// the words on either side: a word's ends depend on the first QuietRun - 1
// samples of the next word too.
[[gnu::always_inline]] inline void MarkWord(size_t word, uint64_t before, uint64_t high, uint64_t after) {
  // Bit i: sample i - 1 is high.
  const uint64_t afterHigh = (high << 1) | (before >> 63);
  const uint64_t low = ~high;
  uint64_t next = ~after;
  // quiet, bit i: samples i to i + QuietRun - 1 are all low, found by
  // doubling the run: 2, 4, 8, then 16 samples.
  static_assert(QuietRun == 16);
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
// come in from memory, and counts its rises: all but the last word.
#if defined(__x86_64__)
// GCC 12 dropped the call to this function from its default-target caller
// unless it is kept out of interprocedural analysis.
#if defined(__clang__)
__attribute__((target("avx2,bmi,bmi2,popcnt"), noinline)) void SliceWordsWide(size_t words) {
#else
__attribute__((target("avx2,bmi,bmi2,popcnt"), noipa)) void SliceWordsWide(size_t words) {
#endif
  const __m256i slice = _mm256_set1_epi8(static_cast<char>(SliceLevel));
  uint64_t beforeLast = BeforeBlock;  // the levels of the word before the last one sliced
  uint64_t last = 0;                  // the last one sliced
  uint32_t rises = 0;                 // rises in the words marked
  Samples.RisesBefore[0] = 0;
  for (size_t word = 0; word < words; ++word) {
    const uint8_t* bytes = Samples.Bytes + WordBits * word;
    _mm_prefetch(reinterpret_cast<const char*>(bytes) + PrefetchAhead, _MM_HINT_T0);
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + 32));
    // v >= slice, unsigned, is max(v, slice) == v.
    const auto lowHalf = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_max_epu8(a, slice), a)));
    const auto highHalf = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_max_epu8(b, slice), b)));
    const uint64_t high = lowHalf | uint64_t{highHalf} << 32;
    Samples.High[word] = high;
    if (word > 0) {
      MarkWord(word - 1, beforeLast, last, high);
      rises += static_cast<uint32_t>(__builtin_popcountll(Samples.Rises[word - 1]));
      Samples.RisesBefore[word] = rises;
    }
    beforeLast = last;
    last = high;
  }
}
#endif

// Slices the first `words` words; returns how many of them it has marked,
// with RisesBefore made for the words up to the one after them.
size_t SliceWords(size_t words) {
#if defined(__x86_64__)
  static const bool wide = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
                           __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
  if (wide) {
    SliceWordsWide(words);
    return words > 0 ? words - 1 : 0;
  }
#endif
  for (size_t word = 0; word < words; ++word) {
    const uint8_t* bytes = Samples.Bytes + WordBits * word;
    uint64_t high = 0;
#if defined(__SSE2__)
    const __m128i slice = _mm_set1_epi8(static_cast<char>(SliceLevel));
    for (int part = 0; part < 4; ++part) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 16 * part));
      const __m128i isHigh = _mm_cmpeq_epi8(_mm_max_epu8(v, slice), v);
      high |= uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(isHigh))} << (16 * part);
    }
#else
    for (unsigned i = 0; i < WordBits; ++i) high |= uint64_t{bytes[i] >= SliceLevel} << i;
#endif
    Samples.High[word] = high;
  }
  return 0;
}

// Slices and marks the block.
void SliceBlock() {
  const size_t words = (Samples.Filled + WordBits - 1) / WordBits;
  const size_t marked = SliceWords(words);
  Samples.Last = Samples.Filled > 0 ? Samples.Filled - 1 : 0;
  // What the slicer read past the block's samples, and the word after
  // them, read as low.
  const size_t lastWord = Samples.Last / WordBits;
  if (Samples.Filled % WordBits != 0) Samples.High[lastWord] &= ~(~uint64_t{0} << (Samples.Filled % WordBits));
  for (size_t word = words; word < MaskWords; ++word) Samples.High[word] = 0;
  // The words that see the last word are marked now that it is known.
  const size_t from = std::min(marked, lastWord > 0 ? lastWord - 1 : 0);
  MarkWords(from, lastWord);
  if (from == 0) Samples.RisesBefore[0] = 0;
  for (size_t word = from; word <= lastWord; ++word) {
    Samples.RisesBefore[word + 1] =
        Samples.RisesBefore[word] + static_cast<uint32_t>(__builtin_popcountll(Samples.Rises[word]));
  }
  // Nothing from the held-back sample on is an end of ours (what follows it
  // is not read yet): ListEnds stops before it.
  Samples.EndsListed = false;
}

// Rises of pulses before sample `at` in the block.
[[gnu::always_inline]] inline int RisesBefore(size_t at) {
  const uint64_t below = (uint64_t{1} << (at % WordBits)) - 1;
  return static_cast<int>(Samples.RisesBefore[at / WordBits]) +
         __builtin_popcountll(Samples.Rises[at / WordBits] & below);
}

// Past every sample: the search for an end stops at it.
constexpr uint32_t NoEnd = ~uint32_t{0};

// Lists the ends of `ends`, the mask of the word that starts at `base`. An
// end follows a high sample and starts QuietRun low ones, so a word holds at
// most four, and nearly always two or fewer: two slots are written for every
// word and the list moves on by the number it really has, with no branch on
// that number.
[[gnu::always_inline]] inline uint32_t* ListWordEnds(uint32_t* list, uint64_t ends, uint32_t base) {
  constexpr uint64_t Top = uint64_t{1} << (WordBits - 1);
  const auto count = static_cast<unsigned>(__builtin_popcountll(ends));
  list[0] = base + static_cast<uint32_t>(__builtin_ctzll(ends | Top));
  ends &= ends - 1;
  list[1] = base + static_cast<uint32_t>(__builtin_ctzll(ends | Top));
  if (count > 2) [[unlikely]] {
    ends &= ends - 1;
    for (unsigned slot = 2; slot < count; ++slot, ends &= ends - 1) {
      list[slot] = base + static_cast<uint32_t>(__builtin_ctzll(ends));
    }
  }
  return list + count;
}

// Lists the ends of Ends before Last, then NoEnd.
HOT_PATH_CLONES void ListEnds() {
  const size_t lastWord = Samples.Last / WordBits;
  uint32_t* list = Samples.EndList;
  for (size_t word = 0; word < lastWord; ++word) {
    list = ListWordEnds(list, Samples.Ends[word], static_cast<uint32_t>(word * WordBits));
  }
  const uint64_t beforeLast = (uint64_t{1} << (Samples.Last % WordBits)) - 1;
  list = ListWordEnds(list, Samples.Ends[lastWord] & beforeLast, static_cast<uint32_t>(lastWord * WordBits));
  *list = NoEnd;
  Samples.EndAt = 0;
  Samples.EndsListed = true;
}

// ---- Reading the next block ----

// The next block of a mapped recording starts at its first unread sample.
// All but the last are whole blocks.
void NextMappedBlock() {
  // A file that is cut short takes its mapped pages with it: the block is
  // looked at only while the file still holds it.
  const int64_t nowMs = CoarseNowMs();
  if (nowMs != Mapping.SizeCheckedMs || ++Mapping.BlocksSinceSizeCheck >= BlocksPerSizeCheck) {
    Mapping.SizeCheckedMs = nowMs;
    Mapping.BlocksSinceSizeCheck = 0;
    struct stat now {};
    if (fstat(SampleFile, &now) != 0 || static_cast<uintmax_t>(now.st_size) < Mapping.Size) {
      ReportFatalIo(ReadErrorCode, "ReadSample");
    }
  }
  const size_t left = Mapping.Size - Samples.Start;
  const uint8_t* bytes = MappedBytes(Samples.Start, std::min(left, SampleBlock));
  if (left > SampleBlock) {
    Samples.Bytes = bytes;
    Samples.Filled = SampleBlock;
  } else {
    std::memcpy(Samples.Own, bytes, left);
    Samples.Bytes = Samples.Own;
    Samples.Filled = left;
    Samples.AtEnd = true;
  }
}

// Keeps the unread samples, reads more after them: at least LeastFilled
// are unread afterwards, unless the recording has ended.
void ReadMore(size_t kept) {
  std::memmove(Samples.Own, Samples.Bytes + (Samples.Filled - kept), kept);
  Samples.Bytes = Samples.Own;
  Samples.Filled = kept;
  while (Samples.Filled < LeastFilled && !Samples.AtEnd) {
    BeforeSampleWait();
    const ssize_t n = read(SampleFile, Samples.Own + Samples.Filled, SampleBlock - Samples.Filled);
    if (n < 0 && errno == EINTR) {
      CheckInterruption();
      continue;
    }
    if (n < 0) ReportFatalIo(ReadErrorCode, "ReadSample");
    if (n == 0) {
      // A file that was cut short behind the reader ends with a read error too.
      struct stat now {};
      if (fstat(SampleFile, &now) == 0 && S_ISREG(now.st_mode) &&
          static_cast<uintmax_t>(now.st_size) < Samples.Start + Samples.Filled) {
        ReportFatalIo(ReadErrorCode, "ReadSample");
      }
      Samples.AtEnd = true;
    }
    Samples.Filled += static_cast<size_t>(n);
  }
}

// The next block, from the first unread sample on, sliced.
void Refill() {
  CheckInterruption();
  WriteGatheredImageIfDue();
  const size_t kept = Samples.Filled - Samples.Next;
  Samples.Start += Samples.Next;
  Samples.Next = 0;
  if (Mapping.Mapped) {
    NextMappedBlock();
  } else {
    ReadMore(kept);
  }
  SliceBlock();
}

// ReadSample at the held-back sample: the next block, or the recording's end.
[[gnu::noinline]] void ReadHeldBackSample() {
  if (!Samples.AtEnd) Refill();
  if (Samples.Next == Samples.Last) {  // the recording ends here
    if (Samples.Filled == 0) ReportFatalIo(ReadErrorCode, "ReadSample");  // nothing there
    Decoder.Level = static_cast<uint8_t>(LevelAt(Samples.Next++));
    FinishEndOfTape();
  }
  Decoder.Level = static_cast<uint8_t>(LevelAt(Samples.Next++));
}

}  // namespace

void StartSampleReader() {
  StopSampleReader();
  Samples.Start = Samples.Next = Samples.Filled = Samples.Last = 0;
  Samples.AtEnd = false;
  Samples.Bytes = Samples.Own;
  MapRecording();
  SliceBlock();  // empty: the first ReadSample reads the first block
}

void StopSampleReader() {
  Unmap();
  Mapping = MappedRecording{};
}

void ReadSample() {
  if (Samples.Next == Samples.Last) [[unlikely]] {
    ReadHeldBackSample();
    return;
  }
  Decoder.Level = static_cast<uint8_t>(LevelAt(Samples.Next++));
}

size_t PassLowSamples(size_t most) {
  const size_t from = Samples.Next;
  const size_t limit = std::min(from + most, Samples.Last);
  size_t at = from;
  while (at < limit) {
    const uint64_t high = Samples.High[at / WordBits] >> (at % WordBits);
    if (high != 0) {
      at += static_cast<size_t>(__builtin_ctzll(high));
      break;
    }
    at = (at / WordBits + 1) * WordBits;
  }
  at = std::min(at, limit);
  if (at > from) {
    Samples.Next = at;
    Decoder.Level = 0;
  }
  return at - from;
}

// A bit ends at the first pulse end after its first sample that QuietRun -
// 1 more low samples follow; its pulses are the rises before that end, and
// one more if its first sample is high, since the first pulse is counted
// from the first high sample.
HOT_PATH_CLONES int PulsesOfBitsInBlock(int16_t* pulses, int most) {
  if (!Samples.EndsListed) ListEnds();
  size_t next = Samples.Next;
  size_t endAt = Samples.EndAt;
  int bits = 0;
  for (; bits < most; ++bits) {
    // Ends are taken in order; one is passed over only where it lies inside
    // the pause that the bit before it read (what ReadBit read is skipped too).
    while (Samples.EndList[endAt] <= next) ++endAt;
    const size_t end = Samples.EndList[endAt];
    if (end + PauseLength > Samples.Last) break;
    pulses[bits] = static_cast<int16_t>(RisesBefore(end) - RisesBefore(next + 1) + static_cast<int>(LevelAt(next)));
    next = end + PauseLength;
    ++endAt;
  }
  Samples.EndAt = endAt;
  if (bits > 0) {
    Samples.Next = next;
    Decoder.Level = static_cast<uint8_t>(LevelAt(next - 1));
  }
  return bits;
}

size_t SamplesRead() { return Samples.Start + Samples.Next; }
