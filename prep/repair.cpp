#include "repair.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <numeric>
#include <optional>
#include <utility>

#include "list/image_check.h"
#include "zx81/zx81.h"

namespace {

// The search reads the image by the standard layout only: a departure a
// program of its own may make (a number hidden on purpose, bytes after
// E_LINE) is, in a recording, a bit to set.
constexpr auto Strict = tolvane_list::Reading::StandardLayout;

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
constexpr size_t Pointers = zx81::E_LINE.Offset() + zx81::E_LINE.Size;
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
// Checks kept for the swaps at bits the timing told.
constexpr unsigned ToldBudget = 4000;

void PutBit(std::vector<uint8_t>& image, size_t at, unsigned bit) {
  const auto mask = static_cast<uint8_t>(0x80u >> (at % 8));
  if (bit)
    image[at / 8] |= mask;
  else
    image[at / 8] &= static_cast<uint8_t>(~mask);
}

unsigned Bits(const std::vector<uint8_t>& image, const Stretch& s) {
  unsigned value = 0;
  for (unsigned k = 0; k < s.Count; ++k) value = value << 1 | BitAt(image, s.First + k);
  return value;
}

void SetBits(std::vector<uint8_t>& image, const Stretch& s, unsigned value) {
  for (unsigned k = 0; k < s.Count; ++k) PutBit(image, s.First + k, (value >> (s.Count - 1 - k)) & 1u);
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


// Where a check puts the first fault, for a change from bit `first` on;
// nothing when the image is not damaged, or for a change of D_FILE, VARS or
// E_LINE, which moves the first fault for reasons of its own (such a change
// counts only when it makes the image sound).
std::optional<size_t> FaultAfter(const tolvane_list::CheckResult& result, size_t first) {
  if (result.Outcome != tolvane_list::Verdict::Damaged || !result.FirstFault || first / 8 < Pointers) return std::nullopt;
  return result.FirstFault->Offset;
}

enum class Step { Sound, Moved, Stuck };

// One image being set: what it was read as, the doubtful bits, where its
// first fault is, and how many checks are left.
class Search {
 public:
  Search(std::vector<uint8_t>& image, std::vector<uint32_t> doubtful, std::vector<uint32_t> told, size_t fault)
      : Image(image), Doubtful(std::move(doubtful)), Told(std::move(told)), Fault(fault) {
    std::sort(Doubtful.begin(), Doubtful.end());
    Groups = Stretches(Doubtful, Image.size() * 8);
    AddBits(Told, Doubtful);
  }

  bool ChecksLeft() const { return Budget > 0 || Extra > 0 || ToldLeft > 0; }
  const StructureFix& Fix() const { return Done; }

  // Among all the stretches before the first fault, the order that makes the
  // image sound, or else the one that moves the first fault furthest on.
  Step TryOrders() {
    const Stretch* best = nullptr;
    unsigned bestValue = 0;
    size_t bestFault = Fault;
    for (const Stretch& s : Groups) {
      if (s.First / 8 > Fault || Budget == 0) continue;
      const unsigned current = Bits(Image, s);
      const int ones = std::popcount(current);
      for (unsigned value = 0; value < (1u << s.Count) && Budget > 0; ++value) {
        if (value == current || std::popcount(value) != ones) continue;
        SetBits(Image, s, value);
        --Budget;
        const tolvane_list::CheckResult result = tolvane_list::CheckImage(Image, Strict);
        if (IsSound(result)) {
          Done.BitsSet += static_cast<unsigned>(std::popcount(value ^ current));
          return Step::Sound;
        }
        if (const auto at = FaultAfter(result, s.First); at && *at > bestFault) {
          bestFault = *at;
          best = &s;
          bestValue = value;
        }
        SetBits(Image, s, current);
      }
    }
    if (best == nullptr) return Step::Stuck;
    Done.BitsSet += static_cast<unsigned>(std::popcount(bestValue ^ Bits(Image, *best)));
    SetBits(Image, *best, bestValue);
    Fault = bestFault;
    return Step::Moved;
  }

  // The best "10"/"01" turned so far, by how far it moved the first fault.
  struct BestSwap {
    size_t At = 0, Fault;
    bool Found = false;
  };

  // Turns the pair of bits at `at`: true where that makes the image sound
  // (the pair stays turned); else turns it back, `best` keeping it where it
  // moved the first fault furthest.
  bool SwapMakesSound(size_t at, BestSwap& best) {
    const Stretch pair{at, 2};
    const unsigned current = Bits(Image, pair);
    SetBits(Image, pair, 3 - current);
    const tolvane_list::CheckResult result = tolvane_list::CheckImage(Image, Strict);
    if (IsSound(result)) return true;
    if (const auto fault = FaultAfter(result, at); fault && *fault > best.Fault) best = {at, *fault, true};
    SetBits(Image, pair, current);
    return false;
  }

  // The pair at `at` turned for good: `Done` counts it, among the told bits
  // where `told`.
  void KeepSwap(size_t at, bool told) {
    Done.BitsSet += 2;
    if (!told) return;
    Done.ToldSet += 2;
    Done.ToldAt.insert(Done.ToldAt.end(), {static_cast<uint32_t>(at), static_cast<uint32_t>(at + 1)});
  }

  // The best swap found turned for good, the first fault moved to where it left it.
  Step KeepBestSwap(const BestSwap& best, bool told) {
    if (!best.Found) return Step::Stuck;
    const Stretch pair{best.At, 2};
    SetBits(Image, pair, 3 - Bits(Image, pair));
    KeepSwap(best.At, told);
    Fault = best.Fault;
    return Step::Moved;
  }

  // Each "10" or "01" just before the first fault, a few bits from a
  // doubtful bit, the other way round.
  Step TrySwaps() {
    BestSwap best{0, Fault, false};
    const size_t from = 8 * (Fault >= SwapReach ? Fault - SwapReach : 0);
    const size_t to = std::min(8 * (Fault + 1), Image.size() * 8) - 1;
    for (size_t at = from; at < to && Extra > 0; ++at) {
      const unsigned current = Bits(Image, Stretch{at, 2});
      if ((current != 1 && current != 2) || !NearDoubtful(at)) continue;
      --Extra;
      if (SwapMakesSound(at, best)) {
        KeepSwap(at, false);
        return Step::Sound;
      }
    }
    return KeepBestSwap(best, false);
  }

  // Each bit told by its length (or doubtful) before the first fault,
  // swapped with the neighbour before or after it where the two differ: the
  // one that makes the image sound, or else moves the first fault furthest.
  Step TryToldSwaps() {
    BestSwap best{0, Fault, false};
    const size_t bits = Image.size() * 8;
    for (const uint32_t t : Told) {
      if (t / 8 > Fault || t >= bits) break;
      for (size_t at = t > 0 ? t - 1 : 0; at <= t && at + 1 < bits && ToldLeft > 0; ++at) {
        const unsigned current = Bits(Image, Stretch{at, 2});
        if (current != 1 && current != 2) continue;
        --ToldLeft;
        if (SwapMakesSound(at, best)) {
          KeepSwap(at, true);
          return Step::Sound;
        }
      }
    }
    return KeepBestSwap(best, true);
  }

  // A few bits at a doubtful one near the first fault read as one more or
  // one fewer that last about as long; of those that do as well, the one
  // closest to the timing read.
  // Far: where none near it helps, the doubtful bits further back, down to
  // E_LINE's end (the system variables after it are not checked, so a slip
  // there shows only well into the program), kept only where the image
  // comes out sound.
  Step TrySlips(bool far = false) {
    struct Candidate {
      size_t First = 0;
      unsigned Count = 0, NewCount = 0, Value = 0;
      int Miss = SlipTolerance + 1;
      bool Sound = false;
      unsigned InDoubt = 0;
    } best;
    size_t bestFault = Fault;
    const size_t bits = Image.size() * 8;
    for (const uint32_t d : Doubtful) {
      const bool near = d / 8 + SlipBack >= Fault;
      if (d / 8 > Fault + SlipReach || near == far || d >= bits || (far && d / 8 < Pointers)) continue;
      for (unsigned count = 1; count <= LongestSlip && Extra > 0; ++count)
        for (size_t first = d + 1 >= count ? d + 1 - count : 0; first <= d && first + count <= bits && Extra > 0; ++first) {
          const int duration = Duration(Bits(Image, {first, count}), count);
          for (unsigned newCount = count - 1; newCount <= count + 1 && Extra > 0; newCount += 2) {
            for (unsigned value = 0; newCount > 0 && value < (1u << newCount) && Extra > 0; ++value) {
              const int miss = std::abs(Duration(value, newCount) - duration);
              if (miss > SlipTolerance) continue;
              Slip(Image, first, count, value, newCount, Slipped);
              --Extra;
              const tolvane_list::CheckResult result = tolvane_list::CheckImage(Slipped, Strict);
              const bool sound = IsSound(result);
              const auto fault = FaultAfter(result, first);
              // (Far back, where the structure does not place it, the slip
              // over the most doubtful bits, a dropout's rather than a bit's
              // alone; of those as close, the last: it changes the fewest bytes.)
              const unsigned inDoubt = far ? DoubtfulIn(first, count) : 0;
              const bool better = sound ? !best.Sound || (far && inDoubt != best.InDoubt ? inDoubt > best.InDoubt
                                                          : miss < best.Miss || (far && miss == best.Miss && first > best.First))
                                        : !far && !best.Sound && fault &&
                                              (*fault > bestFault || (best.Count > 0 && *fault == bestFault && miss < best.Miss));
              if (better) {
                if (!sound) bestFault = *fault;
                best = {first, count, newCount, value, miss, sound, inDoubt};
              }
            }
          }
        }
    }
    if (best.Count == 0) return Step::Stuck;
    Slip(Image, best.First, best.Count, best.Value, best.NewCount, Slipped);
    Image = Slipped;
    ++Done.Slips;
    if (best.Sound) return Step::Sound;
    Fault = bestFault;
    // The doubtful bits after the slip have moved with it.
    for (uint32_t& d : Doubtful)
      if (d >= best.First + best.Count) d = static_cast<uint32_t>(static_cast<int64_t>(d) + best.NewCount - best.Count);
    Groups = Stretches(Doubtful, bits);
    return Step::Moved;
  }

 private:
  unsigned DoubtfulIn(size_t first, unsigned count) const {
    return static_cast<unsigned>(std::lower_bound(Doubtful.begin(), Doubtful.end(), first + count) -
                                 std::lower_bound(Doubtful.begin(), Doubtful.end(), first));
  }

  bool NearDoubtful(size_t at) const {
    const auto near = std::lower_bound(Doubtful.begin(), Doubtful.end(), at >= SwapMargin ? at - SwapMargin : 0);
    return near != Doubtful.end() && *near <= at + 1 + SwapMargin;
  }

  std::vector<uint8_t>& Image;
  std::vector<uint32_t> Doubtful;  // sorted
  std::vector<uint32_t> Told;      // sorted: the bits told by their length, and the doubtful ones
  std::vector<Stretch> Groups;
  size_t Fault;
  unsigned Budget = CheckBudget;
  unsigned Extra = ExtraBudget;  // for the swaps and slips
  unsigned ToldLeft = ToldBudget;
  StructureFix Done;
  std::vector<uint8_t> Slipped;
};

// How many bytes the same a run needs on each side of the byte a pair is off in.
constexpr size_t RunEither = 2;

// In a sound image, a "10" or "01" at a doubtful bit or one told by its
// length (or either neighbour), in a byte of a run of one value (two bytes
// of it each side at least) that it matches but for that pair turned: turned
// back, where the image stays sound (for a damaged one, where its first
// fault comes no earlier). The structure cannot tell the two orders there,
// and the run can: in the real programs at hand, of the pairs of bits that
// differ in a byte between two the same, the byte matches them 600 times for
// each time it is one of them with such a pair turned (text, as "DED"); with
// two the same each side, every time. The same for a pair, or one bit of
// it, read as 0s where the run has 1s: a block of samples the capture
// dropped inside 1s leaves them short, read as 0s, and the bits after them
// in place (of the bytes inside such a run in the real programs, 78836
// match it and 30 differ from it so).
void TurnUnlikePairs(std::vector<uint8_t>& image, const std::vector<uint32_t>& doubtful, const std::vector<uint32_t>& told,
                     StructureFix& fix, std::optional<size_t> fault = std::nullopt) {
  std::vector<uint32_t> bits(doubtful);
  AddBits(bits, told);
  size_t free = 0;  // the first bit no pair turned so far holds
  for (const uint32_t bit : bits)
    for (size_t at = std::max<size_t>(bit, 1) - 1; at <= bit; ++at) {
      const size_t byte = at / 8;
      // The bytes of the pair: one, or two where it lies across them.
      const size_t last = at % 8 < 7 ? byte : byte + 1;
      if (at < std::max<size_t>(free, 8) || byte < RunEither || last + RunEither >= image.size()) continue;
      const Stretch pair{at, 2};
      const unsigned current = Bits(image, pair);
      const uint8_t run = image[byte - 1];
      bool matches = true;
      for (size_t k = 1; k <= RunEither; ++k) matches = matches && image[byte - k] == run && image[last + k] == run;
      // The pair as the run has it; the rest of its bytes as the run has them.
      const unsigned inRun = at % 8 < 7 ? (run >> (6 - at % 8)) & 3u : (run & 1u) << 1 | run >> 7;
      matches = matches && (at % 8 < 7 ? ((image[byte] ^ run) & ~(0xC0u >> (at % 8)) & 0xFFu) == 0
                                       : ((image[byte] ^ run) & 0xFEu) == 0 && ((image[last] ^ run) & 0x7Fu) == 0);
      const bool turned = (current == 1 || current == 2) && inRun == 3 - current;
      const bool cut = current != inRun && (current & ~inRun) == 0;
      if (!matches || !(turned || cut)) continue;
      SetBits(image, pair, inRun);
      const tolvane_list::CheckResult result = tolvane_list::CheckImage(image, Strict);
      if (!IsSound(result) && (!fault || result.Outcome != tolvane_list::Verdict::Damaged || !result.FirstFault ||
                               result.FirstFault->Offset < *fault)) {
        SetBits(image, pair, current);
        continue;
      }
      for (unsigned k = 0; k < 2; ++k)
        if (((current ^ inRun) >> (1 - k)) & 1u) {
          ++fix.BitsSet;
          ++fix.ToldSet;
          fix.ToldAt.push_back(static_cast<uint32_t>(at + k));
        }
      free = at + 2;
    }
}

// A 1 the capture cut short: a block of samples dropped inside it can leave
// fewer pulses than a 1 has, read as a clear 0 and the bits after it in
// place. The structure shows it at its first fault or a little after, so
// each 0 in the stretch before the fault (down to E_LINE's end at most) is
// tried as a 1, alone (and the few after it: a number's five bytes that
// disagree with its text show at its marker); kept only where that makes the
// image sound. Where several do, the one nearest the fault: the structure
// mostly stops at the byte the bit is in (a number's marker, a line's
// length), and a bit further back that also passes is most often one in a
// REM or a string, where any value does. In the real programs at hand of
// the standard layout, of the 1s turned to 0 that the structure shows (one
// 1 in seven tried, 8395 in all), that puts back 94 in 100 and turns
// another bit in 5.
constexpr size_t RaiseBack = 40, RaiseOn = 6;
std::optional<size_t> RaiseCutOne(std::vector<uint8_t>& image, size_t fault) {
  const size_t bits = image.size() * 8;
  const size_t from = 8 * std::max(Pointers, fault > RaiseBack ? fault - RaiseBack : 0);
  for (size_t at = std::min(8 * (fault + 1 + RaiseOn), bits); at-- > from;) {
    if (BitAt(image, at) != 0) continue;
    PutBit(image, at, 1);
    if (IsSound(tolvane_list::CheckImage(image, Strict))) return at;
    PutBit(image, at, 0);
  }
  return std::nullopt;
}

}  // namespace

void AddBits(std::vector<uint32_t>& bits, const std::vector<uint32_t>& more) {
  bits.insert(bits.end(), more.begin(), more.end());
  std::sort(bits.begin(), bits.end());
  bits.erase(std::unique(bits.begin(), bits.end()), bits.end());
}

StructureFix SetDoubtfulBits(std::vector<uint8_t>& image, const std::vector<uint32_t>& doubtful,
                             const std::vector<uint32_t>* told) {
  if (doubtful.empty() && told == nullptr) return {};
  const tolvane_list::CheckResult asRead = tolvane_list::CheckImage(image, Strict);
  if (told != nullptr && IsSound(asRead)) {
    StructureFix fix;
    TurnUnlikePairs(image, doubtful, *told, fix);
    return fix;
  }
  if (asRead.Outcome != tolvane_list::Verdict::Damaged || !asRead.FirstFault) return {};
  const std::vector<uint8_t> original = image;
  StructureFix turned;
  size_t fault = asRead.FirstFault->Offset;
  if (told != nullptr) {
    TurnUnlikePairs(image, doubtful, *told, turned, fault);
    const tolvane_list::CheckResult result = tolvane_list::CheckImage(image, Strict);
    if (IsSound(result)) return turned;
    if (result.FirstFault) fault = result.FirstFault->Offset;
  }
  Search search(image, doubtful, told != nullptr ? *told : std::vector<uint32_t>{}, fault);
  // Step by step, each kind of change only where the ones before it are
  // stuck, until the image is sound or nothing moves its first fault.
  while (search.ChecksLeft()) {
    Step step = search.TryOrders();
    if (step == Step::Stuck) step = search.TrySwaps();
    if (step == Step::Stuck) step = search.TrySlips();
    if (step == Step::Stuck && told != nullptr) step = search.TrySlips(true);
    if (step == Step::Stuck && told != nullptr) step = search.TryToldSwaps();
    if (step == Step::Sound) {
      StructureFix fix = search.Fix();
      fix.BitsSet += turned.BitsSet;
      fix.ToldSet += turned.ToldSet;
      fix.ToldAt.insert(fix.ToldAt.end(), turned.ToldAt.begin(), turned.ToldAt.end());
      if (told != nullptr && fix.Slips == 0) TurnUnlikePairs(image, doubtful, *told, fix);
      return fix;
    }
    if (step == Step::Stuck) break;
  }
  image = original;
  // (Not in system variables the ZX81 itself would take: a program saved
  // while it ran leaves them as no standard layout has them, on purpose.)
  if (told != nullptr && (asRead.FirstFault->Offset >= zx81::ProgramOffset ||
                          tolvane_list::CheckImage(image).Outcome == tolvane_list::Verdict::Damaged))
    if (const std::optional<size_t> raised = RaiseCutOne(image, asRead.FirstFault->Offset)) {
      StructureFix fix;
      fix.BitsSet = fix.ToldSet = 1;
      fix.ToldAt.push_back(static_cast<uint32_t>(*raised));
      return fix;
    }
  return {};
}

namespace {

// A bit read at most this surely, and at most this share of the program's
// middling confidence, is one where the timing broke.
constexpr unsigned BrokenConfidence = 150;
constexpr double BrokenShare = 0.75;
// The most such places looked at, how many bits either side of each the
// lost bits are tried, and how many checks it may all cost.
constexpr size_t MostBreaks = 8;
constexpr size_t LostReach = 6;
constexpr unsigned LostBudget = 4000;
// How many places in the system variables are checked whole.
constexpr size_t HeaderPlaces = 64;
constexpr unsigned TwoPlaceBudget = 8000;

// Where the lost bits may lie around one place: the bits From to To, the
// one read at Anchor the splice when Replaced is 1.
struct Window {
  size_t From, To, Anchor;
  unsigned Replaced;
  size_t Rank = 0;        // windows of one rank are weighed alike (a break's: its place among the breaks)
  bool LoneOnly = false;  // the bit replaced only where it is alone in a run (see LoneInRun)
};

// Where the timing broke: the bits read far less surely than the rest,
// least sure first. `faint`: also where it broke less plainly, the bits
// read less surely than most by the share alone (a splice whose pulses
// came out nearly whole), for two gaps where the plain breaks are too few.
std::vector<size_t> Breaks(const std::vector<uint8_t>& confidence, size_t bitsRead, bool faint = false) {
  std::vector<uint8_t> values(confidence.begin(), confidence.begin() + static_cast<std::ptrdiff_t>(bitsRead));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(bitsRead / 2), values.end());
  const double middling = values[bitsRead / 2];
  std::vector<size_t> order(bitsRead);
  std::iota(order.begin(), order.end(), size_t{0});
  const size_t looked = std::min(MostBreaks, bitsRead);
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(looked), order.end(),
                    [&](size_t a, size_t b) { return confidence[a] < confidence[b] || (confidence[a] == confidence[b] && a < b); });
  std::vector<size_t> breaks;
  for (size_t k = 0; k < looked; ++k)
    if ((faint || confidence[order[k]] <= BrokenConfidence) && confidence[order[k]] <= BrokenShare * middling) breaks.push_back(order[k]);
  return breaks;
}

size_t Apart(size_t a, size_t b) { return a > b ? a - b : b - a; }

Window AroundBreak(size_t at, size_t bitsRead, size_t rank = 0) {
  return {at > LostReach ? at - LostReach : 0, std::min(at + LostReach, bitsRead - 1), at, 1, rank};
}

// Where the first fault lies: past the image's end for a sound one (no
// fault in it, so further on than any), 0 where it reads as no image.
size_t FirstFault(const tolvane_list::CheckResult& result, size_t size) {
  if (IsSound(result)) return size;
  return result.Outcome == tolvane_list::Verdict::Damaged && result.FirstFault ? result.FirstFault->Offset : 0;
}

// How unlike the bytes around them the bits put in at `first` are: a bit
// is expected to be what the same bit of the bytes either side of it is,
// where they agree (runs, text, a display file's rows), else 0 (a program's
// bytes hold more 0s than 1s). On the real programs at hand that guesses
// about three bits in four, against seven in ten for 0 alone.
unsigned Unlikeness(const std::vector<uint8_t>& image, size_t first, unsigned count) {
  const size_t bits = 8 * image.size();
  unsigned unlike = 0;
  for (size_t at = first; at < first + count && at < bits; ++at) {
    const unsigned before = at >= 8 ? BitAt(image, at - 8) : 0, after = at + 8 < bits ? BitAt(image, at + 8) : 0;
    unlike += BitAt(image, at) != (before == after ? before : 0u);
  }
  return unlike;
}

// How many of the bytes from bit `from` up to bit `to` differ from the one
// before: bits put in at the wrong place of a run (or of a display file's
// rows, a string of spaces) break it, or move the bits between along, where
// the right place leaves it whole. (Elsewhere nearly every byte differs from
// the one before, wherever the bits go.)
unsigned Changes(const std::vector<uint8_t>& image, size_t from, size_t to) {
  unsigned changes = 0;
  for (size_t byte = std::max<size_t>(from / 8, 1); byte <= to / 8 && byte < image.size(); ++byte)
    changes += image[byte] != image[byte - 1];
  return changes;
}

// How round a sound image's line numbers are: the lines numbered in tens.
// Bits put in where a line's number is read move it between its neighbours
// with any value; of the real programs' lines at hand, two in three are
// numbered in tens, where among the values between two neighbours in tens
// one in ten at most is.
unsigned RoundLines(const tolvane_list::CheckResult& result) {
  return static_cast<unsigned>(std::count_if(result.Lines.begin(), result.Lines.end(),
                                             [](const tolvane_list::ProgramLine& line) { return line.Number % 10 == 0; }));
}

// How many bytes of the system variables after E_LINE hold what the ZX81
// keeps there in nearly every save (BERG 0, MEM at MEMBOT, DF_SZ 2, MARGIN
// 55 or 31, PR_CC and S_POSN at the printer's and the screen's end, the
// printer buffer empty): none of them is checked, so bits put back in the
// wrong place there, or not there where a block was dropped, show only in
// how unlike a save's they are. (Of the real programs at hand, 97 in 117
// hold all 41 of these bytes so, each byte 9 in 10 of them at least.)
unsigned UsualSystemVariables(const std::vector<uint8_t>& image) {
  if (image.size() < zx81::ProgramOffset) return 0;
  unsigned usual = 0;
  const auto is = [&](const zx81::SystemVariable& v, unsigned value) {
    for (size_t k = 0; k < v.Size; ++k) usual += image[v.Offset() + k] == ((value >> (8 * k)) & 0xFFu);
  };
  is(zx81::BERG, 0);
  is(zx81::MEM, zx81::MEMBOT.Address);
  is(zx81::DF_SZ, 2);
  usual += image[zx81::MARGIN.Offset()] == 55 || image[zx81::MARGIN.Offset()] == 31;
  is(zx81::PR_CC, 0xBC);
  is(zx81::S_POSN, 0x1821);
  for (size_t k = 0; k + 1 < zx81::PRBUFF.Size; ++k) usual += image[zx81::PRBUFF.Offset() + k] == 0;
  usual += image[zx81::PRBUFF.Offset() + zx81::PRBUFF.Size - 1] == zx81::Newline;
  return usual;
}

// Whether the bit at `at` is the one bit its byte differs in from a run of
// one value around it (two bytes of it each side): the splice of a block
// the capture dropped in a run, its pulses those of two bits' ends, read
// clearly as the other value.
bool LoneInRun(const std::vector<uint8_t>& image, size_t at) {
  const size_t byte = at / 8;
  if (byte < RunEither || byte + RunEither >= image.size()) return false;
  const uint8_t run = image[byte - 1];
  for (size_t k = 1; k <= RunEither; ++k)
    if (image[byte - k] != run || image[byte + k] != run) return false;
  return (image[byte] ^ run) == (0x80u >> (at % 8));
}

// Two gaps, the capture having dropped some of the bits at each of two
// breaks: the earlier one's bits put back first, kept where the image then
// reads right up to the later break, then the later one's. The sound image
// whose bits put in are likeliest (see Unlikeness), then the nearest to the
// breaks, or nothing.
struct TwoPlaces {
  BitsPutBack Earlier, Later;
  std::vector<uint8_t> Image;
};
std::optional<TwoPlaces> PutBackAtTwoBreaks(const std::vector<uint8_t>& asRead, size_t bitsRead, unsigned lost,
                                            const std::vector<size_t>& breaks) {
  std::optional<TwoPlaces> best;
  unsigned bestUnlike = 0;
  size_t bestDistance = 0;
  std::vector<uint8_t> first, second;
  unsigned budget = TwoPlaceBudget;
  for (size_t i = 0; i < breaks.size(); ++i)
    for (size_t j = 0; j < breaks.size(); ++j) {
      const Window early = AroundBreak(breaks[i], bitsRead), late = AroundBreak(breaks[j], bitsRead);
      if (early.To + 1 >= late.From) continue;  // one place, or the wrong way round
      for (unsigned atEarly = 1; atEarly < lost; ++atEarly) {
        const unsigned atLate = lost - atEarly;
        // The earlier gap's choices that read right up to the later break.
        struct Partial {
          size_t At, Distance;
          unsigned Value;
        };
        std::vector<Partial> partials;
        for (size_t at = early.From; at <= early.To && budget > 0; ++at)
          for (unsigned value = 0; value < (1u << (atEarly + 1)) && budget > 0; ++value) {
            Slip(asRead, at, 1, value, atEarly + 1, first);
            --budget;
            const size_t fault = FirstFault(tolvane_list::CheckImage(first, Strict), first.size());
            if (8 * fault + 8 < late.From + atEarly) continue;
            const size_t distance = Apart(at, early.Anchor);
            partials.push_back({at, distance, value});
          }
        for (const Partial& partial : partials) {
          Slip(asRead, partial.At, 1, partial.Value, atEarly + 1, first);
          for (size_t at = late.From; at <= late.To && budget > 0; ++at)
            for (unsigned value = 0; value < (1u << (atLate + 1)) && budget > 0; ++value) {
              Slip(first, at + atEarly, 1, value, atLate + 1, second);
              --budget;
              if (!IsSound(tolvane_list::CheckImage(second, Strict))) continue;
              const unsigned unlike = Unlikeness(second, partial.At, atEarly + 1) + Unlikeness(second, at + atEarly, atLate + 1);
              const size_t distance = partial.Distance + Apart(at, late.Anchor);
              if (best && (unlike != bestUnlike ? unlike > bestUnlike : distance >= bestDistance)) continue;
              bestUnlike = unlike;
              bestDistance = distance;
              best = TwoPlaces{{partial.At, 1, atEarly + 1, partial.At}, {at + atEarly, 1, atLate + 1, at + atEarly}, second};
            }
        }
      }
    }
  return best;
}

// Two gaps the timing does not show (blocks that took whole bits, pause to
// pause): the earlier one's bits put back before the structure's first
// fault, where that moves the fault furthest on, then the later one's
// before the fault left, kept where that makes the image sound.
std::optional<TwoPlaces> PutBackBeforeTwoFaults(const std::vector<uint8_t>& asRead, unsigned lost) {
  const size_t bits = 8 * asRead.size();
  const auto before = [&](size_t fault) { return std::pair{fault > SlipBack ? 8 * (fault - SlipBack) : 0, std::min(8 * fault + 8, bits)}; };
  const size_t asReadFault = FirstFault(tolvane_list::CheckImage(asRead, Strict), asRead.size());
  if (asReadFault == 0 || asReadFault == asRead.size()) return std::nullopt;
  std::optional<TwoPlaces> best;
  unsigned bestUnlike = 0;
  std::vector<uint8_t> first, second;
  unsigned budget = TwoPlaceBudget;
  for (unsigned atEarly = 1; atEarly < lost; ++atEarly) {
    size_t earlyAt = 0, fault = asReadFault;
    unsigned earlyValue = 0;
    const auto [from, to] = before(asReadFault);
    for (size_t at = from; at < to && budget > 0; ++at)
      for (unsigned value = 0; value < (1u << atEarly) && budget > 0; ++value) {
        Slip(asRead, at, 0, value, atEarly, first);
        --budget;
        const size_t moved = FirstFault(tolvane_list::CheckImage(first, Strict), first.size());
        if (moved <= fault) continue;
        fault = moved;
        earlyAt = at;
        earlyValue = value;
      }
    if (fault == asReadFault) continue;
    Slip(asRead, earlyAt, 0, earlyValue, atEarly, first);
    const unsigned atLate = lost - atEarly;
    const auto [lateFrom, lateTo] = before(fault);
    for (size_t at = std::max(lateFrom, earlyAt + atEarly + 1); at < lateTo && budget > 0; ++at)
      for (unsigned value = 0; value < (1u << atLate) && budget > 0; ++value) {
        Slip(first, at, 0, value, atLate, second);
        --budget;
        if (!IsSound(tolvane_list::CheckImage(second, Strict))) continue;
        const unsigned unlike = Unlikeness(second, earlyAt, atEarly) + Unlikeness(second, at, atLate);
        if (best && unlike >= bestUnlike) continue;
        bestUnlike = unlike;
        best = TwoPlaces{{earlyAt, 0, atEarly, earlyAt}, {at, 0, atLate, at}, second};
      }
  }
  return best;
}

}  // namespace

std::vector<BitsPutBack> PutBackLostBits(std::vector<uint8_t>& image, size_t bitsRead, unsigned lost,
                                         const std::vector<uint8_t>& confidence) {
  if (lost == 0 || lost > MostLostBits || bitsRead + lost != image.size() * 8 || confidence.size() < bitsRead ||
      bitsRead == 0)
    return {};
  const std::vector<size_t> breaks = Breaks(confidence, bitsRead);

  const std::vector<uint8_t> asRead = image;
  // At a break, the bit read there is the splice itself, whose pulses are
  // partly the bit before the gap and partly the one after it: it and the
  // lost bits are all tried, in place of it. Where nothing stands out, the
  // lost bits alone, anywhere before the first fault of the image as read.
  // (And there too, a bit alone in a run the other way tried as the
  // splice: in a run the splice's pulses can read clearly.)
  std::vector<Window> windows;
  for (const size_t at : breaks) windows.push_back(AroundBreak(at, bitsRead, windows.size()));
  if (windows.empty()) {
    const tolvane_list::CheckResult result = tolvane_list::CheckImage(asRead, Strict);
    if (result.Outcome != tolvane_list::Verdict::Damaged || !result.FirstFault) return {};
    const size_t fault = 8 * result.FirstFault->Offset;
    const size_t to = std::min(fault + 8, bitsRead);
    const size_t from = fault > 8 * SlipBack ? fault - 8 * SlipBack : 0;
    windows.push_back({from, to, to, 0});
    windows.push_back({from, to, to, 1, 0, true});
  }

  // And the system variables after E_LINE, none of which is checked:
  // bits put back anywhere there leave the rest as sound as any other
  // place does, and only what they hold tells the places apart.
  const size_t headerWindow = windows.size();
  if (bitsRead >= 8 * zx81::ProgramOffset)
    windows.push_back({8 * Pointers, 8 * zx81::ProgramOffset - 1, 8 * zx81::ProgramOffset - 1, 0, windows.size()});

  struct Choice {
    size_t At = 0, Window = 0, Rank = 0, Distance = 0;
    unsigned Value = 0, Unlike = 0, Round = 0, Changes = 0, Usual = 0;
    size_t Fault = 0;
    bool Sound = false, Any = false;
  } best;
  // The earliest place in the best one's window that does as well: the
  // gap may lie anywhere from there on, and the bits read between there and
  // the place taken are out of place if it does.
  size_t earliest = 0;
  std::vector<uint8_t> tried;
  unsigned budget = LostBudget;
  const auto consider = [&](size_t w, size_t at, unsigned value) {
    const Window& window = windows[w];
    const unsigned count = lost + window.Replaced;
    // The stretch a run is weighed over: the same for every place of the window.
    const size_t runFrom = window.From > 16 ? window.From - 16 : 0, runTo = window.To + lost + 24;
    const size_t distance = Apart(at, window.Anchor);
    Slip(asRead, at, window.Replaced, value, count, tried);
    --budget;
    const tolvane_list::CheckResult result = tolvane_list::CheckImage(tried, Strict);
    const bool sound = IsSound(result);
    const size_t fault = FirstFault(result, tried.size());
    const unsigned unlike = Unlikeness(tried, at, count);
    const unsigned usual = sound ? UsualSystemVariables(tried) : 0;
    const unsigned round = sound ? RoundLines(result) : 0;
    const unsigned changes = sound ? Changes(tried, runFrom, runTo) : 0;
    // Sound first; then the system variables likeliest, the break read
    // least surely, the line numbers roundest, the bits likeliest where
    // they are, the fewest changes from byte to byte around (a run kept
    // whole), the fewest bits read replaced, the nearest to the break; where
    // none is sound, the first fault furthest on.
    const unsigned replaced = windows[best.Window].Replaced;
    const bool likelier = usual != best.Usual             ? usual > best.Usual
                          : window.Rank != best.Rank      ? window.Rank < best.Rank
                          : round != best.Round           ? round > best.Round
                          : unlike != best.Unlike         ? unlike < best.Unlike
                          : changes != best.Changes       ? changes < best.Changes
                          : window.Replaced != replaced   ? window.Replaced < replaced
                                                          : distance < best.Distance;
    const bool better = !best.Any || (sound != best.Sound ? sound
                                      : sound             ? likelier
                                                          : fault > best.Fault || (fault == best.Fault && likelier));
    const bool asWell = best.Any && w == best.Window && sound == best.Sound && (sound || fault == best.Fault);
    if (asWell || better) earliest = asWell ? std::min(earliest, at) : at;
    if (better) best = {at, w, window.Rank, distance, value, unlike, round, changes, usual, fault, sound, true};
  };
  for (size_t w = 0; w < headerWindow; ++w) {
    const Window& window = windows[w];
    for (size_t at = window.From; at <= window.To && budget > 0; ++at) {
      if (window.LoneOnly && !LoneInRun(asRead, at)) continue;
      for (unsigned value = 0; value < (1u << (lost + window.Replaced)) && budget > 0; ++value) consider(w, at, value);
    }
  }
  // In the system variables, the places whose bytes come out likeliest,
  // found from those bytes alone, are the only ones checked whole.
  if (headerWindow < windows.size()) {
    const Window& window = windows[headerWindow];
    std::vector<uint8_t> head(asRead.begin(), asRead.begin() + static_cast<std::ptrdiff_t>(zx81::ProgramOffset + 1)), headTried;
    struct Place {
      unsigned Usual, Unlike;
      size_t At;
      unsigned Value;
    };
    std::vector<Place> places;
    for (size_t at = window.From; at <= window.To; ++at)
      for (unsigned value = 0; value < (1u << lost); ++value) {
        Slip(head, at, 0, value, lost, headTried);
        places.push_back({UsualSystemVariables(headTried), Unlikeness(headTried, at, lost), at, value});
      }
    std::sort(places.begin(), places.end(), [](const Place& a, const Place& b) {
      return a.Usual != b.Usual ? a.Usual > b.Usual : a.Unlike != b.Unlike ? a.Unlike < b.Unlike : a.At > b.At;
    });
    for (size_t k = 0; k < places.size() && k < HeaderPlaces && budget > 0; ++k) {
      if (best.Sound && places[k].Usual < best.Usual) break;
      consider(headerWindow, places[k].At, places[k].Value);
    }
  }
  if (!best.Any) return {};
  // No one place makes the image sound: the capture may have dropped bits
  // at two.
  if (!best.Sound && lost > 1) {
    std::optional<TwoPlaces> two = breaks.empty()      ? PutBackBeforeTwoFaults(asRead, lost)
                                   : breaks.size() > 1 ? PutBackAtTwoBreaks(asRead, bitsRead, lost, breaks)
                                                       : std::nullopt;
    if (!two && !breaks.empty())
      if (const std::vector<size_t> faint = Breaks(confidence, bitsRead, true); faint.size() > std::max<size_t>(breaks.size(), 1))
        two = PutBackAtTwoBreaks(asRead, bitsRead, lost, faint);
    if (two) {
      image = std::move(two->Image);
      return {two->Earlier, two->Later};
    }
  }
  const unsigned replaced = windows[best.Window].Replaced;
  Slip(asRead, best.At, replaced, best.Value, lost + replaced, image);
  return {BitsPutBack{best.At, replaced, lost + replaced, std::min(earliest, best.At)}};
}

std::optional<BitsPutBack> PutBackLostHeaderBits(std::vector<uint8_t>& image, size_t bitsRead,
                                                 const std::vector<uint8_t>& confidence) {
  constexpr size_t ELineEnd = 8 * Pointers;
  if (bitsRead < ELineEnd || confidence.size() < bitsRead || image.size() * 8 < bitsRead) return std::nullopt;
  // The places before E_LINE's last bit, least surely read first.
  std::vector<size_t> places(ELineEnd);
  std::iota(places.begin(), places.end(), size_t{0});
  std::stable_sort(places.begin(), places.end(), [&](size_t a, size_t b) { return confidence[a] < confidence[b]; });
  // E_LINE's bytes, and two more that bits put in before them can bring in.
  std::vector<uint8_t> head(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(std::min(image.size(), Pointers + 2)));
  std::vector<uint8_t> headTried, padded, tried;
  head.resize(Pointers + 2, 0);
  std::optional<BitsPutBack> best;
  std::vector<uint8_t> bestImage;
  size_t bestFault = 0;
  for (unsigned lost = 1; lost <= MostLostBits; ++lost) {
    if ((bitsRead + lost) % 8 != 0) continue;
    const size_t size = (bitsRead + lost) / 8;
    padded.assign(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(std::min(image.size(), size)));
    padded.resize(size, 0);
    for (unsigned replaced = 0; replaced <= 1; ++replaced)
      for (const size_t at : places) {
        const unsigned count = lost + replaced;
        for (unsigned value = 0; value < (1u << count); ++value) {
          // E_LINE as it then reads must give just the bits there are.
          Slip(head, at, replaced, value, count, headTried);
          if (zx81::E_LINE.In(headTried) != zx81::ImageStart + size) continue;
          Slip(padded, at, replaced, value, count, tried);
          const tolvane_list::CheckResult result = tolvane_list::CheckImage(tried, Strict);
          if (IsSound(result)) {
            image = tried;
            return BitsPutBack{at, replaced, count, at};
          }
          // Else the one whose first fault comes furthest on, past the
          // system variables at least (another fault may lie further on).
          // (Read both ways: the standard layout, and as the ZX81 itself
          // would take it.)
          const tolvane_list::CheckResult loaded = tolvane_list::CheckImage(tried);
          if (result.Outcome != tolvane_list::Verdict::Damaged || !result.FirstFault || loaded.Outcome == tolvane_list::Verdict::NotAnImage)
            continue;
          const size_t fault = std::min(result.FirstFault->Offset, loaded.FirstFault ? loaded.FirstFault->Offset : size);
          if (fault >= zx81::ProgramOffset && fault > bestFault) {
            bestFault = fault;
            best = BitsPutBack{at, replaced, count, at};
            bestImage = tried;
          }
        }
      }
  }
  if (best) image = std::move(bestImage);
  return best;
}
