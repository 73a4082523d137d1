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
// Where `told` is given (the image's last reading, no other to come), a
// "10" read as "01" (or back) at a doubtful or told bit, in a byte of a run
// of one value that it matches but for that pair, is turned back first,
// where the image stays sound or its first fault comes no earlier; and two
// more kinds of change are tried where all of the others are stuck, and a
// third where even those are:
//  - a slip at a doubtful bit further back than the first fault shows,
//    down to E_LINE's end (the system variables after it go unchecked),
//    kept only where it makes the image sound;
//  - a bit the timing told alone (or one read clear by the least margin:
//    `told`), or a doubtful one, swapped with either neighbour: a dropout
//    that took the pulses of one bit of a "10" leaves the other one's length
//    to tell it, and the pair's total fits both orders;
//  - (the third) one 0 near the first fault turned to a 1, the one nearest
//    it that makes the image sound, and not in system variables the ZX81
//    would take as they are: a block of samples the capture dropped inside
//    a 1 leaves a clear 0 of its last pulses. A guess, told apart like the
//    turns at a told bit.
// A change is kept on the way only when it moves the first fault further
// on, and never one of D_FILE, VARS or E_LINE unless it makes the image
// sound. The image is changed only when the changes end with a sound image;
// one that is sound as read, or that none of them makes sound, is left as
// it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

// What the structure changed.
struct StructureFix {
  unsigned BitsSet = 0;  // bits turned the other way by orders and swaps
  unsigned Slips = 0;    // stretches read again as one bit more or fewer
  unsigned ToldSet = 0;  // of BitsSet, bits turned in pairs at a told bit or by a run (a guess, however sound)
  std::vector<uint32_t> ToldAt;  // and where
  bool Any() const { return BitsSet > 0 || Slips > 0; }
};

// Bit `at` of an image, 8 * byte + bit counted from the top (the order they
// come off the tape).
inline unsigned BitAt(const std::vector<uint8_t>& image, size_t at) {
  return (static_cast<unsigned>(image[at / 8]) >> (7 - at % 8)) & 1u;
}

// `more` added to the positions `bits`, which come out sorted, each once.
void AddBits(std::vector<uint32_t>& bits, const std::vector<uint32_t>& more);

// `doubtful`: positions of bits in `image`, 8 * byte + bit counted from the
// top (the order they come off the tape). The image keeps its length.
StructureFix SetDoubtfulBits(std::vector<uint8_t>& image, const std::vector<uint32_t>& doubtful,
                             const std::vector<uint32_t>* told = nullptr);

// Bits the capture dropped (a block of samples lost inside the program): it
// ended `lost` bits short of what its E_LINE gives, the bits after the gap
// whole but that many places early. `image` holds the bits as read, in tape
// order, and `lost` 0 bits after them to its full length; `confidence` one
// entry a bit read. The gap lies where the timing broke: at a bit read far
// less surely than the rest (the splice itself, read from the pulses of the
// bits on both sides of the gap), or, where none stands out, before the
// structure's first fault (there also in place of a bit alone the other
// way in a run: a splice read clearly). Around each such place, every value
// of the lost bits (and of the splice's bit) is tried; one that makes the
// image sound is kept, or else the one that moves its first fault furthest
// on; and in the system variables after E_LINE, which no check covers, the
// places whose bytes then read likeliest. Of the sound ones, the likeliest
// for a program: its system variables as a save keeps them, its line
// numbers in tens, the bits put in like those of the bytes either side, a
// run left whole. Where no one place makes it sound, the lost bits are
// shared between two breaks (blocks dropped at two places; where the plain
// breaks are too few, among the bits read less surely than most), kept
// only where that makes it sound.
// Returns where the bits went back, in tape order, each place's First
// counted in the image as it is now; nothing (and the image as it was) when
// no place is told.
constexpr unsigned MostLostBits = 3;
struct BitsPutBack {
  size_t First = 0;       // the first bit put in
  unsigned Replaced = 0;  // bits read there that they took the place of (0 or 1)
  unsigned Count = 0;     // bits put in: the lost ones and the replaced one
  size_t From = 0;        // the first bit that may be out of place (the gap may lie from there to First)
};
std::vector<BitsPutBack> PutBackLostBits(std::vector<uint8_t>& image, size_t bitsRead, unsigned lost,
                                         const std::vector<uint8_t>& confidence);

// The same, where the block fell in the system variables before E_LINE's
// end: E_LINE was read from bits out of place, and gives a length that the
// bits read do not fill. The lost bits are put back where E_LINE then gives
// exactly the bits there are and the image is sound (or else, its system
// variables sound, its first fault furthest on); `image` (the bits read, in
// whole bytes) takes that length. Nothing when no place does.
std::optional<BitsPutBack> PutBackLostHeaderBits(std::vector<uint8_t>& image, size_t bitsRead,
                                                 const std::vector<uint8_t>& confidence);
