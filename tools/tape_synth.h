// Makes raw recordings (unsigned 8-bit mono) of the signal a ZX81 saves: for
// each bit a burst of pulses, 4 for a 0 and 9 for a 1, each about 150 us high
// and 150 us low, then about 1300 us of silence; bytes most significant bit
// first, the program name before the image, silence before and after.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct SynthOptions {
  unsigned SampleRate = 22050;
  int Amplitude = 100;        // pulses swing this far above and below the middle (128)
  int Offset = 0;             // added to every sample (a DC offset)
  int Noise = 0;              // each sample moves by up to this much at random
  double Speed = 1.0;         // above 1 the tape runs fast, below 1 slow
  double PulseHighUs = 150;
  double PulseLowUs = 150;
  double GapUs = 1300;        // the silence after each bit's pulses
  unsigned ZeroPulses = 4;
  unsigned OnePulses = 9;
  double LeaderMs = 1000;     // silence before the name
  double TrailerMs = 500;     // silence after the last bit
  unsigned Seed = 1;
};

// The ZX81 codes of a name typed in ASCII, the last with its top bit set;
// characters the ZX81 has no code for become "?".
std::vector<uint8_t> TapeNameCodes(const std::string& name);

// The recording of these bytes as saved, in order.
std::vector<uint8_t> SynthesiseBytes(const std::vector<uint8_t>& bytes, const SynthOptions& options);

// The recording of a program: its name, then its image.
std::vector<uint8_t> SynthesiseRecording(const std::vector<uint8_t>& image, const std::string& name,
                                         const SynthOptions& options);
