#include "audio_input.h"

#include <sndfile.h>
#include <soxr.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace {

constexpr double MinimumRate = 8000;
constexpr double HighestWorkingRate = 50000;
constexpr size_t HeadBytes = 4096;

uint32_t Little32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

bool StartsWith(const uint8_t* head, size_t size, const char* magic) {
  const size_t n = std::strlen(magic);
  return size >= n && std::memcmp(head, magic, n) == 0;
}

// Plain text (letters, digits, punctuation, lines) rather than samples: a
// raw recording's silence sits at 128, outside ASCII.
bool LooksLikeText(const uint8_t* head, size_t size) {
  bool newline = false;
  for (size_t i = 0; i < size; ++i) {
    const uint8_t c = head[i];
    if (c == '\n') newline = true;
    if (!(c == '\n' || c == '\r' || c == '\t' || (c >= 32 && c < 127))) return false;
  }
  return newline;
}

// Headers libsndfile should have recognised: if it refuses one, the file is
// damaged rather than raw samples.
bool HasAudioMagic(const uint8_t* head, size_t size) {
  for (const char* magic : {"RIFF", "RIFX", "RF64", "FORM", "fLaC", "OggS", ".snd", "caff", "wvpk", "MThd"})
    if (StartsWith(head, size, magic)) return true;
  return false;
}

std::string FormatName(int format) {
  SF_FORMAT_INFO info{};
  info.format = format & SF_FORMAT_TYPEMASK;
  if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof info) == 0 && info.extension != nullptr) {
    std::string name = info.extension;
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name;
  }
  return "audio";
}

std::string SampleName(int format) {
  switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8: return "8-bit";
    case SF_FORMAT_PCM_U8: return "unsigned 8-bit";
    case SF_FORMAT_PCM_16: return "16-bit";
    case SF_FORMAT_PCM_24: return "24-bit";
    case SF_FORMAT_PCM_32: return "32-bit";
    case SF_FORMAT_FLOAT: return "float";
    case SF_FORMAT_DOUBLE: return "double";
    default: return "";
  }
}

}  // namespace

constexpr uint32_t StreamedSize = 0xFFFFFFFF;

void CheckWaveLayout(const std::string& path, const uint8_t* head, size_t headSize, uint64_t fileSize) {
  if (headSize < 12 || !StartsWith(head, headSize, "RIFF") || std::memcmp(head + 8, "WAVE", 4) != 0) return;
  const uint64_t riffEnd = 8 + uint64_t{Little32(head + 4)};
  uint64_t at = 12;
  while (at + 8 <= headSize) {
    const uint64_t size = Little32(head + at + 4);
    if (std::memcmp(head + at, "data", 4) == 0) {
      // A recorder writing to a pipe cannot go back to fill in the sizes and
      // leaves their largest values: the samples then run to the file's end.
      if (size == StreamedSize || size == StreamedSize / 2) return;
      const uint64_t held = fileSize - std::min(fileSize, at + 8);
      if (size > held || riffEnd > fileSize + 1)
        throw InputError(path + ": the WAV header promises " + std::to_string(size) +
                         " bytes of samples but the file holds " + std::to_string(held) +
                         " (truncated, or the header is wrong)");
      return;
    }
    at += 8 + size + (size & 1);
  }
}

struct AudioInput::Resampler {
  soxr_t Handle = nullptr;
  ~Resampler() {
    if (Handle != nullptr) soxr_delete(Handle);
  }
};

AudioInput::AudioInput(const std::string& path) : Path(path) {
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) throw InputError(path + ": is a folder, not a recording");
  std::ifstream probe(path, std::ios::binary);
  if (!probe) throw InputError(path + ": cannot open it: " + std::strerror(errno));
  uint8_t head[HeadBytes];
  probe.read(reinterpret_cast<char*>(head), sizeof head);
  if (probe.bad()) throw InputError(path + ": cannot read it: " + std::strerror(errno));
  const auto headSize = static_cast<size_t>(probe.gcount());
  probe.close();
  const uint64_t fileSize = std::filesystem::file_size(path, error);
  if (error) throw InputError(path + ": cannot read it: " + error.message());
  if (headSize == 0) throw InputError(path + ": the file is empty");
  if (LooksLikeText(head, headSize)) throw InputError(path + ": is a text file, not a recording");
  CheckWaveLayout(path, head, headSize, fileSize);

  // libsndfile takes "-" for standard input: a file of that name is opened as "./-".
  const std::string openName = path == "-" ? "./-" : path;
  SF_INFO info{};
  SNDFILE* file = sf_open(openName.c_str(), SFM_READ, &info);
  if (file == nullptr) {
    if (HasAudioMagic(head, headSize))
      throw InputError(path + ": cannot read it as audio: " + sf_strerror(nullptr));
    // No header at all: the raw recording tolvane reads.
    info = SF_INFO{};
    info.samplerate = 22050;
    info.channels = 1;
    info.format = SF_FORMAT_RAW | SF_FORMAT_PCM_U8;
    file = sf_open(openName.c_str(), SFM_READ, &info);
    if (file == nullptr) throw InputError(path + ": cannot read it: " + sf_strerror(nullptr));
    Description = "raw unsigned 8-bit 22050 Hz mono";
  } else {
    Description = FormatName(info.format);
    const std::string sample = SampleName(info.format);
    if (!sample.empty()) Description += " " + sample;
    Description += " " + std::to_string(info.samplerate) + " Hz " +
                   (info.channels == 1 ? std::string("mono")
                                       : info.channels == 2 ? std::string("stereo")
                                                            : std::to_string(info.channels) + " channels");
  }
  File = file;
  if (info.channels < 1 || info.channels > 2) {
    sf_close(file);
    File = nullptr;
    throw InputError(path + ": has " + std::to_string(info.channels) + " channels; mono or stereo only");
  }
  if (info.samplerate < MinimumRate) {
    sf_close(file);
    File = nullptr;
    throw InputError(path + ": its rate of " + std::to_string(info.samplerate) +
                     " Hz is too low; at least 8000 Hz is needed");
  }
  ChannelCount = info.channels;
  InRate = info.samplerate;
  OutRate = InRate;
  if (InRate > HighestWorkingRate) {
    OutRate = InRate / std::ceil(InRate / 48000);
    Resample = std::make_unique<Resampler>();
    soxr_error_t problem = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_LQ, 0);
    Resample->Handle = soxr_create(InRate, OutRate, static_cast<unsigned>(ChannelCount), &problem, &io, &quality, nullptr);
    if (problem != nullptr) {
      sf_close(file);
      File = nullptr;
      throw InputError(path + ": cannot resample it: " + problem);
    }
  }
  Expected = info.frames > 0 ? static_cast<int64_t>(static_cast<double>(info.frames) * OutRate / InRate) : 0;
}

AudioInput::~AudioInput() {
  if (File != nullptr) sf_close(static_cast<SNDFILE*>(File));
}

size_t AudioInput::Read(float* frames, size_t count) {
  auto* file = static_cast<SNDFILE*>(File);
  const auto channels = static_cast<size_t>(ChannelCount);
  auto readFrames = [&](float* into, size_t n) {
    const sf_count_t got = sf_readf_float(file, into, static_cast<sf_count_t>(n));
    if (sf_error(file) != SF_ERR_NO_ERROR)
      throw InputError(Path + ": reading failed: " + sf_strerror(file));
    // A header with nothing after it can be read no more than an empty file.
    if (got <= 0 && !AnyFrames) throw InputError(Path + ": holds no sound (a header and no samples)");
    AnyFrames = true;
    return got > 0 ? static_cast<size_t>(got) : size_t{0};
  };
  if (!Resample) return readFrames(frames, count);

  // Input frames wait in Pending until the resampler has taken them.
  while (true) {
    if (PendingAt == PendingFrames && !InputDone) {
      Pending.resize(count * channels * 2);
      PendingFrames = readFrames(Pending.data(), count * 2);
      PendingAt = 0;
      if (PendingFrames == 0) InputDone = true;
    }
    size_t used = 0;
    size_t made = 0;
    const float* in = InputDone ? nullptr : Pending.data() + PendingAt * channels;
    const soxr_error_t problem =
        soxr_process(Resample->Handle, in, PendingFrames - PendingAt, &used, frames, count, &made);
    if (problem != nullptr) throw InputError(Path + ": resampling failed: " + problem);
    PendingAt += used;
    if (made > 0 || InputDone) return made;
  }
}
