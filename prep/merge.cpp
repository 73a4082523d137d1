#include "merge.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <tuple>
#include <utility>

#include "list/image_check.h"
#include "tape_decoder.h"
#include "zx81/zx81.h"

namespace {

// Ties are settled by the standard layout's reading, as the structure's own
// search reads it: a departure a program of its own may make (a number
// hidden on purpose, bytes after E_LINE) is, in a recording, a bit to set.
constexpr auto Strict = tolvane_list::Reading::StandardLayout;

// The most bits one copy is taken to be shifted against another (a dropout
// of 60 ms read as 0s gains about 6; a copy can hold several).
constexpr int Band = 40;
// A bit read too many or too few lies within this many bits of a doubtful
// one, or of one read less than plainly (the decoder may have told a lost
// bit by its length alone).
constexpr size_t SlipWindow = 3;
// Clear bits this close to a doubtful one may still disagree (heavy hiss can
// leave two bits swapped beside a dropout looking clear), but only this many
// in all: more are a different version. Heavy hiss can also leave a bit
// looking clear but wrong far from any doubtful one, though rarely plainly:
// a very few such bits that one copy read less than plainly are left to the
// evidence and the structure (the merged image keeps them doubtful); one
// that both read plainly, or more, make a different version.
constexpr size_t ClashMargin = 3;
constexpr unsigned MostNearClashes = 16;
constexpr unsigned MostClashes = 3;
// Plain: the decoder's PlainConfidence, as a share of 255.
constexpr float Plain = PlainConfidence / 255.0f;
// What the alignment pays for bits read differently, both clearly or not,
// and for a bit one copy has and the other has not.
constexpr float ClashCost = 6;
constexpr float DoubtCost = 0.2f;
constexpr float SlipCost = 2;
// Evidence nearer even than this leans neither way.
constexpr float EvenMargin = 0.25f;
// Bits read differently with at most this many agreeing between them are one stretch.
constexpr size_t StretchGap = 3;
// The system variables up to E_LINE's: a change there moves the first fault
// for reasons of its own, and counts only when it makes the image sound.
constexpr size_t Pointers = zx81::E_LINE.Offset() + zx81::E_LINE.Size;
constexpr unsigned TieBudget = 4000;
constexpr size_t TiesTried = 8;  // at once, at most

// A program's bits with what is known of each.
struct Reading {
  std::vector<uint8_t> Value;      // 0 or 1
  std::vector<float> Evidence;     // for a 1 above 0, for a 0 below; 1 is a plain reading
  std::vector<uint8_t> Doubt;      // 1: doubtful
  std::vector<uint8_t> Contested;  // 1: the copies disagreed and nothing settled it yet
  size_t Size() const { return Value.size(); }
  float Sure(size_t at) const { return std::min(1.0f, std::abs(Evidence[at])); }
  void Add(uint8_t value, float evidence, uint8_t doubt, uint8_t contested) {
    Value.push_back(value);
    Evidence.push_back(evidence);
    Doubt.push_back(doubt);
    Contested.push_back(contested);
  }
};

Reading Unpack(const ProgramCopy& copy) {
  const size_t bits = copy.Image.size() * 8;
  Reading r;
  r.Value.resize(bits);
  r.Evidence.resize(bits);
  r.Doubt.assign(bits, 0);
  r.Contested.assign(bits, 0);
  for (const uint32_t d : copy.DoubtfulBits)
    if (d < bits) r.Doubt[d] = 1;
  for (size_t at = 0; at < bits; ++at) {
    r.Value[at] = static_cast<uint8_t>((static_cast<unsigned>(copy.Image[at / 8]) >> (7 - at % 8)) & 1u);
    const float sure = at < copy.Confidence.size() ? static_cast<float>(copy.Confidence[at]) / 255.0f : (r.Doubt[at] ? 0.0f : 1.0f);
    r.Evidence[at] = r.Value[at] ? sure : -sure;
  }
  // The last byte is the variables' end marker, 0x80, in every program the
  // ZX81 saves: a copy that read it so is sure of it.
  if (bits >= 8 && copy.Image.back() == 0x80)
    for (size_t at = bits - 8; at < bits; ++at) {
      r.Doubt[at] = 0;
      r.Evidence[at] = r.Value[at] ? 1.0f : -1.0f;
    }
  return r;
}

ProgramCopy Pack(const std::vector<uint8_t>& name, const Reading& r) {
  ProgramCopy copy;
  copy.Name = name;
  copy.Image.assign((r.Size() + 7) / 8, 0);
  copy.Confidence.resize(r.Size());
  for (size_t at = 0; at < r.Size(); ++at) {
    if (r.Value[at]) copy.Image[at / 8] |= static_cast<uint8_t>(0x80u >> (at % 8));
    if (r.Doubt[at]) copy.DoubtfulBits.push_back(static_cast<uint32_t>(at));
    copy.Confidence[at] = static_cast<uint8_t>(std::lround(255.0f * r.Sure(at)));
  }
  return copy;
}

// For each bit, whether a doubtful one (or, `unsure`, one read less than
// plainly) lies within `reach` of it.
std::vector<uint8_t> NearDoubt(const Reading& r, size_t reach, bool unsure = false) {
  std::vector<uint8_t> near(r.Size(), 0);
  for (size_t at = 0; at < r.Size(); ++at) {
    if (!r.Doubt[at] && !(unsure && r.Sure(at) < Plain)) continue;
    const size_t from = at >= reach ? at - reach : 0, to = std::min(r.Size(), at + reach + 1);
    std::fill(near.begin() + static_cast<std::ptrdiff_t>(from), near.begin() + static_cast<std::ptrdiff_t>(to), uint8_t{1});
  }
  return near;
}

// How doubtful a copy is around a bit: the shortfall of its bits' evidence.
float LocalDoubt(const Reading& r, size_t at) {
  float doubt = 0;
  const size_t from = at >= SlipWindow ? at - SlipWindow : 0, to = std::min(r.Size(), at + SlipWindow + 1);
  for (size_t k = from; k < to; ++k) doubt += 1 - r.Sure(k);
  return doubt;
}

enum class Move : uint8_t { None, Both, OnlyA, OnlyB };

struct Column {
  Move How;
  size_t A, B;  // the bits it takes (A for Both and OnlyA, B for Both and OnlyB)
};

struct Alignment {
  std::vector<Column> Columns;  // in order
  unsigned PlainClashes = 0;    // bits both read plainly, differently
  unsigned Clashes = 0;         // bits both read clearly, differently, away from any doubtful one
  unsigned NearClashes = 0;     // the same beside a doubtful bit
  bool Fits() const {
    return !Columns.empty() && PlainClashes == 0 && Clashes <= MostClashes && NearClashes <= MostNearClashes;
  }
};

// A bit of one copy alone and, a few bits on, one of the other alone are no
// two slips: each copy read as many bits there, in another order (a "10"
// in one, "01" in the other, which two slips cost less than to clash). Taken
// apart, each slip would be kept or not by itself, and both kept, or
// neither, would shift the rest of the image a bit. The bits between are
// paired in order again, and the stretch settled as any read differently.
void PairOppositeSlips(std::vector<Column>& columns) {
  const auto alone = [](const Column& c) { return c.How == Move::OnlyA || c.How == Move::OnlyB; };
  for (size_t k = 0; k < columns.size(); ++k) {
    if (!alone(columns[k])) continue;
    size_t j = k + 1;
    while (j < columns.size() && j <= k + SlipWindow + 1 && columns[j].How == Move::Both) ++j;
    if (j >= columns.size() || j > k + SlipWindow + 1 || !alone(columns[j]) || columns[j].How == columns[k].How) continue;
    std::vector<size_t> as, bs;
    for (size_t t = k; t <= j; ++t) {
      if (columns[t].How != Move::OnlyB) as.push_back(columns[t].A);
      if (columns[t].How != Move::OnlyA) bs.push_back(columns[t].B);
    }
    std::vector<Column> paired;
    for (size_t t = 0; t < as.size(); ++t) paired.push_back({Move::Both, as[t], bs[t]});
    columns.erase(columns.begin() + static_cast<std::ptrdiff_t>(k), columns.begin() + static_cast<std::ptrdiff_t>(j + 1));
    columns.insert(columns.begin() + static_cast<std::ptrdiff_t>(k), paired.begin(), paired.end());
    k += paired.size() - 1;
  }
}

// The cheapest way through both copies' bits, each bit of each taken once,
// in a band of a few bits' shift: a bit taken from one copy alone costs
// SlipCost beside a doubtful bit and cannot be taken elsewhere (but costs
// nothing at the end of the image, where a slip's last bits hang over).
Alignment Align(const Reading& a, const Reading& b) {
  Alignment result;
  const auto n = static_cast<int64_t>(a.Size()), m = static_cast<int64_t>(b.Size());
  if (n == 0 || std::abs(n - m) > Band) return result;
  const std::vector<uint8_t> nearA = NearDoubt(a, SlipWindow, true), nearB = NearDoubt(b, SlipWindow, true);
  const std::vector<uint8_t> besideA = NearDoubt(a, 1), besideB = NearDoubt(b, 1);
  constexpr int Width = 2 * Band + 1;
  constexpr float Never = std::numeric_limits<float>::infinity();
  std::vector<float> previous(Width, Never), current(Width, Never);
  std::vector<Move> back(static_cast<size_t>(n + 1) * Width, Move::None);
  const auto nearAt = [](const std::vector<uint8_t>& near, int64_t at, int64_t size) {
    return (at < size && near[static_cast<size_t>(at)]) || (at > 0 && near[static_cast<size_t>(at - 1)]);
  };
  for (int64_t i = 0; i <= n; ++i) {
    std::fill(current.begin(), current.end(), Never);
    for (int k = 0; k < Width; ++k) {
      const int64_t j = i + k - Band;
      if (j < 0 || j > m) continue;
      float best = Never;
      Move how = Move::None;
      if (i == 0 && j == 0) {
        best = 0;
      }
      if (i > 0 && j > 0 && previous[static_cast<size_t>(k)] < Never) {
        const auto ai = static_cast<size_t>(i - 1), bj = static_cast<size_t>(j - 1);
        float cost = 0;
        if (a.Value[ai] != b.Value[bj]) {
          const float sure = std::min(a.Sure(ai), b.Sure(bj));
          if (a.Doubt[ai] || b.Doubt[bj])
            cost = DoubtCost + 0.5f * sure;
          else
            // Less than plain, or beside a doubtful bit: a swap, not two slips.
            cost = sure >= Plain && !besideA[ai] && !besideB[bj] ? ClashCost : 0.5f + 2 * sure;
        }
        if (previous[static_cast<size_t>(k)] + cost < best) {
          best = previous[static_cast<size_t>(k)] + cost;
          how = Move::Both;
        }
      }
      // A bit of `a` alone, from (i - 1, j).
      if (i > 0 && k + 1 < Width && previous[static_cast<size_t>(k + 1)] < Never) {
        const bool allowed = j == m || nearA[static_cast<size_t>(i - 1)] || nearAt(nearB, j, m);
        const float cost = previous[static_cast<size_t>(k + 1)] + (j == m ? 0 : SlipCost);
        if (allowed && cost < best) {
          best = cost;
          how = Move::OnlyA;
        }
      }
      // A bit of `b` alone, from (i, j - 1).
      if (j > 0 && k > 0 && current[static_cast<size_t>(k - 1)] < Never) {
        const bool allowed = i == n || nearB[static_cast<size_t>(j - 1)] || nearAt(nearA, i, n);
        const float cost = current[static_cast<size_t>(k - 1)] + (i == n ? 0 : SlipCost);
        if (allowed && cost < best) {
          best = cost;
          how = Move::OnlyB;
        }
      }
      current[static_cast<size_t>(k)] = best;
      back[static_cast<size_t>(i) * Width + static_cast<size_t>(k)] = how;
    }
    std::swap(previous, current);
  }
  // Back from both ends.
  int64_t i = n;
  int k = static_cast<int>(m - n) + Band;
  if (previous[static_cast<size_t>(k)] == Never) return result;
  while (i > 0 || i + k - Band > 0) {
    const int64_t j = i + k - Band;
    const Move how = back[static_cast<size_t>(i) * Width + static_cast<size_t>(k)];
    if (how == Move::Both) {
      result.Columns.push_back({how, static_cast<size_t>(i - 1), static_cast<size_t>(j - 1)});
      --i;
    } else if (how == Move::OnlyA) {
      result.Columns.push_back({how, static_cast<size_t>(i - 1), static_cast<size_t>(j)});
      --i;
      ++k;
    } else if (how == Move::OnlyB) {
      result.Columns.push_back({how, static_cast<size_t>(i), static_cast<size_t>(j - 1)});
      --k;
    } else {
      result.Columns.clear();
      return result;
    }
  }
  std::reverse(result.Columns.begin(), result.Columns.end());
  const std::vector<uint8_t> closeA = NearDoubt(a, ClashMargin), closeB = NearDoubt(b, ClashMargin);
  const auto clash = [&](const Column& c) {
    return c.How == Move::Both && a.Value[c.A] != b.Value[c.B] && !a.Doubt[c.A] && !b.Doubt[c.B];
  };
  bool swapped = false;  // the bit before was the first of a swap, counted
  for (size_t col = 0; col < result.Columns.size(); ++col) {
    const Column& c = result.Columns[col];
    if (!clash(c)) {
      swapped = false;
      continue;
    }
    const bool plain = a.Sure(c.A) >= Plain && b.Sure(c.B) >= Plain;
    if (closeA[c.A] || closeB[c.B]) {
      ++result.NearClashes;
    } else if (plain && c.A + 8 < a.Size() && c.B + 8 < b.Size()) {
      ++result.PlainClashes;  // (the end marker is no version's own)
    } else if (swapped) {
      // The second bit of two swapped: one misreading (hiss moved a pulse
      // train's edge), counted once.
      swapped = false;
      continue;
    } else {
      ++result.Clashes;
      const Column* next = col + 1 < result.Columns.size() ? &result.Columns[col + 1] : nullptr;
      swapped = next != nullptr && clash(*next) && a.Value[next->A] != a.Value[c.A];
      continue;
    }
    swapped = false;
  }
  // (Counted as slips: the alignment took them so where the bits around
  // were read less than plainly.)
  PairOppositeSlips(result.Columns);
  return result;
}

// Which copy a bit taken from one copy alone says read the stretch as it
// was: where the copy with the bit is the more doubtful there, it read one
// too many (the other's reading stands); otherwise the other read one too
// few. None where the bit hangs over the other copy's end.
enum class Keeps : uint8_t { None, A, B };
Keeps SlipKeeps(const Reading& a, const Reading& b, const Column& c) {
  const bool inA = c.How == Move::OnlyA;
  if (c.How == Move::Both || (inA ? c.B >= b.Size() : c.A >= a.Size())) return Keeps::None;
  const Reading& has = inA ? a : b;
  const Reading& other = inA ? b : a;
  const size_t at = inA ? c.A : c.B, there = std::min(inA ? c.B : c.A, other.Size() - 1);
  return (LocalDoubt(has, at) > LocalDoubt(other, there)) == inA ? Keeps::B : Keeps::A;
}

// `b` merged into `a` along their alignment; `a`'s length is kept.
//
// Bits read differently a few bits apart are one stretch of tape whose
// timing both copies read alike (a swap keeps the count of 1s): where one
// copy is doubtful at each of them and the other clear, the clear one gives
// each bit (if both read as many 1s there, the clear bits all one copy's),
// and so does a copy plain at each of them against one doubtful at
// one and beside it at the rest (heavy hiss swaps two bits beside a
// dropout); otherwise the whole stretch comes from the copy whose bits
// there were read the more surely, or, where neither was, is left to the
// structure (and where that cannot tell, the surer copy's reading stands).
// (Taken bit by bit, the surer bit of each would make a reading neither
// copy's timing allows.) Beside a slip, the copy whose count of bits the slip
// kept gives the bits read differently.
Reading Combine(const Reading& a, const Reading& b, const Alignment& alignment, MergeCounts& counts) {
  Reading out;
  out.Value.reserve(a.Size());
  const std::vector<Column>& columns = alignment.Columns;
  const std::vector<uint8_t> besideA = NearDoubt(a, 1), besideB = NearDoubt(b, 1);
  const auto differs = [&](size_t k) {
    return columns[k].How == Move::Both && a.Value[columns[k].A] != b.Value[columns[k].B];
  };
  for (size_t k = 0; k < columns.size(); ++k) {
    const Column& c = columns[k];
    if (c.How == Move::Both && !differs(k)) {
      const bool da = a.Doubt[c.A] != 0, db = b.Doubt[c.B] != 0;
      // A bit left contested before and now read clearly settles it.
      const bool settles = a.Contested[c.A] && !db;
      if (settles) ++counts.ByClearCopy;
      out.Add(a.Value[c.A], a.Evidence[c.A] + b.Evidence[c.B], static_cast<uint8_t>(da && db),
              static_cast<uint8_t>(a.Contested[c.A] && !settles));
      continue;
    }
    if (c.How == Move::Both) {
      size_t end = k + 1, last = k;
      while (end < columns.size() && columns[end].How == Move::Both && end - last <= StretchGap) {
        if (differs(end)) last = end;
        ++end;
      }
      end = last + 1;
      float sureA = 0, sureB = 0;
      // Each clear in one copy and doubtful in the other. Where the two read
      // as many 1s there (a swap), the clear bits must all be one copy's:
      // taken from both, they would give two 0s or two 1s.
      bool clearAgainstDoubt = true, clearA = true, clearB = true;
      unsigned onesA = 0, onesB = 0;
      // A swap beside a dropout: one copy plain at every bit of the
      // stretch, the other doubtful at one of them and beside it at the rest.
      bool plainA = true, plainB = true, swapA = true, swapB = true, doubtA = false, doubtB = false;
      for (size_t j = k; j < end; ++j) {
        if (!differs(j)) continue;
        ++counts.Disagreed;
        const size_t ia = columns[j].A, ib = columns[j].B;
        sureA += a.Sure(ia);
        sureB += b.Sure(ib);
        clearAgainstDoubt = clearAgainstDoubt && a.Doubt[ia] != b.Doubt[ib];
        clearA = clearA && !a.Doubt[ia] && b.Doubt[ib];
        clearB = clearB && a.Doubt[ia] && !b.Doubt[ib];
        onesA += a.Value[ia];
        onesB += b.Value[ib];
        plainA = plainA && !a.Doubt[ia] && a.Sure(ia) >= Plain;
        plainB = plainB && !b.Doubt[ib] && b.Sure(ib) >= Plain;
        swapA = swapA && besideA[ia];
        swapB = swapB && besideB[ib];
        doubtA = doubtA || a.Doubt[ia];
        doubtB = doubtB || b.Doubt[ib];
      }
      const bool swapInA = plainB && swapA && doubtA, swapInB = plainA && swapB && doubtB;
      const bool even = std::abs(sureA - sureB) < EvenMargin;
      // Beside a slip, the copy that lost or gained a bit there read the
      // bits around it from the same misread timing (two 0s taken for one
      // 1 leave a 1 where the other copy has 0 0): the copy whose count of
      // bits the slip kept gives them.
      Keeps slip = Keeps::None;
      bool slipsAgree = true;
      for (size_t j = k >= SlipWindow ? k - SlipWindow : 0; j < std::min(columns.size(), end + SlipWindow); ++j) {
        const Keeps keeps = SlipKeeps(a, b, columns[j]);
        if (keeps == Keeps::None) continue;
        slipsAgree = slipsAgree && (slip == Keeps::None || slip == keeps);
        slip = keeps;
      }
      if (!slipsAgree) slip = Keeps::None;
      for (size_t j = k; j < end; ++j) {
        const Column& d = columns[j];
        const uint8_t va = a.Value[d.A], vb = b.Value[d.B];
        const float e = a.Evidence[d.A] + b.Evidence[d.B];
        if (va == vb) {
          out.Add(va, e, static_cast<uint8_t>(a.Doubt[d.A] && b.Doubt[d.B]), 0);
        } else if (swapInA != swapInB) {
          ++counts.ByClearCopy;
          out.Add(swapInB ? va : vb, swapInB ? a.Evidence[d.A] : b.Evidence[d.B], 0, 0);
        } else if (clearAgainstDoubt && (onesA != onesB || clearA || clearB)) {
          const bool fromA = !a.Doubt[d.A];
          ++counts.ByClearCopy;
          out.Add(fromA ? va : vb, fromA ? a.Evidence[d.A] : b.Evidence[d.B], 0, 0);
        } else if (slip != Keeps::None) {
          const bool fromA = slip == Keeps::A;
          ++counts.ByEvidence;
          out.Add(fromA ? va : vb, fromA ? a.Evidence[d.A] : b.Evidence[d.B], 1, 0);
        } else if (!even) {
          const bool fromA = sureA > sureB;
          ++counts.ByEvidence;
          const uint8_t value = fromA ? va : vb;
          out.Add(value, value ? EvenMargin : -EvenMargin, 1, 0);
        } else {
          out.Add(sureA >= sureB ? va : vb, e, 1, 1);
        }
      }
      k = end - 1;
      continue;
    }
    const bool inA = c.How == Move::OnlyA;
    const Reading& has = inA ? a : b;
    const size_t at = inA ? c.A : c.B;
    // Past the other copy's end: the bits a slip pushed off it.
    const bool tail = inA ? c.B >= b.Size() : c.A >= a.Size();
    if (!tail) {
      ++counts.Disagreed;
      ++counts.Slips;
      // Where the copy with the bit is the more doubtful, it read one too
      // many; otherwise the other read one too few.
      if (SlipKeeps(a, b, c) != (inA ? Keeps::A : Keeps::B)) continue;
    }
    out.Add(has.Value[at], has.Evidence[at], has.Doubt[at], has.Contested[at]);
  }
  // Both read a bit too many or too few: the image keeps its length.
  if (out.Size() > a.Size()) {
    out.Value.resize(a.Size());
    out.Evidence.resize(a.Size());
    out.Doubt.resize(a.Size());
    out.Contested.resize(a.Size());
  }
  // Both read too many: what they pushed off the end is lost but for the
  // last byte, the variables' end marker 0x80 in every program the ZX81 saves.
  while (out.Size() < a.Size()) {
    const bool marker = out.Size() + 8 >= a.Size();
    const bool top = out.Size() + 8 == a.Size();
    out.Add(static_cast<uint8_t>(top), marker ? (top ? 1.0f : -1.0f) : 0.0f, static_cast<uint8_t>(!marker), 0);
  }
  return out;
}

bool IsSound(const std::vector<uint8_t>& image) {
  return tolvane_list::CheckImage(image).Outcome == tolvane_list::Verdict::Sound;
}

// `image`, a copy's, set by its structure as a single capture's last
// reading is: at its doubtful bits, and at its told bits in pairs.
StructureFix SetAlone(std::vector<uint8_t>& image, const ProgramCopy& copy) {
  const std::vector<uint32_t> told = ToldBits(copy.Image, copy.Confidence, copy.DoubtfulBits);
  return SetDoubtfulBits(image, copy.DoubtfulBits, &told);
}

// The contested bits, each to be read either way, chosen by the structure:
// stretch by stretch before the first fault, the choice that makes the
// image sound or moves its first fault furthest on. True when the image
// ends sound; otherwise it is left as it was.
bool SettleTies(std::vector<uint8_t>& image, const std::vector<uint32_t>& ties) {
  const std::vector<uint8_t> original = image;
  unsigned budget = TieBudget;
  size_t decided = 0;
  const auto flip = [&](const std::vector<uint32_t>& bits, unsigned mask) {
    for (size_t k = 0; k < bits.size(); ++k)
      if (mask >> k & 1u) image[bits[k] / 8] ^= static_cast<uint8_t>(0x80u >> (bits[k] % 8));
  };
  while (budget > 0) {
    const tolvane_list::CheckResult result = tolvane_list::CheckImage(image, Strict);
    if (result.Outcome == tolvane_list::Verdict::Sound) return true;
    if (result.Outcome != tolvane_list::Verdict::Damaged || !result.FirstFault) break;
    const size_t fault = result.FirstFault->Offset;
    // The undecided ties up to the faulty byte, the last few of them.
    const auto end = static_cast<size_t>(std::upper_bound(ties.begin(), ties.end(), 8 * fault + 7) - ties.begin());
    if (end <= decided) break;
    const size_t first = std::max(decided, end > TiesTried ? end - TiesTried : 0);
    const std::vector<uint32_t> group(ties.begin() + static_cast<std::ptrdiff_t>(first), ties.begin() + static_cast<std::ptrdiff_t>(end));
    unsigned best = 0;
    size_t bestFault = fault;
    for (unsigned mask = 1; mask < (1u << group.size()) && budget > 0; ++mask) {
      flip(group, mask);
      --budget;
      const tolvane_list::CheckResult tried = tolvane_list::CheckImage(image, Strict);
      if (tried.Outcome == tolvane_list::Verdict::Sound) return true;
      if (tried.Outcome == tolvane_list::Verdict::Damaged && tried.FirstFault && group.front() / 8 >= Pointers &&
          tried.FirstFault->Offset > bestFault) {
        bestFault = tried.FirstFault->Offset;
        best = mask;
      }
      flip(group, mask);
    }
    if (best == 0) break;
    flip(group, best);
    decided = end;
  }
  image = original;
  return false;
}

// A name read from the tape may have lost its first characters (the
// program's start found a little late): one copy's name then ends the other's.
// How many bits the names differ in, the shorter against the end of the
// longer; none of them in common counts as all different.
unsigned NameBitsApart(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  const std::vector<uint8_t>& shorter = a.size() <= b.size() ? a : b;
  const std::vector<uint8_t>& longer = a.size() <= b.size() ? b : a;
  if (shorter.empty()) return std::numeric_limits<unsigned>::max();
  unsigned bits = 0;
  for (size_t k = 1; k <= shorter.size(); ++k)
    bits += static_cast<unsigned>(std::popcount(static_cast<unsigned>(shorter[shorter.size() - k] ^ longer[longer.size() - k])));
  return bits;
}

bool SameName(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) { return NameBitsApart(a, b) == 0; }

// Heavy hiss swaps two bits of a name as it does anywhere else ("SIMQLE" for
// "SIMPLE"): names this close, with three characters or more the same, may
// be one program's, if the bits of the images say so. A name is part of
// what makes a program that program: "P1" and "P2" are two, whatever their
// bits, and so are two names that share too little to tell a misread from
// another name. (Names of one program read alike are tried first, so a
// program and its namesake a character apart, saved one after the other,
// are not taken for one.)
constexpr unsigned NameBitsMisread = 2;
constexpr size_t NameCharactersKept = 3;
bool NearName(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  const std::vector<uint8_t>& shorter = a.size() <= b.size() ? a : b;
  const std::vector<uint8_t>& longer = a.size() <= b.size() ? b : a;
  size_t same = 0;
  for (size_t k = 1; k <= shorter.size(); ++k) same += shorter[shorter.size() - k] == longer[longer.size() - k];
  return same >= NameCharactersKept && NameBitsApart(a, b) <= NameBitsMisread;
}

// A copy that its structure cannot make sound alone was read through heavy
// hiss or a dropout, its name too: one whose name ends another's but for a
// bit or two, however few characters are left of it ("I" for "SIMPLE", its
// start found late), may be that program, if the bits of the images say so.
bool DamagedAlone(const ProgramCopy& copy) {
  std::vector<uint8_t> image = copy.Image;
  SetAlone(image, copy);
  return !IsSound(image);
}
bool NameEnds(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) { return NameBitsApart(a, b) <= NameBitsMisread; }

// Copies whose lengths differ by this many bytes at most may be one
// program whose E_LINE one of them misread (a bit or two of it: a change of
// a few bytes; more, and the alignment could not follow them anyway).
constexpr size_t MostLengthApart = 4;
bool CloseLengths(size_t a, size_t b) { return (a > b ? a - b : b - a) <= MostLengthApart; }

// Lengths further apart whose E_LINEs are a bit or two apart (two swapped):
// E_LINE misread in one copy, which then read on past the program's end.
// The longer copy holds the variables' end marker where the shorter's
// E_LINE puts it: the shorter's is right. (The other way round, the shorter
// copy lacks the program's end, and the two stay apart.)
constexpr unsigned ELineBitsMisread = 2;
bool ELineMisread(size_t a, size_t b) {
  return std::popcount((a + zx81::ImageStart) ^ (b + zx81::ImageStart)) <= static_cast<int>(ELineBitsMisread);
}
uint8_t ByteAt(const Reading& r, size_t byte) {
  unsigned value = 0;
  for (size_t at = 8 * byte; at < 8 * byte + 8; ++at) value = value << 1u | (at < r.Size() ? r.Value[at] : 0u);
  return static_cast<uint8_t>(value);
}
// A reading's first `bits` bits.
Reading Cut(const Reading& r, size_t bits) {
  Reading cut = r;
  cut.Value.resize(bits);
  cut.Evidence.resize(bits);
  cut.Doubt.resize(bits);
  cut.Contested.resize(bits);
  return cut;
}

constexpr size_t ELineBits = 8 * zx81::E_LINE.Offset();
// How surely a copy read the bits of E_LINE that the other read otherwise.
float ELineSureness(const Reading& r, const Reading& other) {
  float sure = 0;
  for (size_t at = ELineBits; at < ELineBits + 8 * zx81::E_LINE.Size && at < r.Size() && at < other.Size(); ++at)
    if (r.Value[at] != other.Value[at]) sure += r.Doubt[at] ? 0 : r.Sure(at);
  return sure;
}
// E_LINE as the copy whose length the merge kept read it, so the two agree.
// Its bits are then as sure as that copy read them, even where the other
// read them clearly otherwise: a wrong E_LINE cannot come out trusted from
// it, since the length it gives leaves the variables' end marker before the
// image's last byte (read on past the end) or cuts it off (stopped short),
// and the image unsound (see Finish: then a copy alone that reads sound
// stands instead).
void KeepELine(Reading& merged, const Reading& base) {
  for (size_t at = ELineBits; at < ELineBits + 8 * zx81::E_LINE.Size && at < merged.Size() && at < base.Size(); ++at) {
    merged.Value[at] = base.Value[at];
    merged.Evidence[at] = base.Evidence[at];
    merged.Doubt[at] = base.Doubt[at];
    merged.Contested[at] = 0;
  }
}

struct Group {
  std::vector<uint8_t> Name;  // the longest of its copies'
  std::vector<size_t> Members;
  // Its copies merged; empty while it has one (a side's programs are kept
  // as their bytes, not as every bit's evidence, until one is found twice).
  Reading Merged;
  MergeCounts Counts;
};

MergedProgram Finish(const std::vector<ProgramCopy>& copies, Group& group) {
  MergedProgram program;
  program.Copies = group.Members;
  program.TakenAlone = group.Members.size();
  const ProgramCopy& first = copies[group.Members.front()];
  if (group.Members.size() == 1) {
    program.Result = first;
    return program;
  }
  program.Counts = group.Counts;
  program.Counts.Copies = static_cast<unsigned>(group.Members.size());
  ProgramCopy merged = Pack(group.Name, group.Merged);
  std::vector<uint32_t> ties;
  for (size_t at = 0; at < group.Merged.Size(); ++at)
    if (group.Merged.Contested[at]) ties.push_back(static_cast<uint32_t>(at));
  if (!ties.empty()) {
    if (SettleTies(merged.Image, ties))
      program.Counts.ByStructure = static_cast<unsigned>(ties.size());
    else
      program.Counts.Open = static_cast<unsigned>(ties.size());
  }
  // A merged image that is sound as it stands gets what a single copy's
  // last reading gets: a "10" read as "01" (or back) in a run of one byte is
  // turned back at its doubtful and told bits. One that is not gets only the
  // plainer searches: where those leave it unsound, a copy alone may be sound
  // (below), and the further ones (slips far back, swaps at told bits) would
  // make a sound image of a merge gone wrong sooner than stand back for it.
  const std::vector<uint32_t> told = ToldBits(merged.Image, merged.Confidence, merged.DoubtfulBits);
  const bool sound = tolvane_list::CheckImage(merged.Image, Strict).Outcome == tolvane_list::Verdict::Sound;
  program.Fix = SetDoubtfulBits(merged.Image, merged.DoubtfulBits, sound ? &told : nullptr);
  if (tolvane_list::CheckImage(merged.Image).Outcome == tolvane_list::Verdict::Damaged) {
    // Never worse than the best copy alone: of those that come out sound,
    // the one the structure had to guess least for (a pair turned at a told
    // bit is a guess however sound; then the fewest bits set, the fewest
    // doubtful).
    std::optional<std::tuple<unsigned, unsigned, size_t>> best;
    for (size_t k = 0; k < group.Members.size(); ++k) {
      ProgramCopy alone = copies[group.Members[k]];
      const StructureFix fix = SetAlone(alone.Image, copies[group.Members[k]]);
      if (!IsSound(alone.Image)) continue;
      const std::tuple<unsigned, unsigned, size_t> guessed{fix.ToldSet, fix.BitsSet + fix.Slips, alone.DoubtfulBits.size()};
      if (best && *best <= guessed) continue;
      best = guessed;
      program.Result = std::move(alone);
      program.Fix = fix;
      program.TakenAlone = k;
    }
    if (best) return program;
  }
  program.Result = std::move(merged);
  return program;
}

}  // namespace

bool SameHeader(const ProgramCopy& a, const ProgramCopy& b) {
  return (SameName(a.Name, b.Name) || NearName(a.Name, b.Name)) && CloseLengths(a.Image.size(), b.Image.size());
}

bool SameProgram(const ProgramCopy& a, const ProgramCopy& b) { return SameHeader(a, b) && Align(Unpack(a), Unpack(b)).Fits(); }

std::vector<MergedProgram> MergeCopies(const std::vector<ProgramCopy>& copies, bool merge) {
  std::vector<Group> groups;
  // Whether each copy's structure cannot make it sound, worked out once,
  // where a name that ends another's asks.
  std::vector<std::optional<bool>> damaged(copies.size());
  const auto damagedAlone = [&](size_t k) {
    if (!damaged[k]) damaged[k] = DamagedAlone(copies[k]);
    return *damaged[k];
  };
  for (size_t index = 0; index < copies.size(); ++index) {
    const ProgramCopy& copy = copies[index];
    std::optional<Reading> reading;
    // The copy before this one in its recording.
    size_t before = index;
    for (size_t k = index; k-- > 0;)
      if (copies[k].Recording == copy.Recording) {
        before = k;
        break;
      }
    bool merged = false;
    // Names read alike first, then names a misread bit or two apart.
    for (const bool near : {false, true}) {
      for (Group& group : groups) {
        if (!merge || merged) break;
        const ProgramCopy& first = copies[group.Members.front()];
        const size_t length = group.Members.size() == 1 ? first.Image.size() : group.Merged.Size() / 8;
        const bool close = CloseLengths(length, copy.Image.size());
        if (!close && !ELineMisread(length, copy.Image.size())) continue;
        if (near ? SameName(group.Name, copy.Name) ||
                       !(NearName(group.Name, copy.Name) ||
                         (NameEnds(group.Name, copy.Name) && (damagedAlone(index) || (group.Members.size() == 1 && damagedAlone(group.Members.front())))))
                 : !SameName(group.Name, copy.Name))
          continue;
        // Its latest copy from this recording, if any, must be the one just
        // before this one: saved again in a row.
        size_t latest = index;
        for (const size_t member : group.Members)
          if (copies[member].Recording == copy.Recording) latest = member;
        if (latest != index && latest != before) continue;
        if (!reading) reading = Unpack(copy);
        const bool alone = group.Members.size() == 1;
        if (alone) group.Merged = Unpack(first);
        // Lengths that differ: E_LINE misread in one of them. The length
        // goes with the E_LINE read the more surely, or, lengths far apart,
        // with the shorter, where the longer has the end marker there too.
        bool rebase = length != copy.Image.size() && ELineSureness(*reading, group.Merged) > ELineSureness(group.Merged, *reading);
        std::optional<Reading> cut;
        if (!close) {
          rebase = copy.Image.size() < length;
          const Reading& longer = rebase ? group.Merged : *reading;
          const size_t shorter = std::min(length, copy.Image.size());
          if (ByteAt(longer, shorter - 1) != 0x80) {
            if (alone) group.Merged = Reading{};
            continue;
          }
          cut = Cut(longer, 8 * shorter);
          KeepELine(*cut, rebase ? *reading : group.Merged);  // its misread bits are no version's own
        }
        const Reading& base = rebase ? *reading : group.Merged;
        const Reading& other = cut ? *cut : rebase ? group.Merged : *reading;
        const Alignment alignment = Align(base, other);
        if (!alignment.Fits()) {
          if (alone) group.Merged = Reading{};
          continue;
        }
        Reading combined = Combine(base, other, alignment, group.Counts);
        if (length != copy.Image.size()) KeepELine(combined, base);
        group.Merged = std::move(combined);
        group.Members.push_back(index);
        if (copy.Name.size() > group.Name.size()) group.Name = copy.Name;
        merged = true;
      }
    }
    if (!merged) groups.push_back({copy.Name, {index}, {}, {}});
  }
  std::vector<MergedProgram> programs;
  programs.reserve(groups.size());
  for (Group& group : groups) programs.push_back(Finish(copies, group));
  return programs;
}
