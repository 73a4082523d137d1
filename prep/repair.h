// Doubtful bits set by the program's structure. Where a dropout swallowed
// the pulses between two bits, their timing still tells how many 1s there
// were, not in which order: "10" and "01" last equally long. When the image
// as read fails the ZX81's own structure (system variables, the chain of
// lines, the numbers, the display file, the variables), three kinds of
// change are tried, each only where the one before it helps no further:
//  - the orders the timing allows at the doubtful bits;
//  - two neighbouring bits a few bits from a doubtful one, just before the
//    first fault, swapped (heavy hiss can leave such a swap looking clear);
//  - a slip: a few bits at a doubtful one read as one bit more or fewer that
//    last about as long (three 0s last about as long as two 1s), the rest of
//    the image moved along, the one closest to the timing read taken.
// A change is kept on the way only when it moves the first fault further
// on, and never one of D_FILE, VARS or E_LINE unless it makes the image
// sound. The image is changed only when the changes end with a sound image;
// one that is sound as read, or that none of them makes sound, is left as
// it is.
#pragma once

#include <cstdint>
#include <vector>

// What the structure changed.
struct StructureFix {
  unsigned BitsSet = 0;  // bits turned the other way by orders and swaps
  unsigned Slips = 0;    // stretches read again as one bit more or fewer
  bool Any() const { return BitsSet > 0 || Slips > 0; }
};

// `doubtful`: positions of bits in `image`, 8 * byte + bit counted from the
// top (the order they come off the tape). The image keeps its length.
StructureFix SetDoubtfulBits(std::vector<uint8_t>& image, const std::vector<uint32_t>& doubtful);
