/*
 * Turns programs into two kinds of recording, samples of sine bursts and the bytes of a tape
 * image. Both start from SavedBytes and send each byte highest bit first, with 4 pulses for a 0
 * and 9 for a 1. The sine path lays out all pulses in seconds before it makes samples, while the
 * image path describes the two symbols once and leaves the timing to the player.
 */
#include "other_renderers.h"

#include <cmath>
#include <numbers>
#include <stdexcept>

#include "tape_synth.h"

namespace tape_impair {

namespace {

std::vector<uint8_t> SavedBytes(const Program& program) {
  std::vector<uint8_t> bytes = TapeNameCodes(program.Name);
  bytes.insert(bytes.end(), program.Image.begin(), program.Image.end());
  return bytes;
}

// Low byte first, as TZX stores its numbers. Bits above the sixteenth are lost, so Dword splits
// its value into two halves.
void Word(std::vector<uint8_t>& out, uint32_t value) {
  out.push_back(static_cast<uint8_t>(value & 0xFF));
  out.push_back(static_cast<uint8_t>(value >> 8));
}

void Dword(std::vector<uint8_t>& out, uint32_t value) {
  Word(out, value & 0xFFFF);
  Word(out, value >> 16);
}

}  // namespace

Side RenderSineBursts(const std::vector<Program>& programs, unsigned rate, double tail) {
  if (rate < 8000 || rate > 384000) throw std::invalid_argument("sample rate out of range");
  if (!(tail >= 0 && tail < 60)) throw std::invalid_argument("the tail is 0 to 60 s");
  constexpr double Period = 300e-6, Rest = 1300e-6, Amplitude = 0.8;
  // Pulses as (start, cycles), in seconds, then the samples.
  struct Run {
    double Start;
    unsigned Cycles;
  };
  std::vector<Run> runs;
  Side side;
  side.SampleRate = rate;
  side.Channels = 1;
  double t = 0;
  double end = 0;
  for (size_t k = 0; k < programs.size(); ++k) {
    // For later programs t stands at the end of the last pulse, so the gap is one second without
    // an added rest.
    t += k == 0 ? 0.2 : 1.0;
    ProgramSpan span;
    span.Start = static_cast<size_t>(std::floor((k == 0 ? 0 : end) * rate));
    span.DataStart = static_cast<size_t>(std::floor(t * rate));
    for (uint8_t byte : SavedBytes(programs[k])) {
      for (int bit = 7; bit >= 0; --bit) {
        // A 1 takes 9 x 0.3 = 2.7 ms and a 0 takes 1.2 ms; with the 1.3 ms rest that makes 4.0 and
        // 2.5 ms.
        const unsigned cycles = (byte >> bit) & 1 ? 9 : 4;
        runs.push_back({t, cycles});
        end = t + cycles * Period;
        t = end + Rest;
      }
    }
    span.DataEnd = span.End = static_cast<size_t>(std::ceil(end * rate));
    side.Spans.push_back(span);
    t = end;
  }
  side.Samples.assign(static_cast<size_t>(std::ceil((end + tail) * rate)), 0.0f);
  for (const Run& run : runs) {
    // Rounding up starts at the first sample inside the pulse run, so the sine's phase is never
    // negative. Whole periods let each run begin and end near zero, without a step.
    const auto first = static_cast<size_t>(std::ceil(run.Start * rate));
    const double stop = run.Start + run.Cycles * Period;
    for (size_t i = first; i < side.Samples.size() && static_cast<double>(i) / rate < stop; ++i) {
      const double into = static_cast<double>(i) / rate - run.Start;
      side.Samples[i] = static_cast<float>(Amplitude * std::sin(2 * std::numbers::pi * into / Period));
    }
  }
  return side;
}

std::vector<uint8_t> TzxImage(const std::vector<Program>& programs) {
  // T-states at 3.5 MHz: a pulse 530 high and 520 low, the last low part
  // of a bit stretched over the rest that follows it.
  constexpr uint16_t High = 530, Low = 520, LastLow = 4689;
  constexpr uint16_t LeaderMs = 3000, AfterMs = 1000;
  std::vector<uint8_t> out = {'Z', 'X', 'T', 'a', 'p', 'e', '!', 0x1A, 1, 20};
  auto lowLevel = [&out] {
    out.push_back(0x2B);
    Dword(out, 1);
    out.push_back(0);
  };
  auto pause = [&out](uint16_t ms) {
    out.push_back(0x20);
    Word(out, ms);
  };
  for (const Program& program : programs) {
    const std::vector<uint8_t> bytes = SavedBytes(program);
    lowLevel();
    pause(LeaderMs);
    std::vector<uint8_t> block;
    Word(block, 0);                                       // no pause of its own
    Dword(block, 0);                                      // no pilot or sync
    block.push_back(0);
    block.push_back(0);
    Dword(block, static_cast<uint32_t>(bytes.size() * 8));  // a symbol per bit
    block.push_back(18);                                  // pulses of the longest symbol
    block.push_back(2);                                   // two symbols
    for (unsigned pulses : {4u, 9u}) {
      block.push_back(0);  // each starts with an edge
      for (unsigned p = 0; p < 9; ++p) {
        Word(block, p < pulses ? High : 0);
        // Unused places are filled with zero lengths, as both symbols must have 18 entries. Each
        // symbol has an even number of real pulses, 8 or 18, so it ends low and the next one's
        // first edge rises again.
        Word(block, p < pulses ? (p + 1 == pulses ? LastLow : Low) : 0);
      }
    }
    block.insert(block.end(), bytes.begin(), bytes.end());  // one bit a symbol, first bit first
    out.push_back(0x19);
    Dword(out, static_cast<uint32_t>(block.size()));
    out.insert(out.end(), block.begin(), block.end());
  }
  lowLevel();
  pause(AfterMs);
  return out;
}

}  // namespace tape_impair
