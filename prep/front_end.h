// The first stage: frames of the recording in, an envelope of the pulses out.
// Each channel loses its DC and baseline drift and hum (a high-pass), is mixed
// down at the nominal pulse frequency and low-passed, which keeps a band of
// about +/-800 Hz around the pulses' 3.3 kHz and rejects their harmonics (a
// clipped signal's included), and only then is decimated to about 11 kHz.
// There the mixer's outputs are averaged over half a millisecond before
// their amplitude is taken: the pulses add up in phase over it and hiss does
// not, and a 4-pulse burst (1.2 ms) outlasts it. The channels (two, or any
// number) are weighed by their signal against their noise and their
// envelopes averaged, which neither an azimuth delay between the heads nor
// opposite polarities can cancel.
// A recording that went through a lossy codec at a low rate has the codec's
// noise in the pause after each burst, up to half the burst's level, and the
// burst's tail smeared into it: where the pauses are that full, the envelope
// is taken down in proportion to how far it lies below the latest burst,
// which leaves the bursts as they were and the pauses clearer.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "biquad.h"

// Where the signal is taken from: every channel weighed by its quality, one
// channel (counted from 0), or the plain average of them all.
struct ChannelChoice {
  enum Way { Best, One, Mix } How = Best;
  int Index = 0;
  static ChannelChoice Channel(int index) { return {One, index}; }
};

struct EnvelopeSample {
  float Level;   // the pulses' amplitude (a full-scale pulse wave gives about 0.5)
  float Re, Im;  // the phase turn since the previous sample (weighted): the pulses' frequency
  float Peak = 0;  // the largest sample (full scale 1) of the channels used, since the previous envelope sample
};

// Nominal pulse frequency: 150 us high and 150 us low.
constexpr double NominalPulseHz = 1e6 / 300.0;

class FrontEnd {
 public:
  // Throws std::invalid_argument when the choice names a channel beyond `channels`.
  FrontEnd(double rate, int channels, ChannelChoice choice, double speed, bool invert);
  double EnvelopeRate() const { return Rate / static_cast<double>(Decimation); }
  // The frequency the mixer is tuned to.
  double MixHz() const { return MixFrequency; }
  // Takes `count` interleaved frames and appends their envelope samples.
  void Process(const float* frames, size_t count, std::vector<EnvelopeSample>& out);
  // From here on the pauses are taken down where a lossy codec's noise fills them.
  void DeepenPauses() { Deepen = true; }

 private:
  struct Channel {
    Biquad<float> HighPass;
    Biquad<float> LowI, LowQ;
    float AccI = 0, AccQ = 0;  // the low-passed mixer outputs
    float PrevI = 0, PrevQ = 0;
    // Quality: peak envelope and noise power, slowly followed.
    float Peak = 0;
    float Noise = 0;
    float BlockPower = 0;
    float BlockMin = 1e30f;
    unsigned BlockFill = 0;
    unsigned BlocksSeen = 0;
    float Weight = 1;
    // The latest mixer outputs, for their running average.
    std::array<float, 16> RecentI{}, RecentQ{};
  };
  void UpdateQuality(Channel& channel, float level);
  void DeepenPause(float& level);

  double Rate;
  unsigned Decimation;
  unsigned Average;  // envelope samples in the mixer outputs' running average
  unsigned AverageAt = 0;
  double MixFrequency;
  int InputChannels;
  ChannelChoice Choice;
  float Sign;
  std::vector<Channel> Channels;  // one, or every input channel when choosing the best
  double PhasorC = 1, PhasorS = 0, StepC = 1, StepS = 0;
  unsigned Fill = 0;
  float SpanPeak = 0;
  bool Deepen = false;
  float BurstLevel = 0;  // the latest burst's level, falling away through the pause after it
  float BurstFall;
  std::vector<float> Quiet;  // the quietest level of each of the latest blocks
  float QuietBlocks = 1e30f;  // the quietest of them
  size_t QuietAt = 0;
  float QuietNow = 1e30f;
  unsigned QuietFill = 0, QuietBlock = 1;
  float Hiss = -1, HissRise = 1;
  float Fullness = 0, FullnessFollow = 0;  // how full the pauses have been lately, a share of the bursts' level
  unsigned QualityBlock;
  float PeakDecay;
  float NoiseRise;
};
