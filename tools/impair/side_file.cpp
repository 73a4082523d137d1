// Sides written to files: every format through libsndfile, except the raw
// unsigned 8-bit recording that tolvane reads, which has no header at all.
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "tape_impair.h"

namespace tape_impair {

namespace {

struct FormatInfo {
  FileFormat Format;
  const char* Name;
  const char* Extension;
  // Zero for the raw format, which is written with plain stdio and so never hands this to sf_open.
  int Sndfile;
};

// Five rows share the extension wav, so a format is looked up by its name. The first row doubles
// as the fallback in Info.
constexpr FormatInfo Formats[] = {
    {FileFormat::Wav16, "wav16", "wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16},
    {FileFormat::Wav24, "wav24", "wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24},
    {FileFormat::Wav32, "wav32", "wav", SF_FORMAT_WAV | SF_FORMAT_PCM_32},
    {FileFormat::WavFloat, "float", "wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT},
    {FileFormat::WavExtensible, "wavex", "wav", SF_FORMAT_WAVEX | SF_FORMAT_PCM_16},
    {FileFormat::Flac, "flac", "flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
    {FileFormat::Aiff, "aiff", "aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16},
    {FileFormat::Ogg, "ogg", "ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS},
    {FileFormat::RawU8, "raw", "raw", 0},
};

const FormatInfo& Info(FileFormat format) {
  for (const FormatInfo& info : Formats) {
    if (info.Format == format) return info;
  }
  // A value with no row is treated as Wav16, so callers get a usable reference and need no check.
  return Formats[0];
}

// Where the frames go: a libsndfile handle or a plain file of bytes.
class SideFile {
 public:
  // A constructor that throws runs no destructor, so every check here throws while no file is
  // open.
  SideFile(const std::string& path, FileFormat format, unsigned rate, unsigned channels)
      : Path(path), Raw(format == FileFormat::RawU8) {
    if (Raw) {
      // The file itself cannot record its rate or channel count, so any other shape is refused.
      // Mono also lets Write count one byte per frame.
      if (rate != 22050 || channels != 1) {
        throw std::invalid_argument(path + ": a raw recording is 22050 Hz mono");
      }
      Plain = std::fopen(path.c_str(), "wb");
      if (Plain == nullptr) throw std::runtime_error(path + ": cannot create the file");
      return;
    }
    SF_INFO info{};
    info.samplerate = static_cast<int>(rate);
    info.channels = static_cast<int>(channels);
    info.format = Info(format).Sndfile;
    Handle = sf_open(path.c_str(), SFM_WRITE, &info);
    // With no handle to ask, sf_strerror(nullptr) gives the reason the open failed.
    if (Handle == nullptr) throw std::runtime_error(path + ": cannot create the file: " + sf_strerror(nullptr));
    // Full scale exactly must stay full scale: unclipped, +1 wraps round to
    // -1 in 32-bit integer samples.
    sf_command(Handle, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    if (format == FileFormat::Ogg) {
      double quality = 0.6;  // a good encoder setting; the pulse band is well inside what it keeps
      sf_command(Handle, SFC_SET_VBR_ENCODING_QUALITY, &quality, sizeof quality);
    }
  }
  // A file left unfinished by an error is removed, never left looking whole.
  ~SideFile() {
    if (Handle != nullptr) sf_close(Handle);
    if (Plain != nullptr) std::fclose(Plain);
    // Closed is set only after a successful close, so a failed write, a failed close or an
    // exception in between all end in removal.
    if (!Closed) std::remove(Path.c_str());
  }
  // A copy would close the same handle a second time and could delete the file under its twin.
  SideFile(const SideFile&) = delete;
  SideFile& operator=(const SideFile&) = delete;

  void Write(const float* samples, size_t frames) {
    if (Raw) {
      Bytes.resize(frames);
      for (size_t i = 0; i < frames; ++i) {
        // Silence sits at 128: 1.0 gives 255, -1.0 gives 1, and 0.5 gives 191.5, rounded to 192.
        // Level 0 is reached only from below -1, and the clamp stops larger values wrapping in the
        // byte.
        const long level = std::lround(128.0 + 127.0 * static_cast<double>(samples[i]));
        Bytes[i] = static_cast<unsigned char>(std::clamp(level, 0L, 255L));
      }
      if (std::fwrite(Bytes.data(), 1, frames, Plain) != frames) throw std::runtime_error(Path + ": cannot write the file");
      return;
    }
    if (sf_writef_float(Handle, samples, static_cast<sf_count_t>(frames)) != static_cast<sf_count_t>(frames)) {
      throw std::runtime_error(Path + ": cannot write the file: " + sf_strerror(Handle));
    }
  }

  // Buffered data may reach the disk only here, so a full disk can first show as a failed close.
  // The pointer is cleared before the result is tested, so the destructor does not close it again.
  void Close() {
    if (Raw) {
      const int failed = std::fclose(Plain);
      Plain = nullptr;
      if (failed != 0) throw std::runtime_error(Path + ": cannot write the file");
      Closed = true;
      return;
    }
    const int failed = sf_close(Handle);
    Handle = nullptr;
    if (failed != 0) throw std::runtime_error(Path + ": cannot write the file");
    Closed = true;
  }

 private:
  std::string Path;
  bool Raw;
  bool Closed = false;
  SNDFILE* Handle = nullptr;
  std::FILE* Plain = nullptr;
  // Kept between calls so that successive blocks reuse the same memory.
  std::vector<unsigned char> Bytes;
};

}  // namespace

const char* FormatName(FileFormat format) { return Info(format).Name; }
const char* FormatExtension(FileFormat format) { return Info(format).Extension; }

// The match is exact, case included. On an unknown name `format` keeps its old value.
bool ParseFormat(const std::string& name, FileFormat& format) {
  for (const FormatInfo& info : Formats) {
    if (name == info.Name) {
      format = info.Format;
      return true;
    }
  }
  return false;
}

void WriteSide(const Side& side, const std::string& path, FileFormat format) {
  SideFile file(path, format, side.SampleRate, side.Channels);
  constexpr size_t Block = 1 << 16;
  // Samples are interleaved, hence the offset of frame times channels. A side of 100000 frames
  // goes out as 65536 and then 34464.
  for (size_t frame = 0; frame < side.Frames(); frame += Block) {
    file.Write(side.Samples.data() + frame * side.Channels, std::min(Block, side.Frames() - frame));
  }
  file.Close();
}

// Renders and writes block by block, so the whole side is never held in memory.
std::vector<ProgramSpan> WriteSide(const SidePlan& plan, const std::string& path, FileFormat format,
                                   std::vector<CaptureGlitch>* glitches) {
  // Built before the file is opened: a plan it rejects throws without truncating whatever already
  // lies at `path`.
  SideRenderer renderer(plan);
  // The glitches are settled when the renderer is constructed, so they can be read before any
  // frame is rendered.
  if (glitches != nullptr) *glitches = renderer.Glitches();
  SideFile file(path, format, renderer.SampleRate(), renderer.Channels());
  std::vector<float> block((1 << 16) * renderer.Channels());
  while (const size_t frames = renderer.Render(block.data(), 1 << 16)) file.Write(block.data(), frames);
  file.Close();
  return renderer.Spans();
}

}  // namespace tape_impair
