// Copies of a program merged bit by bit. A tape has no checksum: a bit lost
// in one capture's dropout is lost for good there, but a second capture (the
// tape played again, or the program saved twice in a row) has its dropouts
// elsewhere. Copies with the same name (or one that lost its first
// characters, or had a bit or two of it misread; a copy that its structure
// cannot make sound may have kept only a character, misread too) and E_LINE (or lengths a
// few bytes apart: E_LINE misread in one, and the length goes with the
// E_LINE read more surely) are the same program when, once aligned, they agree
// on every bit both read clearly, but for a very few that one of them read
// less than plainly; copies that differ more are different versions and stay
// apart. Within one recording only a program saved twice in a row is merged:
// the same program further on the same side is a copy of its own.
//
// The copies are aligned first: a dropout can be read as a bit more or fewer
// (three 0s last about as long as two 1s), which shifts the rest of that
// copy, so a run of bits shifted by a few in one copy is found and put back
// in line, not voted against. Then each bit is settled by, in turn:
//  - the copy that read it clearly, where the other found it doubtful;
//  - where all were doubtful, the pulses' evidence of all of them together
//    (each copy's confidence in its bits);
//  - where that evidence leans neither way, the program's structure (the
//    choices that make the image sound);
// and what stays doubtful after that goes through SetDoubtfulBits like a
// single copy's. Bits read differently a few bits apart are settled
// together, from one copy, so that no mix of the two comes out that neither
// copy's timing allows; and a copy that read the last byte as the
// variables' end marker, 0x80, is sure of it. A merge never ends worse than
// its best copy where the structure can tell: when the merged image is
// unsound and one copy set by its structure alone is sound, that copy is
// taken. A program found once is left exactly as read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "repair.h"

// One copy of a program as decoded from one stretch of one recording.
struct ProgramCopy {
  std::vector<uint8_t> Name;   // ZX81 codes as saved, the last with its top bit
  std::vector<uint8_t> Image;  // the bytes after the name: VERSN up to E_LINE - 1
  // Bits that were dropouts or unclear: 8 * byte + bit from the top.
  std::vector<uint32_t> DoubtfulBits;
  // How surely each of the image's bits was read, from its pulses and
  // timing: 0 a guess, 255 plain. Where the decoder gives none (bits past
  // its end, or all of them): a clear bit counts as plain and a doubtful one
  // as a guess.
  std::vector<uint8_t> Confidence;
  size_t Recording = 0;  // which recording it was found in
};

// How the bits the copies disagreed on were settled (for a program found
// once, all 0 but Copies).
struct MergeCounts {
  unsigned Copies = 1;
  unsigned Disagreed = 0;    // bits read differently, a slip's bits included
  unsigned ByClearCopy = 0;  // one copy read the bit clearly, another not
  unsigned ByEvidence = 0;   // all doubtful: the pulses' evidence together
  unsigned Slips = 0;        // bits one copy read too many or too few, aligned
  unsigned ByStructure = 0;  // the evidence even: the program's structure chose
  unsigned Open = 0;         // nothing settled them: the surer copy's reading kept
};

struct MergedProgram {
  std::vector<size_t> Copies;  // indices of the copies merged, in the order given
  ProgramCopy Result;          // the merged program; for one copy, that copy as it is
  MergeCounts Counts;
  // What SetDoubtfulBits changed in the merged image (nothing for one copy,
  // which the caller sets as it always does).
  StructureFix Fix;
  // The merged image was unsound, and this copy set by its structure alone
  // was sound: Result is that copy. Otherwise Copies.size().
  size_t TakenAlone = 0;
};

// Groups the copies (each recording's in tape order) into programs and merges
// each group, in the order of each group's first copy. `merge` false keeps
// every copy apart.
std::vector<MergedProgram> MergeCopies(const std::vector<ProgramCopy>& copies, bool merge = true);

// Whether two copies may be the same program: the same name (or nearly) and E_LINE.
bool SameHeader(const ProgramCopy& a, const ProgramCopy& b);

// Whether two copies are the same program: the same name (or nearly) and E_LINE, and no
// bit that both read clearly read differently once they are aligned.
bool SameProgram(const ProgramCopy& a, const ProgramCopy& b);
