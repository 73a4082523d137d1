// A ZX81 save as a sound card hears it after a cassette deck: the ZX81's
// unipolar pulses (150 us up, 150 us back to rest, 4 for a 0 and 9 for a 1,
// then about 1300 us of rest) rendered in continuous time at the output
// rate, then put through a model of the tape, the deck and the sound card,
// each impairment with a strength of its own. Several programs may share a
// side, with gaps between them that can hold sounds that are no program.
// Everything random comes from the side's seed, through a generator of the
// project's own: the same SidePlan gives the same samples every time, however
// the side is asked for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tape_impair {

struct Program {
  std::string Name;            // as typed; encoded as the ZX81 saves it
  std::vector<uint8_t> Image;  // the ".P" image: VERSN up to E_LINE - 1
};

// What a stretch of tape between saves holds besides the tape's own noise.
enum class Stretch : uint8_t { None, Noise, Click, Speech, Music, Tone };

struct Faults {
  // The tape and the playing deck.
  double HighPassHz = 0;       // the deck's AC coupling; 0 leaves it out
  double HighPassQ = 0.7071;   // above about 0.7 the coupling rings after each burst
  double LowPassHz = 0;        // head and high-frequency loss; 0 leaves it out
  double LowPassQ = 0.7071;
  unsigned LowPassSections = 1;  // 2: a steeper band edge, a damped section before the one of LowPassQ
  double HissDb = -200;        // hiss RMS against the signal's RMS inside bursts
  double HumDb = -200;         // mains hum's peak against the signal's peak
  double HumHz = 50;           // the mains frequency (50 or 60)
  double HumHarmonics = 0.3;   // the 2nd harmonic against the fundamental (the 3rd is half that)
  double Speed = 1;            // the tape plays this much fast (above 1) or slow
  double WowPercent = 0;       // peak speed deviation of the slow wander
  double WowHz = 0.7;
  double FlutterPercent = 0;   // peak speed deviation of the fast wander
  double FlutterHz = 9;
  double DriftDb = 0;          // peak of the slow wander of the level
  unsigned Fades = 0;          // per program: dips of the level lasting 0.5-3 s
  double FadeDb = 0;           // how deep they go (negative)
  unsigned ShallowDropouts = 0;  // per program: 2-30 ms at -4 to -12 dB
  unsigned DeepDropouts = 0;     // per program: 1.5-15 ms at -25 to -45 dB
  double MediumDropoutsPerMinute = 0;  // through each program's data: 8-30 ms at -8 to -20 dB
  // The share of the dropouts that come from the playing deck (dirt, poor
  // contact) rather than the tape: each capture has them in places of its own.
  double DeckDropoutShare = 0;
  double Saturation = 0;       // the tape's magnetisation compressed (tanh); 2 takes about 2.4 dB off the pulses' peaks
  double PrintThroughDb = -200;  // a faint copy of each program 1-3 s before it, from the next layer of tape
  bool Clunks = false;         // key clunks before and after each save, and when the side starts
  double BuzzSeconds = 0;      // the display's buzz before each leader (and a little after the data)
  double BuzzHz = 50;          // its frame rate
  // The sound card.
  double Level = 0.5;          // peak of the clean signal against full scale; above 1 it clips
  double DcOffset = 0;         // added to every sample; full scale is 1
  bool Inverted = false;
  unsigned Channels = 1;       // 1 or 2
  double AzimuthUs = 0;        // the right channel lags the left by this much (negative: leads)
  double LeftGain = 1;         // each channel's level; 0 is a dead channel
  double RightGain = 1;
  // A steady tone on the right channel alone (another track, a pilot tone):
  // its peak against the clean signal's. 0 Hz leaves it out.
  double RightToneHz = 0;
  double RightToneDb = 0;
  // Per program: a block of 1-5 ms of samples repeated or dropped by the
  // capture (a USB or Bluetooth sound card's glitch), somewhere in its data.
  unsigned Glitches = 0;
};

struct SidePlan {
  unsigned SampleRate = 44100;
  std::vector<Program> Programs;
  Faults Impairments;
  // Stretches[k] lies before program k; those from Programs.size() on follow
  // the last program, in order; missing entries are None. Each lasts 1-4 s
  // (a click 0.3-1 s), with quiet tape around it.
  std::vector<Stretch> Stretches;
  double LeaderSeconds = 5;    // the ZX81's rest before the name
  double GapSeconds = 2;       // quiet tape around each stretch between saves
  uint64_t Seed = 1;
  unsigned Saves = 1;          // each program saved this many times in a row, each with its leader
  // Which playing of the tape this capture is: 0 is the first. Another
  // capture has its own hiss, wow and flutter, deck dropouts and glitches;
  // what is on the tape (its dropouts, fades, print-through) stays in place.
  unsigned Capture = 0;
};

// Where a program lies in the recording, in frames of the output rate (one
// span per save).
struct ProgramSpan {
  size_t Start = 0;      // the save's first sound: its key clunk, the buzz or the leader
  size_t DataStart = 0;  // the first pulse of the name
  size_t DataEnd = 0;    // just past the last pulse of the image
  size_t End = 0;        // past the save's last sound, before the gap that follows
};

// A block of samples the capture played twice or left out.
struct CaptureGlitch {
  size_t Frame = 0;    // where it lies in the capture: the copy's first frame, or the frame after the gap
  size_t Length = 0;   // in frames
  bool Repeat = false; // played twice; else left out
};

struct Side {
  unsigned SampleRate = 0;
  unsigned Channels = 0;
  std::vector<float> Samples;  // interleaved frames, full scale +-1
  std::vector<ProgramSpan> Spans;
  size_t Frames() const { return Channels == 0 ? 0 : Samples.size() / Channels; }
};

// Renders a side a block at a time, for sides too long to hold in memory.
class SideRenderer {
 public:
  explicit SideRenderer(const SidePlan& plan);  // throws std::invalid_argument for a side it cannot render
  ~SideRenderer();
  SideRenderer(const SideRenderer&) = delete;
  SideRenderer& operator=(const SideRenderer&) = delete;

  unsigned SampleRate() const;
  unsigned Channels() const;
  size_t Frames() const;  // the whole side
  const std::vector<ProgramSpan>& Spans() const;
  std::vector<CaptureGlitch> Glitches() const;  // in order
  // The next frames, interleaved, into `out`: returns how many (0 at the end).
  size_t Render(float* out, size_t frames);

 private:
  struct State;
  size_t RenderTape(float* out, size_t frames);  // before the capture's glitches
  std::unique_ptr<State> Impl;
};

Side RenderSide(const SidePlan& plan);

enum class FileFormat : uint8_t {
  Wav16, Wav24, Wav32, WavFloat, WavExtensible, Flac, Aiff, Ogg,
  RawU8,  // raw unsigned 8-bit, no header: 22050 Hz mono only
};
// "wav16", "wav24", "wav32", "float", "wavex", "flac", "aiff", "ogg", "raw".
const char* FormatName(FileFormat format);
bool ParseFormat(const std::string& name, FileFormat& format);
const char* FormatExtension(FileFormat format);  // "wav", "flac", "aiff", "ogg", "raw"

// Write a side to a file (std::runtime_error naming the file when it cannot).
void WriteSide(const Side& side, const std::string& path, FileFormat format);
// Render and write a block at a time; returns the spans.
// (With `glitches`, the capture's glitches are stored there.)
std::vector<ProgramSpan> WriteSide(const SidePlan& plan, const std::string& path, FileFormat format,
                                   std::vector<CaptureGlitch>* glitches = nullptr);

}  // namespace tape_impair
