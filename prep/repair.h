// Doubtful bits set by the program's structure. Where a dropout swallowed
// the pulses between two bits, their timing still tells how many 1s there
// were, not in which order: "10" and "01" last equally long. When the image
// as read fails the ZX81's own structure (system variables, the chain of
// lines, the numbers, the display file, the variables), the orders that the
// timing allows are tried at the doubtful bits, and one that makes the whole
// image sound is taken. Where no order helps, two neighbouring bits a few
// bits from a doubtful one, just before the first fault, are tried swapped
// (heavy hiss can leave such a swap looking clear); then a dropout may have
// been read as one bit too many or too few (three 0s last about as long as
// two 1s): a few bits at a doubtful one are tried as one more or one fewer
// of about the same length, the rest of the image moved along, the one
// closest to the timing read taken. A move is kept on the way only when it
// moves the first fault further on, and never for a change of D_FILE, VARS
// or E_LINE unless that makes the image sound. An image that is sound as
// read, or that none of these makes sound, is left as it is.
#pragma once

#include <cstdint>
#include <vector>

// `doubtful`: positions of bits in `image`, 8 * byte + bit counted from the
// top (the order they come off the tape). Returns how many bits it changed.
unsigned SetDoubtfulBits(std::vector<uint8_t>& image, const std::vector<uint32_t>& doubtful);
