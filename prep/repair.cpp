#include "repair.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "list/image_check.h"

namespace {

// A stretch of tape around doubtful bits: its first bit and how many.
struct Stretch {
  size_t First = 0;
  unsigned Count = 0;
};

// Longest stretch whose orders are tried (252 of them at most), and how many
// checks of the whole image one program may cost.
constexpr unsigned LongestStretch = 10;
// The system variables up to E_LINE's: VERSN, E_PPC, D_FILE, DF_CC, VARS,
// DEST and E_LINE.
constexpr size_t Pointers = 13;
constexpr unsigned CheckBudget = 4000;
// Checks kept aside for the swaps and slips tried when no order helps.
constexpr unsigned ExtraBudget = 8000;
// The most bits a slip is looked for in, and how much longer or shorter
// (tenths of a millisecond) its bits may last than those read.
constexpr unsigned LongestSlip = 3;
constexpr int SlipTolerance = 10;
// A slip shows as a fault where the structure first disagrees, which can lie
// before it (a line's length that no longer meets its NEWLINE), or a little
// after it (spaces moved along are still spaces): slips are looked for from
// this many bytes before the first fault to this many after it.
constexpr size_t SlipBack = 40;
constexpr size_t SlipReach = 256;
// How many bytes before the first fault two neighbouring bits that looked
// clear are tried swapped, and how many bits from a doubtful one they may lie.
constexpr size_t SwapReach = 2;
constexpr size_t SwapMargin = 3;

unsigned Bits(const std::vector<uint8_t>& image, const Stretch& s) {
  unsigned value = 0;
  for (unsigned k = 0; k < s.Count; ++k) {
    const size_t at = s.First + k;
    value = value << 1 | ((static_cast<unsigned>(image[at / 8]) >> (7 - at % 8)) & 1u);
  }
  return value;
}

void SetBits(std::vector<uint8_t>& image, const Stretch& s, unsigned value) {
  for (unsigned k = 0; k < s.Count; ++k) {
    const size_t at = s.First + k;
    const auto mask = static_cast<uint8_t>(0x80u >> (at % 8));
    if ((value >> (s.Count - 1 - k)) & 1u)
      image[at / 8] |= mask;
    else
      image[at / 8] &= static_cast<uint8_t>(~mask);
  }
}

// Doubtful bits close together make one stretch, with a bit more on each
// side: the bit the timing misplaced may sit next to the one that looked doubtful.
std::vector<Stretch> Stretches(std::vector<uint32_t> doubtful, size_t bits) {
  std::sort(doubtful.begin(), doubtful.end());
  std::vector<Stretch> stretches;
  for (size_t i = 0; i < doubtful.size();) {
    size_t j = i;
    while (j + 1 < doubtful.size() && doubtful[j + 1] <= doubtful[j] + 2) ++j;
    const size_t first = doubtful[i] > 0 ? doubtful[i] - 1 : 0;
    const size_t last = std::min<size_t>(doubtful[j] + 1, bits - 1);
    if (doubtful[i] < bits && last >= first && last - first + 1 <= LongestStretch)
      stretches.push_back({first, static_cast<unsigned>(last - first + 1)});
    i = j + 1;
  }
  return stretches;
}

unsigned BitAt(const std::vector<uint8_t>& image, size_t at) { return (static_cast<unsigned>(image[at / 8]) >> (7 - at % 8)) & 1u; }

void PutBit(std::vector<uint8_t>& image, size_t at, unsigned bit) {
  const auto mask = static_cast<uint8_t>(0x80u >> (at % 8));
  if (bit)
    image[at / 8] |= mask;
  else
    image[at / 8] &= static_cast<uint8_t>(~mask);
}

// The image read with `count` bits from `first` taken as the `newCount`
// bits of `value` instead: the bits after them move along by the difference,
// and the image keeps its length. (A bit too many read in a dropout ends
// the image a bit early, before the end marker's last 0, which is put back;
// a bit too few took one more after the program, which is dropped.)
void Slip(const std::vector<uint8_t>& image, size_t first, unsigned count, unsigned value, unsigned newCount,
          std::vector<uint8_t>& out) {
  const size_t bits = image.size() * 8;
  out.assign(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(first / 8));
  out.resize(image.size(), 0);
  size_t to = first / 8 * 8;
  for (size_t at = to; at < first; ++at) PutBit(out, to++, BitAt(image, at));
  for (unsigned k = 0; k < newCount && to < bits; ++k) PutBit(out, to++, (value >> (newCount - 1 - k)) & 1u);
  size_t from = first + count;
  while (to < bits && to % 8 != 0) PutBit(out, to++, from < bits ? BitAt(image, from++) : 0);
  // Whole bytes from here on, each from the two it straddles.
  const unsigned shift = static_cast<unsigned>(from % 8);
  for (size_t k = to / 8; k < out.size(); ++k, from += 8) {
    const size_t at = from / 8;
    unsigned byte = at < image.size() ? static_cast<unsigned>(image[at]) << shift : 0;
    if (shift > 0 && at + 1 < image.size()) byte |= static_cast<unsigned>(image[at + 1]) >> (8 - shift);
    out[k] = static_cast<uint8_t>(byte);
  }
}

// How long bits last on the tape, in tenths of a millisecond: 25 for a 0, 40 for a 1.
int Duration(unsigned value, unsigned count) { return 25 * static_cast<int>(count) + 15 * std::popcount(value); }

// Sound in every part: an order that only moves D_FILE or VARS out of the
// image, where less of it can be checked, proves nothing.
bool IsSound(const tolvane_list::CheckResult& result) { return result.Outcome == tolvane_list::Verdict::Sound; }

}  // namespace

unsigned SetDoubtfulBits(std::vector<uint8_t>& image, const std::vector<uint32_t>& doubtful) {
  if (doubtful.empty()) return 0;
  tolvane_list::CheckResult result = tolvane_list::CheckImage(image);
  if (result.Outcome != tolvane_list::Verdict::Damaged || !result.FirstFault) return 0;
  std::vector<Stretch> stretches = Stretches(doubtful, image.size() * 8);
  const std::vector<uint8_t> original = image;
  size_t fault = result.FirstFault->Offset;
  unsigned budget = CheckBudget;
  unsigned extra = ExtraBudget;  // for the swaps and slips below

  std::vector<uint32_t> positions = doubtful;
  std::sort(positions.begin(), positions.end());
  std::vector<uint8_t> slipped;
  auto changes = [&]() {
    unsigned changed = 0;
    for (size_t k = 0; k < image.size(); ++k) changed += static_cast<unsigned>(std::popcount(static_cast<unsigned>(image[k] ^ original[k])));
    return changed;
  };

  // Step by step: each step takes the order, among all the stretches before
  // the first fault, that moves the first fault furthest on; it ends when
  // the image is sound, or when nothing moves the fault.
  while (budget > 0 || extra > 0) {
    const Stretch* bestStretch = nullptr;
    unsigned bestValue = 0;
    size_t bestFault = fault;
    for (const Stretch& s : stretches) {
      if (s.First / 8 > fault || budget == 0) continue;
      const unsigned current = Bits(image, s);
      const int ones = std::popcount(current);
      for (unsigned value = 0; value < (1u << s.Count) && budget > 0; ++value) {
        if (value == current || std::popcount(value) != ones) continue;
        SetBits(image, s, value);
        --budget;
        result = tolvane_list::CheckImage(image);
        if (IsSound(result)) return changes();
        // (An order that changes where D_FILE, VARS or E_LINE point moves the
        // first fault for reasons of its own: it is taken only when it makes
        // the image sound.)
        if (result.Outcome == tolvane_list::Verdict::Damaged && result.FirstFault && result.FirstFault->Offset > bestFault &&
            s.First / 8 >= Pointers) {
          bestFault = result.FirstFault->Offset;
          bestStretch = &s;
          bestValue = value;
        }
        SetBits(image, s, current);
      }
    }
    if (bestStretch != nullptr) {
      SetBits(image, *bestStretch, bestValue);
      fault = bestFault;
      continue;
    }
    // Heavy hiss can swap two bits next to a doubtful one without either
    // looking doubtful: just before the fault, each "10" or "01" a few bits
    // from a doubtful bit is tried the other way round.
    {
      size_t bestAt = 0;
      const size_t from = 8 * (fault >= SwapReach ? fault - SwapReach : 0);
      const size_t to = std::min(8 * (fault + 1), image.size() * 8) - 1;
      for (size_t at = from; at < to && extra > 0; ++at) {
        const Stretch pair{at, 2};
        const unsigned current = Bits(image, pair);
        if (current != 1 && current != 2) continue;
        const auto near = std::lower_bound(positions.begin(), positions.end(), at >= SwapMargin ? at - SwapMargin : 0);
        if (near == positions.end() || *near > at + 1 + SwapMargin) continue;
        SetBits(image, pair, 3 - current);
        --extra;
        result = tolvane_list::CheckImage(image);
        if (IsSound(result)) return changes();
        if (result.Outcome == tolvane_list::Verdict::Damaged && result.FirstFault && result.FirstFault->Offset > bestFault &&
            at / 8 >= Pointers) {
          bestFault = result.FirstFault->Offset;
          bestAt = at + 1;
        }
        SetBits(image, pair, current);
      }
      if (bestAt > 0) {
        const Stretch pair{bestAt - 1, 2};
        SetBits(image, pair, 3 - Bits(image, pair));
        fault = bestFault;
        continue;
      }
    }
    // Nothing so far moves the fault: a dropout may have been read as a bit too
    // many or too few. A few bits at a doubtful one are tried as one more or
    // one fewer that last about as long (three 0s for two 1s, say). Of those
    // that do as well, the one closest to the timing read is taken.
    size_t bestFirst = 0;
    unsigned bestCount = 0, bestNew = 0;
    int bestMiss = SlipTolerance + 1;
    bool sound = false;
    bestValue = 0;
    const size_t bits = image.size() * 8;
    for (const uint32_t d : positions) {
      if (d / 8 > fault + SlipReach || d / 8 + SlipBack < fault || d >= bits) continue;
      for (unsigned count = 1; count <= LongestSlip && extra > 0; ++count)
        for (size_t first = d + 1 >= count ? d + 1 - count : 0; first <= d && first + count <= bits && extra > 0; ++first) {
          const Stretch window{first, count};
          const int duration = Duration(Bits(image, window), count);
          for (unsigned newCount = count - 1; newCount <= count + 1 && extra > 0; newCount += 2) {
            if (newCount == 0) continue;
            for (unsigned value = 0; value < (1u << newCount) && extra > 0; ++value) {
              const int miss = std::abs(Duration(value, newCount) - duration);
              if (miss > SlipTolerance) continue;
              Slip(image, first, count, value, newCount, slipped);
              --extra;
              result = tolvane_list::CheckImage(slipped);
              const bool better = IsSound(result) ? !sound || miss < bestMiss
                                  : !sound && first / 8 >= Pointers && result.Outcome == tolvane_list::Verdict::Damaged && result.FirstFault &&
                                        (result.FirstFault->Offset > bestFault ||
                                         (bestCount > 0 && result.FirstFault->Offset == bestFault && miss < bestMiss));
              if (better) {
                sound = IsSound(result);
                if (!sound) bestFault = result.FirstFault->Offset;
                bestMiss = miss;
                bestFirst = first;
                bestCount = count;
                bestNew = newCount;
                bestValue = value;
              }
            }
          }
        }
    }
    if (bestCount == 0) break;
    Slip(image, bestFirst, bestCount, bestValue, bestNew, slipped);
    image = slipped;
    if (sound) return changes();
    fault = bestFault;
    // The doubtful bits after the slip have moved with it.
    for (uint32_t& d : positions)
      if (d >= bestFirst + bestCount) d = static_cast<uint32_t>(static_cast<int64_t>(d) + bestNew - bestCount);
    stretches = Stretches(positions, bits);
  }
  image = original;
  return 0;
}
