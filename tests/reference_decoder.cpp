#include "reference_decoder.h"

#include <cstddef>

namespace {

struct TapeEnded {};

class Tape {
 public:
  explicit Tape(const std::vector<uint8_t>& samples) : Samples(samples) {}

  // The next sample's level; the recording's last sample is read, then the run ends.
  int Read() {
    Level = Samples[Position++] >= 160 ? 1 : 0;
    if (Position == Samples.size()) throw TapeEnded{};
    return Level;
  }

  // The pulses of one bit: wait for a high sample, then count pulses until
  // a pulse is followed by 16 samples of which the first 15 are low.
  int Bit(int16_t threshold) {
    int16_t pulses = 0;
    Level = 0;
    for (;;) {
      while (Level == 0) Read();
      ++pulses;
      while (Level == 1) Read();
      int lowRun = 0;
      do {
        Read();
        ++lowRun;
      } while (lowRun != 16 && Level != 1);
      if (lowRun == 16) return pulses > threshold ? 1 : 0;
    }
  }

  // Eight bits, the first the most significant; also the first bit.
  unsigned Byte(int16_t threshold, int& firstBit) {
    unsigned value = 0;
    for (int i = 0; i < 8; ++i) {
      const int bit = Bit(threshold);
      if (i == 0) firstBit = bit;
      value = value * 2 + static_cast<unsigned>(bit);
    }
    return value;
  }

 private:
  const std::vector<uint8_t>& Samples;
  size_t Position = 0;
  int Level = 0;
};

}  // namespace

ReferenceRun ReferenceDecode(const std::vector<uint8_t>& recording, int16_t pulseThreshold) {
  ReferenceRun run;
  if (recording.empty()) {
    run.Status = 100;
    return run;
  }
  Tape tape(recording);
  try {
    while (tape.Read() == 0) {
    }
    int last = 0;
    do tape.Byte(pulseThreshold, last);  // the name, up to the character with its top bit set
    while (last != 1);
    uint16_t expected = 16384;
    uint16_t written = 0;
    unsigned previous = 0;
    unsigned value = 0;
    do {
      previous = value;
      int first = 0;
      value = tape.Byte(pulseThreshold, first);
      run.Image.push_back(static_cast<uint8_t>(value));
      ++written;
      // E_LINE, the word in bytes 12 and 13, is where the saved program ends.
      if (written == 13) expected = static_cast<uint16_t>(value * 256 + previous - 16393);
    } while (written != expected);
    run.Status = 0;
  } catch (const TapeEnded&) {
    run.Status = 2;
  }
  return run;
}
