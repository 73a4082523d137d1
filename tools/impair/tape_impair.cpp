#include "tape_impair.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <stdexcept>

#include "random.h"
#include "tape_synth.h"

namespace tape_impair {

namespace {

constexpr double Pi = std::numbers::pi;
constexpr double PulseHigh = 150e-6;   // seconds of tape
constexpr double PulsePeriod = 300e-6;
constexpr double BitRest = 1300e-6;
constexpr double RecordHighPassHz = 20;  // the recording deck's input: a tape holds no DC
constexpr double CardHighPassHz = 8;     // every sound card's line input is AC coupled
constexpr double CardFloor = 3e-5;     // its own noise, about -90 dB of full scale

// A run of equal pulses on the tape: `Count` pulses, each `High` seconds
// up, one every `Period` seconds from `Start`.
struct Burst {
  double Start;
  float High;
  float Period;
  uint32_t Count;
  double End() const { return Start + (Count - 1) * static_cast<double>(Period) + High; }
};

// The time the ZX81's output has been high up to a tape time, for times
// that only grow.
class HighTime {
 public:
  explicit HighTime(const std::vector<Burst>& bursts) : Bursts(&bursts) {}
  double At(double t) {
    const std::vector<Burst>& bursts = *Bursts;
    while (Next < bursts.size() && t >= bursts[Next].End()) {
      Before += bursts[Next].Count * static_cast<double>(bursts[Next].High);
      ++Next;
    }
    if (Next == bursts.size() || t <= bursts[Next].Start) return Before;
    const Burst& burst = bursts[Next];
    const double into = t - burst.Start;
    const double whole = std::floor(into / burst.Period);
    const double within = into - whole * burst.Period;
    return Before + whole * burst.High + std::min(within, static_cast<double>(burst.High));
  }

 private:
  const std::vector<Burst>* Bursts;
  size_t Next = 0;
  double Before = 0;
};

// Biquad sections (the usual bilinear designs), in direct form I.
struct Biquad {
  double B0 = 1, B1 = 0, B2 = 0, A1 = 0, A2 = 0;
  double X1 = 0, X2 = 0, Y1 = 0, Y2 = 0;

  static Biquad Make(double rate, double hz, double q, int kind) {  // kind: 0 low-pass, 1 high-pass, 2 band-pass
    const double w = 2 * Pi * hz / rate;
    const double c = std::cos(w);
    const double alpha = std::sin(w) / (2 * q);
    const double a0 = 1 + alpha;
    Biquad f;
    if (kind == 0) {
      f.B0 = (1 - c) / 2 / a0;
      f.B1 = (1 - c) / a0;
      f.B2 = f.B0;
    } else if (kind == 1) {
      f.B0 = (1 + c) / 2 / a0;
      f.B1 = -(1 + c) / a0;
      f.B2 = f.B0;
    } else {
      f.B0 = alpha / a0;
      f.B1 = 0;
      f.B2 = -alpha / a0;
    }
    f.A1 = -2 * c / a0;
    f.A2 = (1 - alpha) / a0;
    return f;
  }
  double Step(double x) {
    const double y = B0 * x + B1 * X1 + B2 * X2 - A1 * Y1 - A2 * Y2;
    X2 = X1;
    X1 = x;
    Y2 = Y1;
    Y1 = y;
    return y;
  }
};

struct FirstOrderHighPass {
  double A = 1, X1 = 0, Y1 = 0;
  FirstOrderHighPass(double rate, double hz) {
    const double rc = 1 / (2 * Pi * hz);
    A = rc / (rc + 1 / rate);
  }
  double Step(double x) {
    Y1 = A * (Y1 + x - X1);
    X1 = x;
    return Y1;
  }
};

// The deck and the sound card's filters on one channel.
struct Chain {
  bool HasLow = false, HasEdge = false, HasHigh = false;
  Biquad Edge, Low, High;
  FirstOrderHighPass Card;
  Chain(const Faults& f, double rate) : Card(rate, CardHighPassHz) {
    if (f.LowPassHz > 0) {
      HasLow = true;
      Low = Biquad::Make(rate, std::min(f.LowPassHz, 0.45 * rate), f.LowPassQ, 0);
      // Two sections make the edge of the band steep; the damped one keeps
      // the peak where LowPassQ puts it.
      if (f.LowPassSections >= 2) {
        HasEdge = true;
        Edge = Biquad::Make(rate, std::min(f.LowPassHz, 0.45 * rate), 0.54, 0);
      }
    }
    if (f.HighPassHz > 0) {
      HasHigh = true;
      High = Biquad::Make(rate, f.HighPassHz, f.HighPassQ, 1);
    }
  }
  double Step(double x) {
    if (HasEdge) x = Edge.Step(x);
    if (HasLow) x = Low.Step(x);
    if (HasHigh) x = High.Step(x);
    return Card.Step(x);
  }
};

// The sine and cosine of w t + phase, set exactly at a time and then
// stepped one sample at a time by rotation.
struct Phasor {
  double W = 0, Phase = 0, Cos = 1, Sin = 0, StepCos = 1, StepSin = 0;
  Phasor() = default;
  Phasor(double w, double phase, double rate) : W(w), Phase(phase), StepCos(std::cos(w / rate)), StepSin(std::sin(w / rate)) {}
  void Set(double t) {
    Cos = std::cos(W * t + Phase);
    Sin = std::sin(W * t + Phase);
  }
  void Step() {
    const double c = Cos * StepCos - Sin * StepSin;
    Sin = Sin * StepCos + Cos * StepSin;
    Cos = c;
  }
};

// Speed: tape time as a function of recording time, with wow and flutter.
struct Warp {
  double Speed = 1, Wow = 0, WowW = 0, WowPhase = 0, Flutter = 0, FlutterW = 0, FlutterPhase = 0;
  double Tape(double t) const {
    double tape = t;
    if (Wow != 0) tape -= Wow / WowW * (std::cos(WowW * t + WowPhase) - std::cos(WowPhase));
    if (Flutter != 0) tape -= Flutter / FlutterW * (std::cos(FlutterW * t + FlutterPhase) - std::cos(FlutterPhase));
    return Speed * tape;
  }
  double Rate(double t) const {
    return Speed * (1 + Wow * std::sin(WowW * t + WowPhase) + Flutter * std::sin(FlutterW * t + FlutterPhase));
  }
  double Recording(double tape) const {
    double t = tape / Speed;
    for (int i = 0; i < 30; ++i) {
      const double step = (Tape(t) - tape) / Rate(t);
      t -= step;
      if (std::abs(step) < 1e-12) break;
    }
    return t;
  }
};

// A kind of dropout: how long (seconds, drawn evenly on a log scale), how
// its edges fade (at most Edge, at most the length over EdgeShare), how deep
// (dB).
struct DropoutKind {
  double Shortest, Longest, Edge, EdgeShare, Deepest, Shallowest;
};
constexpr DropoutKind ShallowDropout{0.002, 0.03, 0.001, 3, -12, -4};
constexpr DropoutKind DeepDropout{0.0015, 0.015, 0.0005, 4, -45, -25};
constexpr DropoutKind MediumDropout{0.008, 0.03, 0.002, 3, -20, -8};

// What the tape holds of a magnetisation: past about 1 it saturates.
double Saturate(double x, double drive) { return drive > 0 ? std::tanh(drive * x) / drive : x; }

struct Clunk {
  double At;          // recording seconds
  double Step, StepDecay, Thump, ThumpHz, ThumpDecay, Rattle;
  double Value(double t, Random& random) const {
    const double d = t - At;
    if (d < 0) return 0;
    double v = Step * std::exp(-d / StepDecay) + Thump * std::exp(-d / ThumpDecay) * std::sin(2 * Pi * ThumpHz * d);
    if (d < 0.006) v += Rattle * (2 * random.Unit() - 1) * (1 - d / 0.006);
    return v;
  }
  double Until() const { return At + 8 * std::max(StepDecay, ThumpDecay); }
};

// A dip of the level: a dropout or a fade, in recording seconds.
struct Dip {
  double Start, Length, Edge, Depth;  // Depth in dB, negative
  double End() const { return Start + Length; }
  double Gain(double t) const {
    if (t <= Start || t >= End()) return 1;
    double w = 1;
    if (Edge > 0) {
      const double in = std::min(t - Start, End() - t);
      if (in < Edge) w = 0.5 - 0.5 * std::cos(Pi * in / Edge);
    }
    return std::pow(10.0, Depth * w / 20);
  }
};

struct StretchSound {
  Stretch Kind;
  double Start, End;  // recording seconds
  double Amplitude;
  double Hz;          // the tone's frequency, the voice's pitch, the music's base
  std::vector<double> Times;  // clicks: when; speech and music: where each syllable or note begins
  std::vector<double> Shapes;  // per syllable/note: formants or pitch
};

// Sounds that are no program, generated a sample at a time.
class StretchVoice {
 public:
  StretchVoice(const StretchSound& sound, double rate, uint64_t seed) : Sound(sound), Rate(rate), Noise(seed) {}

  double Value(double t) {
    const double d = t - Sound.Start;
    const double length = Sound.End - Sound.Start;
    const double edge = std::min(0.02, length / 4);
    double fade = 1;
    if (d < edge) fade = d / edge;
    if (length - d < edge) fade = std::max(0.0, (length - d) / edge);
    switch (Sound.Kind) {
      case Stretch::None:
        return 0;
      case Stretch::Noise:
        return fade * Sound.Amplitude * Noise.Gaussian();
      case Stretch::Tone:
        Phase += Sound.Hz / Rate;
        return fade * Sound.Amplitude * std::sin(2 * Pi * Phase);
      case Stretch::Click: {
        for (double at : Sound.Times) {
          if (t >= at && t < at + 0.0003) return Sound.Amplitude;
          if (t >= at + 0.0003 && t < at + 0.0006) return -0.5 * Sound.Amplitude;
        }
        return 0;
      }
      case Stretch::Speech:
        return fade * Speech(t);
      case Stretch::Music:
        return fade * Music(t);
    }
    return 0;
  }

 private:
  // Syllables: voiced ones a pulse train through three formants, the rest hiss
  // through a band-pass; each rises and falls.
  double Speech(double t) {
    const size_t syllable = Current(t);
    if (syllable == Sound.Times.size()) return 0;
    const double* shape = &Sound.Shapes[syllable * 5];
    const double start = Sound.Times[syllable];
    const double length = shape[4];
    const double d = t - start;
    if (d >= length) return 0;
    if (syllable != Formed) {
      Formed = syllable;
      if (shape[0] > 0) {
        for (int i = 0; i < 3; ++i) Formants[static_cast<size_t>(i)] = Biquad::Make(Rate, shape[i], 6 + 2 * i, 2);
      } else {
        Formants[0] = Biquad::Make(Rate, std::min(shape[1], 0.4 * Rate), 1.5, 2);
      }
    }
    const double envelope = std::sin(Pi * d / length);
    if (shape[0] > 0) {
      const double pitch = Sound.Hz * shape[3] * (1 + 0.15 * d / length);
      Phase += pitch / Rate;
      const double source = Phase - std::floor(Phase) < 0.12 ? 1.0 : -0.12 / 0.88;
      const double voiced = Formants[0].Step(source) + 0.5 * Formants[1].Step(source) + 0.25 * Formants[2].Step(source);
      return 2.5 * Sound.Amplitude * envelope * voiced;
    }
    return Sound.Amplitude * 0.6 * envelope * Formants[0].Step(Noise.Gaussian());
  }

  // Notes of a pentatonic scale, each with five harmonics and a decay.
  double Music(double t) {
    const size_t note = Current(t);
    if (note == Sound.Times.size()) return 0;
    const double d = t - Sound.Times[note];
    const double* shape = &Sound.Shapes[note * 3];
    const double attack = std::min(1.0, d / 0.01);
    const double envelope = attack * std::exp(-d / shape[1]);
    double v = 0;
    for (int voice = 0; voice < 2; ++voice) {
      const double hz = shape[voice == 0 ? 0 : 2];
      if (hz <= 0) continue;
      const double phase = hz * d;
      for (int h = 1; h <= 5; ++h) v += std::sin(2 * Pi * h * phase) / h;
    }
    return Sound.Amplitude * 0.8 * envelope * v;
  }

  size_t Current(double t) {
    while (Index + 1 < Sound.Times.size() && t >= Sound.Times[Index + 1]) ++Index;
    if (Sound.Times.empty() || t < Sound.Times[Index]) return Sound.Times.size();
    return Index;
  }

  const StretchSound& Sound;
  double Rate;
  Random Noise;
  double Phase = 0;
  size_t Index = 0;
  size_t Formed = SIZE_MAX;
  std::array<Biquad, 3> Formants{};
};

StretchSound MakeStretch(Stretch kind, double start, double length, Random& random) {
  StretchSound s{kind, start, start + length, 0, 0, {}, {}};
  switch (kind) {
    case Stretch::None:
      break;
    case Stretch::Noise:
      s.Amplitude = random.Uniform(0.1, 0.5);
      break;
    case Stretch::Tone:
      s.Amplitude = random.Uniform(0.2, 1.0);
      s.Hz = random.LogUniform(400, 5000);
      break;
    case Stretch::Click: {
      s.Amplitude = random.Uniform(1, 4) * random.Sign();
      const unsigned clicks = random.Between(1, 3);
      for (unsigned i = 0; i < clicks; ++i) s.Times.push_back(random.Uniform(start, start + length - 0.001));
      std::sort(s.Times.begin(), s.Times.end());
      break;
    }
    case Stretch::Speech: {
      s.Amplitude = random.Uniform(0.3, 1.0);
      s.Hz = random.Uniform(90, 220);
      for (double t = start + random.Uniform(0, 0.1); t < start + length - 0.1;) {
        const double syllable = std::min(random.Uniform(0.12, 0.35), start + length - t);
        s.Times.push_back(t);
        if (random.Chance(0.8)) {
          s.Shapes.insert(s.Shapes.end(), {random.Uniform(300, 800), random.Uniform(900, 2300),
                                           random.Uniform(2300, 3200), random.Uniform(0.85, 1.15), syllable});
        } else {
          s.Shapes.insert(s.Shapes.end(), {0, random.Uniform(2500, 6000), 0, 0, syllable});
        }
        t += syllable + random.Uniform(0.03, 0.25);
      }
      break;
    }
    case Stretch::Music: {
      s.Amplitude = random.Uniform(0.3, 1.0);
      constexpr int Scale[] = {0, 2, 4, 7, 9, 12, 14, 16, 19, 21, 24};
      const double base = random.Uniform(180, 300);
      for (double t = start; t < start + length - 0.05; t += random.Uniform(0.15, 0.5)) {
        s.Times.push_back(t);
        const double root = base * std::pow(2.0, Scale[random.Between(0, 10)] / 12.0);
        const double second = random.Chance(0.3) ? root * std::pow(2.0, 4 / 12.0) : 0;
        s.Shapes.insert(s.Shapes.end(), {root, random.Uniform(0.15, 0.6), second});
      }
      break;
    }
  }
  return s;
}

}  // namespace

struct SideRenderer::State {
  unsigned Rate = 0;
  unsigned ChannelCount = 1;
  Faults F;
  Warp TapeWarp;
  std::vector<Burst> Bursts;
  std::vector<Burst> Echoes;      // print-through: faint copies of the bursts, earlier on the tape
  double EchoGain = 0;
  std::vector<ProgramSpan> Spans;
  std::vector<Clunk> Clunks;
  std::vector<Dip> Dips;          // sorted by start
  std::vector<StretchSound> Sounds;
  size_t TapeFrames = 0;   // the side as the tape plays it
  size_t TotalFrames = 0;  // as the capture holds it, with its glitches
  size_t Done = 0;         // frames of the tape rendered

  // The capture's glitches: at a frame of the tape, the frames before it
  // played again, or the frames from it left out.
  struct Glitch {
    size_t At, Length;
    bool Repeat;
  };
  std::vector<Glitch> Glitches;  // in order, apart
  size_t NextGlitch = 0;
  std::vector<float> Recent;     // the last frames rendered, enough for the longest repeat
  size_t RecentLimit = 0;
  size_t RepeatLength = 0, RepeatLeft = 0;
  // Where a frame of the tape lies in the capture.
  size_t Captured(size_t frame) const {
    size_t at = frame;
    for (const Glitch& g : Glitches) {
      if (g.At > frame) break;
      if (g.Repeat) at += g.Length;
      else at -= std::min(g.Length, frame - g.At);
    }
    return at;
  }

  // Levels worked out by Calibrate.
  double OutputGain = 1;
  double HissSigma = 0;
  double HumAmplitude = 0;
  double HumPhase[3] = {};
  double DriftPeriod[2] = {}, DriftPhase[2] = {};
  Phasor WowOscillator, FlutterOscillator;
  double WowCosAtZero = 1, FlutterCosAtZero = 1;
  std::array<Phasor, 3> HumOscillators;
  Phasor RightTone;
  double RightToneAmplitude = 0;
  double DriftGain(double t) const {
    const double wander = 0.65 * std::sin(2 * Pi * t / DriftPeriod[0] + DriftPhase[0]) +
                          0.35 * std::sin(2 * Pi * t / DriftPeriod[1] + DriftPhase[1]);
    return std::pow(10.0, F.DriftDb * wander / 20);
  }

  struct ChannelState {
    HighTime Pulses;
    HighTime Echoes;
    Chain Filters;
    Random Hiss;
    double Delay = 0;
    double Gain = 1;
    double LastTape = 0;
    double LastHigh = 0;
    double LastEcho = 0;
    FirstOrderHighPass Record;
    ChannelState(const std::vector<Burst>& bursts, const std::vector<Burst>& echoes, const Faults& f, double rate,
                 uint64_t seed)
        : Pulses(bursts), Echoes(echoes), Filters(f, rate), Hiss(seed), Record(rate, RecordHighPassHz) {}
  };
  std::vector<ChannelState> Channels;
  Random Floor{1};
  Random ClunkNoise{2};
  std::vector<StretchVoice> Voices;
  size_t NextDip = 0;
  std::vector<const Dip*> ActiveDips;
  size_t NextClunk = 0;
  size_t NextVoice = 0;

  size_t Frame(double recordingSeconds) const {
    return static_cast<size_t>(std::max(0.0, std::floor(recordingSeconds * Rate)));
  }
};

namespace {

// The bits of these bytes as bursts from tape time `t`, most significant
// bit first; returns the time after the last bit's rest.
double LayBytes(const std::vector<uint8_t>& bytes, double t, std::vector<Burst>& bursts) {
  for (uint8_t byte : bytes) {
    for (int bit = 7; bit >= 0; --bit) {
      const uint32_t pulses = (byte >> bit) & 1 ? 9 : 4;
      bursts.push_back({t, static_cast<float>(PulseHigh), static_cast<float>(PulsePeriod), pulses});
      t += pulses * PulsePeriod + BitRest;
    }
  }
  return t;
}

// The display's frame pulses, `hz` a second for about `seconds`.
double LayBuzz(double t, double seconds, double hz, double width, std::vector<Burst>& bursts) {
  const auto count = static_cast<uint32_t>(std::max(1.0, std::floor(seconds * hz)));
  bursts.push_back({t, static_cast<float>(width), static_cast<float>(1 / hz), count});
  return t + count / hz;
}

// What the filters make of the pulses and of hiss: a stretch of random bits
// through a fresh copy of them gives the clean signal's peak and its RMS
// inside bursts, white noise of unit RMS through another what is left of it.
struct Calibration {
  double Peak = 0, BurstRms = 0, NoiseRms = 0;
};

Calibration Calibrate(const Faults& f, double rate, uint64_t seed) {
  std::vector<Burst> bits;
  Random pattern(SubSeed(seed, 2));
  double at = 0.05;
  for (int i = 0; i < 120; ++i) {
    const uint32_t pulses = pattern.Chance(0.5) ? 9 : 4;
    bits.push_back({at, static_cast<float>(PulseHigh), static_cast<float>(PulsePeriod), pulses});
    at += pulses * PulsePeriod + BitRest;
  }
  HighTime high(bits);
  FirstOrderHighPass record(rate, RecordHighPassHz);
  Chain chain(f, rate);
  Chain noiseChain(f, rate);
  Random noise(SubSeed(seed, 3));
  const auto frames = static_cast<size_t>(at * rate);
  double signalSquares = 0, noiseSquares = 0, inBurst = 0, noiseCount = 0;
  Calibration result;
  size_t burst = 0;
  double last = high.At(-0.5 / rate);
  for (size_t i = 0; i < frames; ++i) {
    const double time = static_cast<double>(i) / rate;
    const double now = high.At(time + 0.5 / rate);
    const double y = chain.Step(Saturate(record.Step((now - last) * rate), f.Saturation));
    last = now;
    const double n = noiseChain.Step(noise.Gaussian());
    if (time < 0.15) continue;  // the filters settle first
    result.Peak = std::max(result.Peak, std::abs(y));
    noiseSquares += n * n;
    ++noiseCount;
    while (burst < bits.size() && time >= bits[burst].End()) ++burst;
    if (burst < bits.size() && time >= bits[burst].Start) {
      signalSquares += y * y;
      ++inBurst;
    }
  }
  result.BurstRms = std::sqrt(signalSquares / std::max(1.0, inBurst));
  result.NoiseRms = std::sqrt(noiseSquares / std::max(1.0, noiseCount));
  return result;
}

}  // namespace

SideRenderer::SideRenderer(const SidePlan& plan) : Impl(std::make_unique<State>()) {
  State& s = *Impl;
  const Faults& f = plan.Impairments;
  if (plan.SampleRate < 8000 || plan.SampleRate > 384000) throw std::invalid_argument("sample rate out of range");
  if (f.Channels != 1 && f.Channels != 2) throw std::invalid_argument("a side has one channel or two");
  if (!(f.Level > 0) || !(f.Speed > 0.5 && f.Speed < 1.5)) throw std::invalid_argument("level or speed out of range");
  if (std::abs(f.WowPercent) + std::abs(f.FlutterPercent) >= 20) throw std::invalid_argument("wow and flutter too deep");
  if (plan.Saves < 1 || plan.Saves > 10) throw std::invalid_argument("a program is saved 1 to 10 times");
  if (!(f.Saturation >= 0 && f.Saturation <= 5) || !(f.MediumDropoutsPerMinute >= 0 && f.MediumDropoutsPerMinute <= 200) ||
      !(f.DeckDropoutShare >= 0 && f.DeckDropoutShare <= 1) || f.Glitches > 100 || f.LowPassSections > 2) {
    throw std::invalid_argument("saturation, dropouts or glitches out of range");
  }
  if ((f.HighPassHz > 0 && !(f.HighPassQ > 0.1 && f.HighPassHz < 0.45 * plan.SampleRate)) ||
      (f.LowPassHz > 0 && !(f.LowPassQ > 0.1))) {
    throw std::invalid_argument("a filter's corner or Q out of range");
  }
  s.Rate = plan.SampleRate;
  s.ChannelCount = f.Channels;
  s.F = f;
  const double rate = plan.SampleRate;

  Random layout(SubSeed(plan.Seed, 1));
  // What later faults draw, apart from the layout so that turning them on
  // moves nothing else: the tape's (the same on every capture) and the
  // deck's and sound card's (a capture's own).
  Random onTapeDraws(SubSeed(plan.Seed, 20));
  Random deck(SubSeed(SubSeed(plan.Seed, 21), plan.Capture));
  const bool again = plan.Capture > 0;
  s.TapeWarp.Speed = f.Speed;
  s.TapeWarp.Wow = f.WowPercent / 100;
  s.TapeWarp.WowW = 2 * Pi * std::max(0.05, f.WowHz);
  s.TapeWarp.WowPhase = layout.Uniform(0, 2 * Pi);
  s.TapeWarp.Flutter = f.FlutterPercent / 100;
  s.TapeWarp.FlutterW = 2 * Pi * std::max(0.5, f.FlutterHz);
  s.TapeWarp.FlutterPhase = layout.Uniform(0, 2 * Pi);
  // The first capture's warp places what lies on the tape; another deck's
  // wow and flutter run in phases of their own.
  const Warp first = s.TapeWarp;
  if (again) {
    s.TapeWarp.WowPhase = deck.Uniform(0, 2 * Pi);
    s.TapeWarp.FlutterPhase = deck.Uniform(0, 2 * Pi);
  }
  const Warp& warp = s.TapeWarp;
  // A stretch of the first capture's recording time in this one's.
  auto onTape = [&](Dip dip) {
    if (!again) return dip;
    const double start = warp.Recording(first.Tape(dip.Start));
    dip.Length = warp.Recording(first.Tape(dip.End())) - start;
    dip.Start = start;
    return dip;
  };
  const double echoGain = f.PrintThroughDb > -150 ? std::pow(10.0, f.PrintThroughDb / 20) : 0;
  std::vector<std::pair<double, double>> glitchTimes;  // recording seconds, length
  std::vector<bool> glitchRepeats;

  // Lay the side out on the tape. Stretches and clunks are placed in
  // recording time, which the warp gives for any tape time.
  const size_t programs = plan.Programs.size();
  const size_t places = std::max(programs + 1, plan.Stretches.size());
  const double buzzWidth = layout.Uniform(360e-6, 420e-6);
  auto clunkAt = [&](double tape) {
    const double strength = layout.Uniform(2, 6);
    s.Clunks.push_back({warp.Recording(tape), strength * layout.Sign(), layout.Uniform(0.004, 0.03),
                        strength * layout.Uniform(0.3, 1), layout.Uniform(40, 140), layout.Uniform(0.02, 0.08),
                        strength * layout.Uniform(0.2, 0.6)});
  };
  double t = 0.5;
  if (f.Clunks) clunkAt(0.15);
  for (size_t place = 0; place < places; ++place) {
    const Stretch kind = place < plan.Stretches.size() ? plan.Stretches[place] : Stretch::None;
    if (place > 0) t += plan.GapSeconds;
    if (kind != Stretch::None) {
      const double length = kind == Stretch::Click ? layout.Uniform(0.3, 1) : layout.Uniform(1, 4);
      const double start = warp.Recording(t);
      s.Sounds.push_back(MakeStretch(kind, start, warp.Recording(t + length) - start, layout));
      t += length + plan.GapSeconds;
    }
    if (place >= programs) continue;

    const Program& program = plan.Programs[place];
    std::vector<uint8_t> bytes = TapeNameCodes(program.Name);
    bytes.insert(bytes.end(), program.Image.begin(), program.Image.end());
    for (unsigned save = 0; save < plan.Saves; ++save) {
      if (save > 0) t += onTapeDraws.Uniform(1, 4);  // SAVE typed again
      const double saveStart = t;
      if (f.Clunks) {
        clunkAt(t);
        t += layout.Uniform(0.3, 0.8);
      }
      if (f.BuzzSeconds > 0) t = LayBuzz(t, f.BuzzSeconds * layout.Uniform(0.7, 1.3), f.BuzzHz, buzzWidth, s.Bursts);
      t += plan.LeaderSeconds;
      const double dataStart = t;
      const size_t firstBurst = s.Bursts.size();
      t = LayBytes(bytes, t, s.Bursts);
      const double dataEnd = t - BitRest;
      if (echoGain > 0) {
        // The next layer of tape lies 1-3 s of playing time away.
        const double ahead = onTapeDraws.Uniform(1, 3);
        for (size_t b = firstBurst; b < s.Bursts.size(); ++b) {
          Burst echo = s.Bursts[b];
          echo.Start -= ahead;
          if (echo.Start > 0 && (s.Echoes.empty() || echo.Start > s.Echoes.back().End())) s.Echoes.push_back(echo);
        }
      }
      if (layout.Chance(0.5)) {
        t += layout.Uniform(0.005, 0.02);
        s.Bursts.push_back({t, static_cast<float>(PulseHigh), static_cast<float>(PulsePeriod), 1});
        t += PulsePeriod;
      }
      if (f.BuzzSeconds > 0) t = LayBuzz(t + layout.Uniform(0.05, 0.2), layout.Uniform(0.3, 1.5), f.BuzzHz, buzzWidth, s.Bursts);
      t += layout.Uniform(0.3, 0.8);
      if (f.Clunks) {
        clunkAt(t);
        t += 0.4;
      }
      ProgramSpan span;
      span.Start = s.Frame(warp.Recording(saveStart));
      span.DataStart = s.Frame(warp.Recording(dataStart));
      span.DataEnd = static_cast<size_t>(std::ceil(warp.Recording(dataEnd) * rate));
      span.End = static_cast<size_t>(std::ceil(warp.Recording(t) * rate));
      s.Spans.push_back(span);

      // The program's dropouts and fades fall anywhere in its data: those of
      // the tape where the first capture has them, the deck's anywhere.
      const double from = first.Recording(dataStart);
      const double to = first.Recording(dataEnd);
      const double deckFrom = warp.Recording(dataStart), deckTo = warp.Recording(dataEnd);
      auto dropout = [](Random& random, double start, double end, const DropoutKind& dropoutKind) {
        const double length = random.LogUniform(dropoutKind.Shortest, dropoutKind.Longest);
        return Dip{random.Uniform(start, end - length), length, std::min(dropoutKind.Edge, length / dropoutKind.EdgeShare),
                   random.Uniform(dropoutKind.Deepest, dropoutKind.Shallowest)};
      };
      // A dropout of the deck's, on a capture after the first, is drawn again.
      auto lay = [&](const DropoutKind& dropoutKind, Random& random) {
        const Dip drawn = dropout(random, from, to, dropoutKind);
        const bool fromDeck = f.DeckDropoutShare > 0 && onTapeDraws.Chance(f.DeckDropoutShare);
        s.Dips.push_back(fromDeck && again ? dropout(deck, deckFrom, deckTo, dropoutKind) : onTape(drawn));
      };
      for (unsigned i = 0; i < f.ShallowDropouts; ++i) lay(ShallowDropout, layout);
      for (unsigned i = 0; i < f.DeepDropouts; ++i) lay(DeepDropout, layout);
      for (unsigned i = 0; i < f.Fades; ++i) {
        const double length = std::min(layout.Uniform(0.5, 3), to - from);
        s.Dips.push_back(onTape({layout.Uniform(from, to - length), length, length / 2, f.FadeDb * layout.Uniform(0.6, 1)}));
      }
      if (f.MediumDropoutsPerMinute > 0) {
        const double expected = f.MediumDropoutsPerMinute * (to - from) / 60;
        const auto count = static_cast<unsigned>(std::floor(expected + onTapeDraws.Unit()));
        for (unsigned i = 0; i < count; ++i) lay(MediumDropout, onTapeDraws);
      }
      for (unsigned i = 0; i < f.Glitches; ++i) {
        const double length = deck.Uniform(0.001, 0.005);
        glitchTimes.emplace_back(deck.Uniform(deckFrom, deckTo - length), length);
        glitchRepeats.push_back(deck.Chance(0.5));
      }
    }
  }
  t += 1;
  s.TapeFrames = static_cast<size_t>(std::ceil(warp.Recording(t) * rate));
  std::sort(s.Dips.begin(), s.Dips.end(), [](const Dip& a, const Dip& b) { return a.Start < b.Start; });
  s.EchoGain = echoGain;

  // The glitches in frames, in order and apart; the spans and the length
  // as the capture holds them.
  std::vector<size_t> byTime(glitchTimes.size());
  for (size_t i = 0; i < byTime.size(); ++i) byTime[i] = i;
  std::sort(byTime.begin(), byTime.end(), [&](size_t a, size_t b) { return glitchTimes[a].first < glitchTimes[b].first; });
  for (size_t i : byTime) {
    const size_t at = s.Frame(glitchTimes[i].first);
    const auto length = std::max<size_t>(1, static_cast<size_t>(std::lround(glitchTimes[i].second * rate)));
    if (!s.Glitches.empty() && at < s.Glitches.back().At + s.Glitches.back().Length + 1) continue;
    if (at < length || at + length >= s.TapeFrames) continue;
    s.Glitches.push_back({at, length, glitchRepeats[i]});
    s.RecentLimit = std::max(s.RecentLimit, length);
  }
  s.TotalFrames = s.Captured(s.TapeFrames);
  for (ProgramSpan& span : s.Spans) {
    span.Start = s.Captured(span.Start);
    span.DataStart = s.Captured(span.DataStart);
    span.DataEnd = s.Captured(span.DataEnd);
    span.End = s.Captured(span.End);
  }
  std::sort(s.Clunks.begin(), s.Clunks.end(), [](const Clunk& a, const Clunk& b) { return a.At < b.At; });

  s.DriftPeriod[0] = layout.Uniform(15, 60);
  s.DriftPeriod[1] = layout.Uniform(3, 10);
  s.DriftPhase[0] = layout.Uniform(0, 2 * Pi);
  s.DriftPhase[1] = layout.Uniform(0, 2 * Pi);
  for (double& phase : s.HumPhase) phase = layout.Uniform(0, 2 * Pi);

  const Calibration levels = Calibrate(f, rate, plan.Seed);
  s.OutputGain = f.Level / std::max(levels.Peak, 1e-9);
  s.HissSigma = f.HissDb > -150 ? std::pow(10.0, f.HissDb / 20) * levels.BurstRms / levels.NoiseRms : 0;
  s.HumAmplitude = f.HumDb > -150 ? std::pow(10.0, f.HumDb / 20) * f.Level : 0;

  for (unsigned c = 0; c < f.Channels; ++c) {
    const uint64_t hiss = SubSeed(plan.Seed, 10 + c);
    s.Channels.emplace_back(s.Bursts, s.Echoes, f, rate, again ? SubSeed(hiss, plan.Capture) : hiss);
    State::ChannelState& channel = s.Channels.back();
    if (f.Channels == 2) {
      const double lag = f.AzimuthUs * 1e-6;
      channel.Delay = c == 0 ? std::max(0.0, -lag) : std::max(0.0, lag);
      channel.Gain = c == 0 ? f.LeftGain : f.RightGain;
    } else {
      channel.Gain = f.LeftGain;
    }
    channel.LastTape = warp.Tape(-0.5 / rate - channel.Delay);
    channel.LastHigh = channel.Pulses.At(channel.LastTape);
    channel.LastEcho = channel.Echoes.At(channel.LastTape);
  }
  s.WowOscillator = Phasor(warp.WowW, warp.WowPhase, rate);
  s.FlutterOscillator = Phasor(warp.FlutterW, warp.FlutterPhase, rate);
  s.WowCosAtZero = std::cos(warp.WowPhase);
  s.FlutterCosAtZero = std::cos(warp.FlutterPhase);
  for (size_t h = 0; h < 3; ++h) {
    s.HumOscillators[h] = Phasor(2 * Pi * f.HumHz * static_cast<double>(h + 1), s.HumPhase[h], rate);
  }
  if (f.RightToneHz > 0 && f.Channels == 2) {
    s.RightTone = Phasor(2 * Pi * f.RightToneHz, 0, rate);
    s.RightToneAmplitude = std::pow(10.0, f.RightToneDb / 20) * f.Level;
  }
  s.Floor = Random(again ? SubSeed(SubSeed(plan.Seed, 4), plan.Capture) : SubSeed(plan.Seed, 4));
  s.ClunkNoise = Random(SubSeed(plan.Seed, 5));
  s.Voices.reserve(s.Sounds.size());
  for (size_t i = 0; i < s.Sounds.size(); ++i) s.Voices.emplace_back(s.Sounds[i], rate, SubSeed(plan.Seed, 100 + i));
}

SideRenderer::~SideRenderer() = default;

unsigned SideRenderer::SampleRate() const { return Impl->Rate; }
unsigned SideRenderer::Channels() const { return Impl->ChannelCount; }
size_t SideRenderer::Frames() const { return Impl->TotalFrames; }
const std::vector<ProgramSpan>& SideRenderer::Spans() const { return Impl->Spans; }
std::vector<CaptureGlitch> SideRenderer::Glitches() const {
  std::vector<CaptureGlitch> glitches;
  for (const State::Glitch& g : Impl->Glitches) glitches.push_back({Impl->Captured(g.At) - (g.Repeat ? g.Length : 0), g.Length, g.Repeat});
  return glitches;
}

size_t SideRenderer::Render(float* out, size_t frames) {
  State& s = *Impl;
  if (s.Glitches.empty()) return RenderTape(out, frames);
  const size_t width = s.ChannelCount;
  std::vector<float> lost;
  size_t done = 0;
  while (done < frames) {
    if (s.RepeatLeft > 0) {
      const size_t n = std::min(s.RepeatLeft, frames - done);
      const size_t from = s.Recent.size() / width - s.RepeatLeft;
      std::copy_n(s.Recent.begin() + static_cast<std::ptrdiff_t>(from * width), n * width, out + done * width);
      s.RepeatLeft -= n;
      done += n;
      continue;
    }
    if (s.NextGlitch < s.Glitches.size() && s.Done == s.Glitches[s.NextGlitch].At) {
      const State::Glitch& glitch = s.Glitches[s.NextGlitch++];
      if (glitch.Repeat) {
        // The last frames again: those before the glitch, Recent's tail.
        s.RepeatLength = std::min(glitch.Length, s.Recent.size() / width);
        s.Recent.erase(s.Recent.begin(), s.Recent.end() - static_cast<std::ptrdiff_t>(s.RepeatLength * width));
        s.RepeatLeft = s.RepeatLength;
      } else {
        lost.resize(glitch.Length * width);
        RenderTape(lost.data(), glitch.Length);
      }
      continue;
    }
    size_t limit = frames - done;
    if (s.NextGlitch < s.Glitches.size()) limit = std::min(limit, s.Glitches[s.NextGlitch].At - s.Done);
    const size_t n = RenderTape(out + done * width, limit);
    if (n == 0) break;
    const float* rendered = out + done * width;
    const size_t keep = std::min(n, s.RecentLimit);
    s.Recent.insert(s.Recent.end(), rendered + (n - keep) * width, rendered + n * width);
    if (s.Recent.size() > s.RecentLimit * width) {
      s.Recent.erase(s.Recent.begin(), s.Recent.end() - static_cast<std::ptrdiff_t>(s.RecentLimit * width));
    }
    done += n;
  }
  return done;
}

size_t SideRenderer::RenderTape(float* out, size_t frames) {
  State& s = *Impl;
  const Faults& f = s.F;
  frames = std::min(frames, s.TapeFrames - s.Done);
  const double rate = s.Rate;
  const double polarity = f.Inverted ? -1 : 1;
  // The hum's three parts never add up to more than its peak.
  const double humSum = 1 + 1.5 * std::max(0.0, f.HumHarmonics);
  const double humWeights[3] = {1 / humSum, f.HumHarmonics / humSum, f.HumHarmonics / 2 / humSum};
  const Warp& warp = s.TapeWarp;

  // Slow things are worked out exactly where each chunk of frames starts and
  // stepped within it: the oscillators by rotation, the drift by a line.
  // Chunks start at multiples of Chunk frames of the side, so that the
  // samples do not depend on how the side is asked for.
  constexpr size_t Chunk = 64;
  for (size_t first = 0; first < frames;) {
    const size_t chunkFrame = s.Done + first;
    const size_t chunkStart = chunkFrame - chunkFrame % Chunk;
    const size_t count = std::min(chunkStart + Chunk - chunkFrame, frames - first);
    const double chunkEdge = (static_cast<double>(chunkStart) + 0.5) / rate;
    s.WowOscillator.Set(chunkEdge);
    s.FlutterOscillator.Set(chunkEdge);
    for (Phasor& hum : s.HumOscillators) hum.Set(static_cast<double>(chunkStart) / rate);
    s.RightTone.Set(static_cast<double>(chunkStart) / rate);
    for (size_t skip = chunkStart; skip < chunkFrame; ++skip) {
      s.WowOscillator.Step();
      s.FlutterOscillator.Step();
      for (Phasor& hum : s.HumOscillators) hum.Step();
      s.RightTone.Step();
    }
    double drift = 1, driftStep = 0;
    if (f.DriftDb != 0) {
      drift = s.DriftGain(static_cast<double>(chunkStart) / rate);
      driftStep = (s.DriftGain(static_cast<double>(chunkStart + Chunk) / rate) - drift) / Chunk;
    }

    for (size_t j = chunkFrame - chunkStart; j < chunkFrame - chunkStart + count; ++j) {
      const size_t frame = chunkStart + j;
      const size_t i = frame - s.Done;
      const double time = static_cast<double>(frame) / rate;

      // Sounds on the tape besides the pulses (the same on both tracks).
      double extra = 0;
      while (s.NextClunk < s.Clunks.size() && time >= s.Clunks[s.NextClunk].Until()) ++s.NextClunk;
      for (size_t k = s.NextClunk; k < s.Clunks.size() && s.Clunks[k].At <= time; ++k) {
        extra += s.Clunks[k].Value(time, s.ClunkNoise);
      }
      while (s.NextVoice < s.Voices.size() && time >= s.Sounds[s.NextVoice].End) ++s.NextVoice;
      if (s.NextVoice < s.Voices.size() && time >= s.Sounds[s.NextVoice].Start) extra += s.Voices[s.NextVoice].Value(time);

      // The level: drift, fades and dropouts.
      double gain = drift + driftStep * static_cast<double>(j);
      while (s.NextDip < s.Dips.size() && s.Dips[s.NextDip].Start <= time) s.ActiveDips.push_back(&s.Dips[s.NextDip++]);
      if (!s.ActiveDips.empty()) {
        std::erase_if(s.ActiveDips, [time](const Dip* dip) { return time >= dip->End(); });
        for (const Dip* dip : s.ActiveDips) gain *= dip->Gain(time);
      }

      double hum = 0;
      if (s.HumAmplitude > 0) {
        for (size_t h = 0; h < 3; ++h) hum += humWeights[h] * s.HumOscillators[h].Sin;
        hum *= s.HumAmplitude;
        for (Phasor& oscillator : s.HumOscillators) oscillator.Step();
      }

      // Where on the tape this sample's right edge lies, and how fast the
      // tape runs there (a channel that lags reads a little earlier).
      const double edge = (static_cast<double>(frame) + 0.5) / rate;
      const double tapeEdge =
          warp.Speed * (edge - warp.Wow / warp.WowW * (s.WowOscillator.Cos - s.WowCosAtZero) -
                        warp.Flutter / warp.FlutterW * (s.FlutterOscillator.Cos - s.FlutterCosAtZero));
      const double tapeRate =
          warp.Speed * (1 + warp.Wow * s.WowOscillator.Sin + warp.Flutter * s.FlutterOscillator.Sin);
      s.WowOscillator.Step();
      s.FlutterOscillator.Step();

      for (unsigned c = 0; c < s.ChannelCount; ++c) {
        State::ChannelState& channel = s.Channels[c];
        const double tape = tapeEdge - channel.Delay * tapeRate;
        const double high = channel.Pulses.At(tape);
        double pulses = (high - channel.LastHigh) / (tape - channel.LastTape);
        if (s.EchoGain > 0) {
          const double echo = channel.Echoes.At(tape);
          pulses += s.EchoGain * (echo - channel.LastEcho) / (tape - channel.LastTape);
          channel.LastEcho = echo;
        }
        channel.LastTape = tape;
        channel.LastHigh = high;
        double x = gain * (Saturate(channel.Record.Step(pulses), f.Saturation) + extra);
        if (s.HissSigma > 0) x += gain * s.HissSigma * channel.Hiss.Gaussian();
        double y = s.OutputGain * channel.Gain * channel.Filters.Step(x) + hum;
        if (c == 1 && s.RightToneAmplitude > 0) y += s.RightToneAmplitude * s.RightTone.Sin;
        y = polarity * y + f.DcOffset + CardFloor * (s.Floor.Unit() + s.Floor.Unit() - 1);
        out[i * s.ChannelCount + c] = static_cast<float>(std::clamp(y, -1.0, 1.0));
      }
      s.RightTone.Step();
    }
    first += count;
  }
  s.Done += frames;
  return frames;
}

Side RenderSide(const SidePlan& plan) {
  SideRenderer renderer(plan);
  Side side;
  side.SampleRate = renderer.SampleRate();
  side.Channels = renderer.Channels();
  side.Spans = renderer.Spans();
  side.Samples.resize(renderer.Frames() * side.Channels);
  renderer.Render(side.Samples.data(), renderer.Frames());
  return side;
}

}  // namespace tape_impair
