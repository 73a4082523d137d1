// Reading a recording as floating-point frames, a block at a time: any file
// libsndfile reads, with any number of channels, or raw unsigned 8-bit mono
// at 22050 Hz where the file is one (named .raw, or headerless bytes that look
// like such samples). Rates above 50 kHz are brought down with libsoxr, so the
// rest of the work sees 8 to 50 thousand frames a second. A WAV cut short, or
// whose header was never finished, is read as far as its samples go.
// Containers it does not read (MP4/M4A, WMA, Matroska, ...) are named in the
// error, with the command that converts them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "glitch.h"

// A recording that cannot be read: the message names the file.
class InputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class AudioInput {
 public:
  // Opens the file or throws InputError.
  explicit AudioInput(const std::string& path);
  ~AudioInput();
  AudioInput(const AudioInput&) = delete;
  AudioInput& operator=(const AudioInput&) = delete;

  double Rate() const { return OutRate; }
  int Channels() const { return ChannelCount; }
  // Frames at Rate(), as far as the header says; 0 when unknown.
  int64_t ExpectedFrames() const { return Expected; }
  // Describes the format for the report, e.g. "WAV 16-bit 44100 Hz stereo".
  const std::string& Format() const { return Description; }
  // What the report must say about the file itself, e.g. "the file ends
  // 3.2 s before its header says"; empty when nothing.
  const std::string& Warning() const { return FileWarning; }

  // Fills `frames` with up to `count` interleaved frames; returns how many,
  // 0 at the end. Throws InputError when the read fails, or when the file
  // ends before its first frame.
  size_t Read(float* frames, size_t count);

  // Whether the recording's band ends at a lossy codec's cut-off, well
  // under half its rate (an MP3 or Ogg file at a low bit rate, or one
  // decoded from such a file; or a file resampled up from a lower rate,
  // whose band ends as abruptly), and where: in hertz, 0 when it does not.
  bool CodecCutOff() const { return CutOff > 0; }
  double CutOffHz() const { return CutOff; }

  // From here on, blocks of samples the capture played twice are taken out
  // of what Read gives, at the file's own rate (before any resampling);
  // not in a lossy file (Ogg Vorbis or Opus, MP3), whose copies differ.
  void TakeOutRepeats();
  // The blocks taken out so far (frames at the file's own rate), and that rate.
  const std::vector<RepeatTakenOut>& RepeatsTakenOut() const;
  double FileRate() const { return InRate; }
  // Where a time in what Read gave lies in the recording, in seconds.
  double RecordingSeconds(double seconds) const;

 private:
  size_t ReadSource(float* frames, size_t count);
  struct Resampler;
  struct Source;
  std::string Path;
  struct Closer {
    void operator()(void* file) const;
  };
  std::unique_ptr<Source> Bytes;       // the file as libsndfile reads it
  std::unique_ptr<void, Closer> File;  // SNDFILE*, closed before its source
  int ChannelCount = 1;
  double InRate = 0;
  double OutRate = 0;
  int64_t Expected = 0;
  std::string Description;
  std::string FileWarning;
  std::unique_ptr<Resampler> Resample;
  std::vector<float> Pending;  // frames at the input rate, for the resampler
  size_t PendingAt = 0;
  size_t PendingFrames = 0;
  bool InputDone = false;
  bool AnyFrames = false;
  bool Lossy = false;
  double CutOff = 0;  // in hertz
  std::unique_ptr<RepeatRemover> Repeats;
  std::vector<float> Raw;      // frames as read, for the remover
  std::vector<float> Cleaned;  // frames the remover has handed on, not yet read
  size_t CleanedAt = 0;
  bool SourceDone = false;
};

// Where samples (one channel, the opening of a recording) end at a lossy
// codec's cut-off, as a share of their rate: a fall of tens of dB within a
// few hundred hertz, well below half the rate, and nothing above it; 0 where
// they do not.
double CodecCutOffShare(const std::vector<float>& samples);

// The words for a file name in a shell command: the name itself, or quoted.
std::string ShellWord(const std::string& name);
