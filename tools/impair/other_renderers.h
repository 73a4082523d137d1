// Recordings of ZX81 saves as other programs make them, for measuring how a
// reader copes with what it was not tuned on: sine bursts with a short
// leader and no silence after the last bit, and TZX tape images for a
// general tape-image player to render.
#pragma once

#include <cstdint>
#include <vector>

#include "tape_impair.h"

namespace tape_impair {

// Each program behind 0.2 s of silence (one second between programs), each
// pulse one period of a 3333 Hz sine, the file ending `tail` seconds after
// the last pulse (0: with it).
Side RenderSineBursts(const std::vector<Program>& programs, unsigned rate, double tail = 0);

// A TZX file of the programs: each a generalised data block (its name, then
// its image; no pilot; a symbol of 4 pulses for a 0 and of 9 for a 1, the
// last pulse's low part holding the rest after the bit), the signal set low
// before the leader's pause so that the pauses are silence.
std::vector<uint8_t> TzxImage(const std::vector<Program>& programs);

}  // namespace tape_impair
