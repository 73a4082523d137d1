/*
 * Turns bytes into bursts of pulses, asked for as levels held over time, which a buffered writer
 * rounds to whole samples for the caller's open file.
 */
#include "clean_writer.h"

#include <array>
#include <cmath>

namespace {

constexpr double SampleRate = 22050;
constexpr uint8_t Silence = 128, High = 228, Low = 28;

class SampleOut {
 public:
  explicit SampleOut(std::FILE* f) : File(f) {}
  // Holds `level` until `us` microseconds later.
  void Hold(uint8_t level, double us) {
    Time += us;
    // Rounded from the running total, so errors do not add up: after the leader's 11025 samples,
    // holds of 150 us (3.3075 samples) come out as 3, 4, 3, 3.
    const auto target = static_cast<uint64_t>(std::llround(Time * SampleRate * 1e-6));
    while (Written < target) {
      Buffer[Fill++] = level;
      ++Written;
      if (Fill == Buffer.size()) Flush();
    }
  }
  bool Flush() {
    // A short write is remembered, so the final call reports it too.
    if (Fill > 0 && std::fwrite(Buffer.data(), 1, Fill, File) != Fill) Failed = true;
    Fill = 0;
    return !Failed;
  }

 private:
  std::FILE* File;
  std::array<uint8_t, 8192> Buffer{};
  size_t Fill = 0;
  double Time = 0;
  uint64_t Written = 0;
  bool Failed = false;
};

void WriteByte(SampleOut& out, uint8_t byte) {
  for (int bit = 7; bit >= 0; --bit) {
    const int pulses = (byte >> bit) & 1 ? 9 : 4;
    for (int p = 0; p < pulses; ++p) {
      out.Hold(High, 150);
      out.Hold(Low, 150);
    }
    out.Hold(Silence, 1300);
  }
}

}  // namespace

bool WriteCleanRecording(std::FILE* file, const std::vector<uint8_t>& name, const std::vector<uint8_t>& image) {
  SampleOut out(file);
  out.Hold(Silence, 500000);
  for (uint8_t byte : name) WriteByte(out, byte);
  for (uint8_t byte : image) WriteByte(out, byte);
  out.Hold(Silence, 300000);
  // Sends out the last, partly filled buffer; the file stays open.
  return out.Flush() && std::fflush(file) == 0;
}
