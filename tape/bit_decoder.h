// Bits and bytes from the sliced signal. On tape a bit is a burst of pulses
// and a pause: more than PulseThreshold pulses make a 1. A byte is eight
// bits, the most significant first. Unless quiet, each bit sounds its tone.
#pragma once

constexpr unsigned OneToneHz = 1000;
constexpr unsigned ZeroToneHz = 650;

void ReadBit(int position);  // position 8 (the first bit of a byte) down to 1
void ReadByte();
