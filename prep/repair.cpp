#include "repair.h"

#include <algorithm>
#include <bit>
#include <cstddef>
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
constexpr unsigned CheckBudget = 4000;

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

// Sound in every part: an order that only moves D_FILE or VARS out of the
// image, where less of it can be checked, proves nothing.
bool IsSound(const tolvane_list::CheckResult& result) { return result.Outcome == tolvane_list::Verdict::Sound; }

}  // namespace

unsigned SetDoubtfulBits(std::vector<uint8_t>& image, const std::vector<uint32_t>& doubtful) {
  if (doubtful.empty()) return 0;
  tolvane_list::CheckResult result = tolvane_list::CheckImage(image);
  if (result.Outcome != tolvane_list::Verdict::Damaged || !result.FirstFault) return 0;
  const std::vector<Stretch> stretches = Stretches(doubtful, image.size() * 8);
  const std::vector<uint8_t> original = image;
  size_t fault = result.FirstFault->Offset;
  unsigned budget = CheckBudget;

  // Step by step: each step takes the order, among all the stretches before
  // the first fault, that moves the first fault furthest on; it ends when
  // the image is sound, or when no order moves the fault.
  while (budget > 0) {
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
        if (IsSound(result)) {
          unsigned changed = 0;
          for (size_t k = 0; k < image.size(); ++k) changed += static_cast<unsigned>(std::popcount(static_cast<unsigned>(image[k] ^ original[k])));
          return changed;
        }
        if (result.Outcome == tolvane_list::Verdict::Damaged && result.FirstFault && result.FirstFault->Offset > bestFault) {
          bestFault = result.FirstFault->Offset;
          bestStretch = &s;
          bestValue = value;
        }
        SetBits(image, s, current);
      }
    }
    if (bestStretch == nullptr) break;
    SetBits(image, *bestStretch, bestValue);
    fault = bestFault;
  }
  image = original;
  return 0;
}
