// The two records shared by the whole run: the settings read from the command
// line, and the decoder's state, one of each per process.
#pragma once

#include <cstdint>

struct RunSettings {
  bool Quiet = false;             // "-q": no tones and no tone waits
  bool Batch = false;             // "-b": no intro screen and no key waits
  int16_t PulseThreshold = 5;     // "-p" makes it 4; more pulses than this make a 1
  uint16_t ToneDelayMs = 40;      // "-s" makes it 1; the wait after each bit's tone
};

struct DecoderState {
  uint8_t Level = 0;              // the last sample sliced: 1 high, 0 low
  uint8_t BitValues[9] = {};      // positions 1..8 (index 0 unused); 8 is a byte's first bit
  uint16_t ByteValue = 0;         // the byte just assembled, 0..255
  uint16_t PreviousByte = 0;      // the byte assembled before it
  uint16_t BytesWritten = 0;      // bytes written to the image; wraps past 65535
  uint16_t ExpectedSize = 0;      // image size promised by E_LINE
};

extern RunSettings Settings;      // written once by RunProgram, read-only afterwards
extern DecoderState Decoder;      // written by the tape decoder, read by the run endings
