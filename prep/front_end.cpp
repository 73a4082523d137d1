#include "front_end.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace {

constexpr double EnvelopeRateGoal = 11000;
constexpr double HighPassHz = 1000;
constexpr double EnvelopeBandHz = 800;
// The span the mixer's outputs are averaged over before their amplitude is taken.
constexpr double AverageMs = 0.5;
// A channel whose peak is below this share of the strongest's counts for nothing.
constexpr float DeadChannel = 0.1f;
// Where the pauses are deepened, how fast the latest burst's level falls
// away after it: a pause lasts 1.3 ms, and the next burst finds it halved.
constexpr double BurstFallMs = 2;
// The pauses are looked at over this long (every bit has one), in blocks of
// half a millisecond; at or below this share of the latest burst's level
// they are clear, at or above this one full.
constexpr double QuietMs = 4;
constexpr double ClearPauses = 0.04, FullPauses = 0.08;
// How full the pauses are is followed over this long, where the latest
// burst stands this many times above the hiss (the quietest level, rising
// slowly after it falls).
constexpr double FullnessMs = 50;
constexpr float BurstsOverHiss = 8;
constexpr double HissRiseSeconds = 2;

void DesignLowPass(double rate, double cutoff, float& b0, float& b1, float& b2, float& a1, float& a2) {
  const double w = 2 * std::numbers::pi * cutoff / rate;
  const double alpha = std::sin(w) / std::numbers::sqrt2;  // Q = 1/sqrt(2)
  const double cw = std::cos(w);
  const double a0 = 1 + alpha;
  b0 = static_cast<float>((1 - cw) / 2 / a0);
  b1 = static_cast<float>((1 - cw) / a0);
  b2 = b0;
  a1 = static_cast<float>(-2 * cw / a0);
  a2 = static_cast<float>((1 - alpha) / a0);
}

void DesignHighPass(double rate, double cutoff, float& b0, float& b1, float& b2, float& a1, float& a2) {
  const double w = 2 * std::numbers::pi * cutoff / rate;
  const double alpha = std::sin(w) / std::numbers::sqrt2;
  const double cw = std::cos(w);
  const double a0 = 1 + alpha;
  b0 = static_cast<float>((1 + cw) / 2 / a0);
  b1 = static_cast<float>(-(1 + cw) / a0);
  b2 = b0;
  a1 = static_cast<float>(-2 * cw / a0);
  a2 = static_cast<float>((1 - alpha) / a0);
}

}  // namespace

FrontEnd::FrontEnd(double rate, int channels, ChannelChoice choice, double speed, bool invert)
    : Rate(rate),
      Decimation(static_cast<unsigned>(std::max(1.0, std::round(rate / EnvelopeRateGoal)))),
      MixFrequency(NominalPulseHz * speed),
      InputChannels(channels),
      Choice(channels == 1 ? ChannelChoice::Channel(0) : choice),
      Sign(invert ? -1.0f : 1.0f) {
  if (channels < 1 || (choice.How == ChannelChoice::One && (choice.Index < 0 || choice.Index >= channels)))
    throw std::invalid_argument("no such channel");
  Channels.resize(Choice.How == ChannelChoice::Best ? static_cast<size_t>(channels) : 1);
  const double envelopeRate = EnvelopeRate();
  Average = static_cast<unsigned>(std::clamp<long>(std::lround(envelopeRate * AverageMs / 1000), 1, 16));
  for (Channel& c : Channels) {
    DesignHighPass(rate, HighPassHz, c.HighPass.B0, c.HighPass.B1, c.HighPass.B2, c.HighPass.A1, c.HighPass.A2);
    DesignLowPass(rate, EnvelopeBandHz, c.LowI.B0, c.LowI.B1, c.LowI.B2, c.LowI.A1, c.LowI.A2);
    c.LowQ = c.LowI;
  }
  const double step = 2 * std::numbers::pi * MixFrequency / rate;
  StepC = std::cos(step);
  StepS = std::sin(step);
  QualityBlock = static_cast<unsigned>(std::max(4.0, envelopeRate * 0.0008));
  PeakDecay = static_cast<float>(std::exp(-1.0 / (envelopeRate * 0.5)));
  NoiseRise = static_cast<float>(1 - std::exp(-static_cast<double>(QualityBlock) / (envelopeRate * 0.3)));
  BurstFall = static_cast<float>(std::exp(-1000.0 / (envelopeRate * BurstFallMs)));
  QuietBlock = std::max(1u, static_cast<unsigned>(std::lround(envelopeRate * 0.0005)));
  Quiet.assign(static_cast<size_t>(std::lround(QuietMs / 0.5)), 1e30f);
  FullnessFollow = static_cast<float>(1 - std::exp(-1000.0 / (envelopeRate * FullnessMs)));
  HissRise = static_cast<float>(std::exp(1.0 / (envelopeRate * HissRiseSeconds)));
}

// Where the pauses are clear nothing changes; where a codec's noise fills
// them, each sample is scaled by its share of the latest burst's level,
// raised to a power that grows with how full the pauses have been over the
// latest tens of milliseconds (the quietest of every few milliseconds
// against the latest burst, while there are bursts well above the tape's
// hiss): the bursts stay as they were, a pause at half their level drops
// towards a quarter, and a codec's noise at a good rate, far below the
// bursts, leaves them and their edges as they were.
void FrontEnd::DeepenPause(float& level) {
  BurstLevel = std::max(level, BurstLevel * BurstFall);
  QuietNow = std::min(QuietNow, level);
  if (++QuietFill == QuietBlock) {
    Quiet[QuietAt] = QuietNow;
    QuietAt = (QuietAt + 1) % Quiet.size();
    QuietBlocks = *std::min_element(Quiet.begin(), Quiet.end());
    QuietNow = 1e30f;
    QuietFill = 0;
  }
  const float quiet = std::min(QuietNow, QuietBlocks);
  Hiss = Hiss < 0 ? quiet : std::min(quiet, Hiss * HissRise);
  if (BurstLevel <= 0) return;
  if (BurstLevel > BurstsOverHiss * Hiss) Fullness += (quiet / BurstLevel - Fullness) * FullnessFollow;
  const double power = std::clamp((Fullness - ClearPauses) / (FullPauses - ClearPauses), 0.0, 1.0);
  if (power > 0) level *= static_cast<float>(std::pow(level / BurstLevel, power));
}

// Follows a channel's peak envelope and its noise power (the quietest stretch
// of about 25 ms), and weighs it by peak over noise power: the envelope that
// stands highest above its own noise counts most, whatever its gain.
void FrontEnd::UpdateQuality(Channel& c, float level) {
  c.Peak = std::max(level, c.Peak * PeakDecay);
  c.BlockPower += level * level;
  if (++c.BlockFill < QualityBlock) return;
  c.BlockMin = std::min(c.BlockMin, c.BlockPower / static_cast<float>(QualityBlock));
  c.BlockPower = 0;
  c.BlockFill = 0;
  if (++c.BlocksSeen == 32) {
    c.Noise = c.Noise == 0 ? c.BlockMin : c.Noise + (c.BlockMin - c.Noise) * NoiseRise;
    c.BlockMin = 1e30f;
    c.BlocksSeen = 0;
  }
  c.Weight = c.Peak * c.Peak / (c.Noise + c.Peak * c.Peak * 1e-6f + 1e-30f);
}

void FrontEnd::Process(const float* frames, size_t count, std::vector<EnvelopeSample>& out) {
  const auto stride = static_cast<size_t>(InputChannels);
  const size_t used = Channels.size();
  for (size_t i = 0; i < count; ++i) {
    const float* frame = frames + i * stride;
    const auto c = static_cast<float>(PhasorC);
    const auto s = static_cast<float>(PhasorS);
    for (size_t ch = 0; ch < used; ++ch) {
      float x;
      switch (Choice.How) {
        case ChannelChoice::One: x = frame[Choice.Index]; break;
        case ChannelChoice::Mix:
          x = 0;
          for (size_t k = 0; k < stride; ++k) x += frame[k];
          x /= static_cast<float>(stride);
          break;
        default: x = frame[ch]; break;
      }
      SpanPeak = std::max(SpanPeak, std::abs(x));
      Channel& channel = Channels[ch];
      const float y = channel.HighPass.Step(Sign * x);
      channel.AccI = channel.LowI.Step(y * c);
      channel.AccQ = channel.LowQ.Step(y * s);
    }
    const double nc = PhasorC * StepC - PhasorS * StepS;
    PhasorS = PhasorC * StepS + PhasorS * StepC;
    PhasorC = nc;
    if (++Fill < Decimation) continue;
    Fill = 0;
    // Keeps the phasor on the unit circle.
    const double norm = 1.0 / std::sqrt(PhasorC * PhasorC + PhasorS * PhasorS);
    PhasorC *= norm;
    PhasorS *= norm;

    // Each channel's envelope against its own peak, weighed by its peak
    // over its noise (squared), then brought back to the weighed peaks' scale.
    EnvelopeSample sample{0, 0, 0, SpanPeak};
    SpanPeak = 0;
    float weights = 0, peaks = 0;
    float strongest = 0;
    for (const Channel& channel : Channels) strongest = std::max(strongest, channel.Peak);
    for (Channel& channel : Channels) {
      // (Summed afresh each time: a running sum would drift over a long side.)
      channel.RecentI[AverageAt] = channel.AccI;
      channel.RecentQ[AverageAt] = channel.AccQ;
      float si = 0, sq = 0;
      for (unsigned k = 0; k < Average; ++k) {
        si += channel.RecentI[k];
        sq += channel.RecentQ[k];
      }
      const float vi = si / static_cast<float>(Average);
      const float vq = sq / static_cast<float>(Average);
      const float level = std::sqrt(vi * vi + vq * vq);
      if (used == 1) {
        sample.Level = level;
        sample.Re = vi * channel.PrevI + vq * channel.PrevQ;
        sample.Im = vq * channel.PrevI - vi * channel.PrevQ;
      } else {
        UpdateQuality(channel, level);
        // A channel far below the strongest is dead (or its head is): its
        // noise would stand as high above its own floor as the other's pulses.
        const float w = channel.Peak > DeadChannel * strongest && channel.Peak > 0 ? channel.Weight : 0;
        if (w > 0) {
          const float inverse = 1 / channel.Peak;
          sample.Level += w * level * inverse;
          sample.Re += w * (vi * channel.PrevI + vq * channel.PrevQ) * inverse * inverse;
          sample.Im += w * (vq * channel.PrevI - vi * channel.PrevQ) * inverse * inverse;
          weights += w;
          peaks += w * channel.Peak;
        }
      }
      channel.PrevI = vi;
      channel.PrevQ = vq;
    }
    if (++AverageAt == Average) AverageAt = 0;
    if (used > 1) sample.Level = weights > 0 ? sample.Level * peaks / (weights * weights) : 0;
    if (Deepen) DeepenPause(sample.Level);
    out.push_back(sample);
  }
}
