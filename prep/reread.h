// A second reading of one program, for a stretch the streaming reading left
// unsound: the frames between its start and its end, kept as each channel's
// baseband at about 11 kHz (mixed down at the pulses' frequency and
// low-passed, the phase kept), read again as a whole.
//
// Inside a burst the pulses keep their phase: a 1's pulses 5 to 9 go on in
// the phase of its first four. Each bit is scored coherently, the burst's
// mixer outputs summed as they stand before the amplitude is taken, so hiss
// in the quadrature and in the pauses does not add up, where an envelope
// would add it in at every sample. The chain of bits (each a 0 or a 1 with
// its length, the speed a slowly moving quantity) is found by dynamic
// programming over the whole span, then read again with the pulses'
// frequency and lengths taken from the speed the first chain measured.
//
// What a span costs is what is kept for each of its baseband samples: each
// channel's, in floats (8 bytes a channel), until they are combined in place
// of one of them; then, for each chain, a byte telling how the sample was
// reached. Everything else (the local level, the running sums, the scores)
// is worked out as the chain moves on and kept for a bit or two.
#pragma once

#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "biquad.h"

#include "tape_decoder.h"

struct RereadHints {
  double Speed = 1;        // the first reading's speed
  unsigned ExpectedSize = 0;  // the first reading's E_LINE - 16393, 0 when not known
  double Lead = 0.02;      // the span begins this long before the first reading's first burst (seconds)
  bool Anywhere = false;   // no first reading: the program may begin anywhere in the span
  size_t Frames = 0;       // the span's length in frames, where it is known (its baseband is kept in one piece)
};

class Rereader {
 public:
  Rereader(double rate, int channels, const RereadHints& hints);
  // Takes `count` interleaved frames of the span.
  void Push(const float* frames, size_t count);
  // Reads the span, a few ways (the pulses' level taken a few ways), the
  // likeliest first: each a program (Complete when all the bytes its E_LINE
  // asks for were read; Start and End in seconds from the span's first
  // frame), or one with `Unread` saying why not. The channels' baseband is
  // taken up by it: a reader reads once.
  std::vector<FoundProgram> Read();

 private:
  struct Channel {
    std::array<Biquad<double>, 2> LowI, LowQ;
    std::vector<std::complex<float>> Base;
  };

  FoundProgram ReadAt(const std::vector<std::complex<float>>& z, double share, double fs, int64_t startFrom, int64_t startTo) const;

  double Rate;
  int ChannelCount;
  RereadHints Hints;
  unsigned Decimation;
  unsigned Phase = 0;
  double MixHz;
  std::complex<double> Phasor{1, 0}, Turn;
  size_t Pushed = 0;
  std::vector<Channel> Channels;
};
