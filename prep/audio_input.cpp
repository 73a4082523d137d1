#include "audio_input.h"

#include <fcntl.h>
#include <sndfile.h>
#include <soxr.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <numbers>
#include <optional>

namespace {

constexpr double MinimumRate = 8000;
// The highest rate a sound card records at. A header that claims more is
// damaged or made up: the frames held around each place the repeat remover
// looks (tens of milliseconds of them) would take gigabytes at its rate.
constexpr double HighestRate = 768000;
constexpr double HighestWorkingRate = 50000;
// The start of the file, for telling what it is: three seconds of a raw recording.
constexpr size_t HeadBytes = 65536;
constexpr uint32_t StreamedSize = 0xFFFFFFFF;

uint32_t Little16(const uint8_t* p) { return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8; }
uint32_t Little32(const uint8_t* p) { return Little16(p) | Little16(p + 2) << 16; }
void PutLittle32(uint8_t* p, uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

bool StartsWith(const std::vector<uint8_t>& head, const char* magic, size_t at = 0, size_t length = 0) {
  const size_t n = length != 0 ? length : std::strlen(magic);
  return head.size() >= at + n && std::memcmp(head.data() + at, magic, n) == 0;
}

// Plain text (letters, digits, punctuation, lines) rather than samples: a
// raw recording's silence sits at 128, outside ASCII.
bool LooksLikeText(const std::vector<uint8_t>& head) {
  bool newline = false;
  for (const uint8_t c : head) {
    if (c == '\n') newline = true;
    if (!(c == '\n' || c == '\r' || c == '\t' || (c >= 32 && c < 127))) return false;
  }
  return newline;
}

// Headers libsndfile should have recognised: if it refuses one, the file is
// damaged, or holds a kind of sound that libsndfile does not decode.
bool HasAudioMagic(const std::vector<uint8_t>& head) {
  for (const char* magic : {"RIFF", "RIFX", "RF64", "FORM", "fLaC", "OggS", ".snd", "caff", "wvpk", "ID3"})
    if (StartsWith(head, magic)) return true;
  return false;
}

struct Kind {
  const char* Name;
  bool Sound;  // a recording in a container tolvane-prep does not read, which ffmpeg converts
};

// What a file that libsndfile does not read is, where its first bytes tell.
std::optional<Kind> ForeignKind(const std::vector<uint8_t>& head) {
  if (StartsWith(head, "ftyp", 4)) {
    if (StartsWith(head, "3gp", 8) || StartsWith(head, "3g2", 8)) return Kind{"a 3GP recording", true};
    if (StartsWith(head, "qt  ", 8)) return Kind{"a QuickTime movie", true};
    return Kind{"an MP4/M4A file", true};
  }
  static const uint8_t Asf[] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11};
  if (head.size() >= sizeof Asf && std::memcmp(head.data(), Asf, sizeof Asf) == 0)
    return Kind{"a WMA/ASF file", true};
  if (StartsWith(head, "\x1A\x45\xDF\xA3")) return Kind{"a Matroska/WebM file", true};
  if (StartsWith(head, "#!AMR")) return Kind{"an AMR recording", true};
  if (StartsWith(head, ".RMF") || StartsWith(head, ".ra\xFD")) return Kind{"a RealAudio file", true};
  if (StartsWith(head, "FLV\x01")) return Kind{"a Flash video", true};
  if (StartsWith(head, "MThd")) return Kind{"a MIDI file (notes, not a recording)", false};
  if (StartsWith(head, "PK\x03\x04")) return Kind{"a ZIP archive", false};
  if (StartsWith(head, "\x1F\x8B")) return Kind{"a gzip archive", false};
  if (StartsWith(head, "7z\xBC\xAF")) return Kind{"a 7-Zip archive", false};
  if (StartsWith(head, "Rar!")) return Kind{"a RAR archive", false};
  if (StartsWith(head, "%PDF")) return Kind{"a PDF document", false};
  if (StartsWith(head, "\x89PNG")) return Kind{"a PNG picture", false};
  if (StartsWith(head, "\xFF\xD8\xFF")) return Kind{"a JPEG picture", false};
  if (StartsWith(head, "GIF8")) return Kind{"a GIF picture", false};
  if (StartsWith(head, "\x7F" "ELF")) return Kind{"a program", false};
  return std::nullopt;
}

// Bytes taken as samples: their RMS about their mean, and how each follows
// the one before (the correlation at a lag of one). `offset` 0x80 reads
// them as two's complement about 128.
struct ByteSpread {
  double Spread = 0, Lagged = 0;
};

ByteSpread SpreadOf(const std::vector<uint8_t>& bytes, uint8_t offset) {
  double sum = 0;
  for (const uint8_t b : bytes) sum += static_cast<uint8_t>(b ^ offset);
  const double mean = sum / static_cast<double>(bytes.size());
  double power = 0, lagged = 0;
  double previous = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const double x = static_cast<uint8_t>(bytes[i] ^ offset) - mean;
    power += x * x;
    if (i > 0) lagged += x * previous;
    previous = x;
  }
  return {std::sqrt(power / static_cast<double>(bytes.size())), power > 0 ? lagged / power : 1};
}

// Raw unsigned 8-bit samples: either gathered about their centre (silence,
// hiss, a quiet signal) or moving smoothly from one to the next (a signal
// sampled well above its frequency). Random or compressed bytes are neither:
// spread evenly over 0-255 (an RMS of 73.9), each one unrelated to the one before.
bool LooksLikeRawSamples(const std::vector<uint8_t>& head) {
  if (head.size() < 2) return true;
  const ByteSpread bytes = SpreadOf(head, 0);
  return bytes.Spread < 30 || bytes.Lagged > 0.3;
}

// Signed 16-bit samples written without a header (an editor's "raw"
// export). Of each pair of bytes the low one is spread evenly over 0-255 and
// unrelated to the low byte before it, while the high one is gathered about
// 0 (its two's complement taken about 128) or moves smoothly. In 8-bit
// samples the bytes at even and odd places are alike, so this never holds.
bool LooksLike16BitSamples(const std::vector<uint8_t>& head) {
  if (head.size() < 4096) return false;
  std::array<std::vector<uint8_t>, 2> halves;
  for (size_t i = 0; i + 1 < head.size(); i += 2) {
    halves[0].push_back(head[i]);
    halves[1].push_back(head[i + 1]);
  }
  // Each half as it stands or taken about 128, whichever gathers it more.
  const auto tightest = [](const std::vector<uint8_t>& bytes) {
    const ByteSpread plain = SpreadOf(bytes, 0), turned = SpreadOf(bytes, 0x80);
    return plain.Spread <= turned.Spread ? plain : turned;
  };
  const ByteSpread even = tightest(halves[0]), odd = tightest(halves[1]);
  const auto random = [](const ByteSpread& s) { return s.Spread > 60 && std::abs(s.Lagged) < 0.15; };
  const auto sampled = [](const ByteSpread& s, const ByteSpread& other) {
    return s.Spread < 0.5 * other.Spread || s.Lagged > 0.5;
  };
  return (random(even) && sampled(odd, even)) || (random(odd) && sampled(even, odd));
}

bool NamedRaw(const std::string& path) {
  std::string extension = std::filesystem::path(path).extension().string();
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension == ".raw";
}

// What a RIFF/WAVE header says against the file: where a recorder was cut
// off, or never went back to fill in the sizes, the header is mended in
// memory so that libsndfile reads the samples that are there.
// A recorder writing to a pipe cannot go back to fill in the sizes: it
// leaves a size near the largest (0xFFFFFFFF, 0x7FFFFFFF, 0x7FFFF000), and
// the samples run to the file's end.
bool Placeholder(uint32_t size) { return size >= 0xFFFF0000u || (size >= 0x7FFF0000u && size <= 0x7FFFFFFFu); }

struct WaveMend {
  bool Mended = false;
  std::string Warning;
};

WaveMend MendWaveHeader(std::vector<uint8_t>& head, uint64_t fileSize) {
  WaveMend mend;
  if (!StartsWith(head, "RIFF") || !StartsWith(head, "WAVE", 8)) return mend;
  uint32_t byteRate = 0, blockAlign = 0;
  uint64_t at = 12;
  while (at + 8 <= head.size()) {
    uint8_t* chunk = head.data() + at;
    const uint32_t size = Little32(chunk + 4);
    if (std::memcmp(chunk, "fmt ", 4) == 0 && at + 24 <= head.size()) {
      byteRate = Little32(chunk + 16);
      blockAlign = Little16(chunk + 20);
    }
    if (std::memcmp(chunk, "data", 4) != 0) {
      at += 8 + uint64_t{size} + (size & 1);
      continue;
    }
    const uint64_t held = fileSize - std::min(fileSize, at + 8);
    const uint64_t whole = blockAlign > 0 ? held - held % blockAlign : held;
    // An empty data chunk is unfinished only where what follows is not another chunk.
    const bool chunkFollows = [&] {
      if (held < 8 || at + 16 > head.size()) return false;
      for (int i = 0; i < 4; ++i)
        if (chunk[8 + i] < 32 || chunk[8 + i] > 126) return false;
      return Little32(chunk + 12) <= held - 8;
    }();
    if (Placeholder(size)) {
      if (size <= held) break;
    } else if (size == 0 && whole > 0 && !chunkFollows) {
      mend.Warning = "the WAV header was never finished (it gives no length): read to the file's end";
    } else if (size > held) {
      // (Less than a twentieth of a second missing is a header that counted wrong, not a cut.)
      const double missing = byteRate > 0 ? static_cast<double>(size - held) / byteRate : 1;
      char text[96];
      if (byteRate > 0)
        std::snprintf(text, sizeof text, "the file ends %.1f s before its header says", missing);
      else
        std::snprintf(text, sizeof text, "the file ends before its header says");
      if (missing >= 0.05) mend.Warning = text;
    } else {
      break;
    }
    // Past 4 GiB no size fits: the largest has libsndfile read to the end.
    PutLittle32(chunk + 4, whole >= StreamedSize ? StreamedSize : static_cast<uint32_t>(whole));
    mend.Mended = true;
    break;
  }
  const uint64_t riffEnd = 8 + uint64_t{Little32(head.data() + 4)};
  if (Little32(head.data() + 4) == 0 || riffEnd > fileSize + 1) {
    PutLittle32(head.data() + 4, static_cast<uint32_t>(std::min<uint64_t>(fileSize - 8, StreamedSize - 1)));
    mend.Mended = true;
  }
  return mend;
}

std::string FormatName(int format) {
  const int sub = format & SF_FORMAT_SUBMASK;
  switch (format & SF_FORMAT_TYPEMASK) {
    case SF_FORMAT_WAV:
    case SF_FORMAT_WAVEX: return "WAV";
    case SF_FORMAT_AIFF: return "AIFF";
    case SF_FORMAT_AU: return "AU";
    case SF_FORMAT_RAW: return "raw";
    case SF_FORMAT_PAF: return "PAF";
    case SF_FORMAT_SVX: return "8SVX";
    case SF_FORMAT_NIST: return "NIST SPHERE";
    case SF_FORMAT_VOC: return "VOC";
    case SF_FORMAT_IRCAM: return "IRCAM";
    case SF_FORMAT_W64: return "Wave64";
    case SF_FORMAT_MAT4: return "MAT4";
    case SF_FORMAT_MAT5: return "MAT5";
    case SF_FORMAT_PVF: return "PVF";
    case SF_FORMAT_XI: return "XI";
    case SF_FORMAT_HTK: return "HTK";
    case SF_FORMAT_SDS: return "SDS";
    case SF_FORMAT_AVR: return "AVR";
    case SF_FORMAT_SD2: return "Sound Designer II";
    case SF_FORMAT_FLAC: return "FLAC";
    case SF_FORMAT_CAF: return sub == SF_FORMAT_ALAC_16 || sub == SF_FORMAT_ALAC_20 || sub == SF_FORMAT_ALAC_24 ||
                                       sub == SF_FORMAT_ALAC_32
                                   ? "CAF ALAC"
                                   : "CAF";
    case SF_FORMAT_WVE: return "WVE";
    case SF_FORMAT_OGG: return sub == SF_FORMAT_OPUS ? "Ogg Opus" : sub == SF_FORMAT_VORBIS ? "Ogg Vorbis" : "Ogg";
    case SF_FORMAT_MPC2K: return "MPC 2000";
    case SF_FORMAT_RF64: return "RF64";
    case SF_FORMAT_MPEG: return sub == SF_FORMAT_MPEG_LAYER_I ? "MP1" : sub == SF_FORMAT_MPEG_LAYER_II ? "MP2" : "MP3";
    default: return "audio";
  }
}

std::string SampleName(int format) {
  switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8: return "8-bit";
    case SF_FORMAT_PCM_U8: return "unsigned 8-bit";
    case SF_FORMAT_PCM_16:
    case SF_FORMAT_ALAC_16: return "16-bit";
    case SF_FORMAT_PCM_24:
    case SF_FORMAT_ALAC_24: return "24-bit";
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_ALAC_32: return "32-bit";
    case SF_FORMAT_FLOAT: return "float";
    case SF_FORMAT_DOUBLE: return "double";
    case SF_FORMAT_ULAW: return "u-law";
    case SF_FORMAT_ALAW: return "A-law";
    case SF_FORMAT_IMA_ADPCM:
    case SF_FORMAT_MS_ADPCM: return "ADPCM";
    default: return "";
  }
}

// The spectrum looked at for a codec's cut-off: frames of CutOffFrame
// samples (Hann-windowed), their power in CutOffBands bands up to half the rate.
constexpr size_t CutOffFrame = 1024;
constexpr size_t CutOffBands = 64;
// The opening of a recording looked at for a codec's cut-off.
constexpr double CutOffSeconds = 8;
// A codec's band ends this steeply: this many dB down within three bands
// (a kilohertz at 44.1 kHz), and as far down on the mean up to the top band
// looked at (a codec's noise may still fill a band or two there).
constexpr double CutOffDrop = 30;
// Where it may end, as shares of the rate: a converter's own filter ends
// near half the rate, above the highest; below the lowest a codec leaves
// too little to be worth coding.
constexpr double LowestCutOff = 0.15, HighestCutOff = 0.4, TopBand = 0.45;

// The discrete Fourier transform in place (its length a power of two).
void Transform(std::vector<std::complex<double>>& x) {
  const size_t n = x.size();
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; (j & bit) != 0; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(x[i], x[j]);
  }
  for (size_t length = 2; length <= n; length <<= 1) {
    const std::complex<double> turn = std::polar(1.0, -2 * std::numbers::pi / static_cast<double>(length));
    for (size_t i = 0; i < n; i += length) {
      std::complex<double> w = 1;
      for (size_t k = 0; k < length / 2; ++k) {
        const std::complex<double> a = x[i + k], b = x[i + k + length / 2] * w;
        x[i + k] = a + b;
        x[i + k + length / 2] = a - b;
        w *= turn;
      }
    }
  }
}

std::string ConvertHint(const std::string& path) {
  return "convert it to WAV first: ffmpeg -i " + ShellWord(path) + " " + ShellWord(path + ".wav");
}

}  // namespace

// A lossy codec at a low rate (MP3 at 32 kbit/s, Ogg Vorbis at its lowest
// quality) keeps the band below a cut-off well under half the rate and
// leaves nothing above it: the spectrum falls by tens of dB within a few
// hundred hertz, to the file's own rounding. A capture's band falls away
// gently (its hiss goes on above it), its converter's only near half the rate.
// (A file resampled up from a lower rate ends so too, at half that rate.)
double CodecCutOffShare(const std::vector<float>& samples) {
  if (samples.size() < 4 * CutOffFrame) return 0;
  // Each frame's bands; then the mean of the quietest quarter of the frames:
  // the leader's hiss where there is one, not the pulses' harmonics, which
  // fall away fast on their own.
  constexpr size_t perBand = CutOffFrame / 2 / CutOffBands;
  std::vector<std::array<double, CutOffBands>> frames;
  std::vector<std::pair<double, size_t>> loudness;
  std::vector<std::complex<double>> x(CutOffFrame);
  for (size_t at = 0; at + CutOffFrame <= samples.size(); at += CutOffFrame) {
    for (size_t i = 0; i < CutOffFrame; ++i) {
      const double window = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) / CutOffFrame);
      x[i] = samples[at + i] * window;
    }
    Transform(x);
    std::array<double, CutOffBands> bands{};
    double sum = 0;
    for (size_t k = 0; k < CutOffFrame / 2; ++k) {
      bands[k / perBand] += std::norm(x[k]);
      sum += std::norm(x[k]);
    }
    loudness.emplace_back(sum, frames.size());
    frames.push_back(bands);
  }
  std::sort(loudness.begin(), loudness.end());
  std::array<double, CutOffBands> bands{};
  for (size_t q = 0; q < loudness.size() / 4; ++q)
    for (size_t b = 0; b < CutOffBands; ++b) bands[b] += frames[loudness[q].second][b];
  for (double& band : bands) band = 10 * std::log10(band + 1e-30);
  const auto band = [](double share) { return static_cast<size_t>(std::lround(share * 2 * CutOffBands)); };
  const size_t top = band(TopBand);
  for (size_t b = band(LowestCutOff); b <= band(HighestCutOff); ++b) {
    // (Digital silence has no cut-off: the band below must hold something.)
    const double below = bands[b - 2];
    double above = 0;
    for (size_t k = b + 1; k <= top; ++k) above += bands[k];
    above /= static_cast<double>(top - b);
    // (The band falls between b - 2 and b + 1: it is taken to end at b's top.)
    if (below > -250 && below - bands[b + 1] >= CutOffDrop && below - above >= CutOffDrop)
      return static_cast<double>(b + 1) / (2 * CutOffBands);
  }
  return 0;
}

std::string ShellWord(const std::string& name) {
  const bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("._/+-,:@%=", c) != nullptr ||
           (static_cast<unsigned char>(c) & 0x80) != 0;
  });
  if (plain && name[0] != '-') return name;
  std::string word = name[0] == '-' ? "'./" : "'";
  for (char c : name) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return word + "'";
}

// The file as libsndfile reads it, through its virtual I/O: the bytes on
// disk, the first of them as mended.
struct AudioInput::Source {
  int Fd = -1;
  uint64_t Size = 0;
  uint64_t At = 0;
  std::vector<uint8_t> Head;
  bool Failed = false;
  int Error = 0;  // errno of the failed read
  ~Source() {
    if (Fd >= 0) close(Fd);
  }

  static sf_count_t Length(void* self) { return static_cast<sf_count_t>(static_cast<Source*>(self)->Size); }
  static sf_count_t Tell(void* self) { return static_cast<sf_count_t>(static_cast<Source*>(self)->At); }
  static sf_count_t Seek(sf_count_t offset, int whence, void* self) {
    auto* s = static_cast<Source*>(self);
    const auto base = static_cast<sf_count_t>(whence == SEEK_CUR ? s->At : whence == SEEK_END ? s->Size : 0);
    if (base + offset < 0) return -1;
    s->At = static_cast<uint64_t>(base + offset);
    return static_cast<sf_count_t>(s->At);
  }
  static sf_count_t ReadBytes(void* into, sf_count_t count, void* self) {
    auto* s = static_cast<Source*>(self);
    auto* out = static_cast<uint8_t*>(into);
    sf_count_t done = 0;
    while (done < count && s->At < s->Size) {
      if (s->At < s->Head.size()) {
        const auto n = static_cast<size_t>(std::min<uint64_t>(s->Head.size() - s->At, static_cast<uint64_t>(count - done)));
        std::memcpy(out + done, s->Head.data() + s->At, n);
        s->At += n;
        done += static_cast<sf_count_t>(n);
        continue;
      }
      const ssize_t got = pread(s->Fd, out + done, static_cast<size_t>(count - done), static_cast<off_t>(s->At));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        if (got < 0) {
          s->Failed = true;
          s->Error = errno;
        }
        break;
      }
      s->At += static_cast<uint64_t>(got);
      done += got;
    }
    return done;
  }
  static sf_count_t WriteBytes(const void*, sf_count_t, void*) { return 0; }
};

struct AudioInput::Resampler {
  soxr_t Handle = nullptr;
  ~Resampler() {
    if (Handle != nullptr) soxr_delete(Handle);
  }
};

AudioInput::AudioInput(const std::string& path) : Path(path), Bytes(std::make_unique<Source>()) {
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) throw InputError(path + ": is a folder, not a recording");
  Source& source = *Bytes;
  source.Fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (source.Fd < 0) throw InputError(path + ": cannot open it: " + std::strerror(errno));
  struct stat status {};
  if (fstat(source.Fd, &status) != 0) throw InputError(path + ": cannot read it: " + std::strerror(errno));
  source.Size = static_cast<uint64_t>(std::max<off_t>(0, status.st_size));
  source.Head.resize(static_cast<size_t>(std::min<uint64_t>(HeadBytes, source.Size)));
  size_t got = 0;
  while (got < source.Head.size()) {
    const ssize_t n = pread(source.Fd, source.Head.data() + got, source.Head.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw InputError(path + ": cannot read it: " + std::strerror(errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  source.Head.resize(got);
  std::vector<uint8_t>& head = source.Head;
  if (head.empty()) throw InputError(path + ": the file is empty");
  if (LooksLikeText(head)) throw InputError(path + ": is a text file, not a recording");
  const std::vector<uint8_t> asWritten = head;
  const WaveMend mend = MendWaveHeader(head, source.Size);
  FileWarning = mend.Warning;

  SF_VIRTUAL_IO io{&Source::Length, &Source::Seek, &Source::ReadBytes, &Source::WriteBytes, &Source::Tell};
  SF_INFO info{};
  SNDFILE* file = sf_open_virtual(&io, SFM_READ, &info, &source);
  if (file == nullptr) {
    const std::string problem = sf_strerror(nullptr);
    if (const std::optional<Kind> kind = ForeignKind(asWritten)) {
      if (kind->Sound) throw InputError(path + ": is " + kind->Name + ", which tolvane-prep does not read; " + ConvertHint(path));
      throw InputError(path + ": is " + kind->Name + ", not a recording");
    }
    if (HasAudioMagic(asWritten))
      throw InputError(path + ": cannot read it as audio (" + problem + "); if it plays elsewhere, " + ConvertHint(path));
    if (!NamedRaw(path) && !LooksLikeRawSamples(asWritten))
      throw InputError(path + ": is no sound file that tolvane-prep reads, and its bytes do not look like a raw "
                              "recording (unsigned 8-bit samples); if it is a recording, " + ConvertHint(path));
    if (LooksLike16BitSamples(asWritten))
      throw InputError(path + ": holds 16-bit samples, not the unsigned 8-bit ones of a raw recording; convert it "
                              "to WAV first, with its rate and channels: sox -t raw -r RATE -e signed -b 16 -c 1 " +
                       ShellWord(path) + " " + ShellWord(path + ".wav"));
    // The raw recording tolvane reads.
    source.At = 0;
    info = SF_INFO{};
    info.samplerate = 22050;
    info.channels = 1;
    info.format = SF_FORMAT_RAW | SF_FORMAT_PCM_U8;
    file = sf_open_virtual(&io, SFM_READ, &info, &source);
    if (file == nullptr) throw InputError(path + ": cannot read it: " + sf_strerror(nullptr));
    Description = "raw unsigned 8-bit 22050 Hz mono";
  } else {
    Description = FormatName(info.format);
    const int sub = info.format & SF_FORMAT_SUBMASK;
    Lossy = sub == SF_FORMAT_VORBIS || sub == SF_FORMAT_OPUS || (info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG;
    const std::string sample = SampleName(info.format);
    if (!sample.empty()) Description += " " + sample;
    Description += " " + std::to_string(info.samplerate) + " Hz " +
                   (info.channels == 1 ? std::string("mono")
                                       : info.channels == 2 ? std::string("stereo")
                                                            : std::to_string(info.channels) + " channels");
  }
  File.reset(file);
  if (info.channels < 1) throw InputError(path + ": has no channels");
  if (info.samplerate < MinimumRate)
    throw InputError(path + ": its rate of " + std::to_string(info.samplerate) +
                     " Hz is too low; at least 8000 Hz is needed");
  if (info.samplerate > HighestRate)
    throw InputError(path + ": its rate of " + std::to_string(info.samplerate) +
                     " Hz is too high; at most 768000 Hz is read");
  ChannelCount = info.channels;
  InRate = info.samplerate;
  {
    // The opening, its channels averaged, looked at for a codec's cut-off;
    // then read again from the start.
    std::vector<float> opening;
    std::vector<float> block(4096 * static_cast<size_t>(info.channels));
    // (At most 8 s at 48 kHz: a file at 384 kHz gives its first second.)
    const auto most = static_cast<size_t>(CutOffSeconds * std::min(info.samplerate, 48000));
    opening.reserve(most + 4096);
    while (opening.size() < most) {
      const sf_count_t frames = sf_readf_float(file, block.data(), 4096);
      if (frames <= 0) break;
      for (sf_count_t i = 0; i < frames; ++i) {
        float sum = 0;
        for (int c = 0; c < info.channels; ++c) sum += block[static_cast<size_t>(i * info.channels + c)];
        opening.push_back(sum / static_cast<float>(info.channels));
      }
    }
    CutOff = CodecCutOffShare(opening) * InRate;
    if (sf_seek(file, 0, SEEK_SET) != 0) throw InputError(path + ": cannot read it again from its start");
  }
  OutRate = InRate;
  if (InRate > HighestWorkingRate) {
    OutRate = InRate / std::ceil(InRate / 48000);
    Resample = std::make_unique<Resampler>();
    soxr_error_t problem = nullptr;
    const soxr_io_spec_t samples = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_LQ, 0);
    Resample->Handle = soxr_create(InRate, OutRate, static_cast<unsigned>(ChannelCount), &problem, &samples, &quality, nullptr);
    if (problem != nullptr) throw InputError(path + ": cannot resample it: " + problem);
  }
  Expected = info.frames > 0 ? static_cast<int64_t>(static_cast<double>(info.frames) * OutRate / InRate) : 0;
}

AudioInput::~AudioInput() = default;

void AudioInput::Closer::operator()(void* file) const { sf_close(static_cast<SNDFILE*>(file)); }

// (Not after a lossy codec: there the copies are no longer alike enough to
// tell from neighbouring bits of the same value.)
void AudioInput::TakeOutRepeats() {
  if (!Repeats && !Lossy && CutOff == 0) Repeats = std::make_unique<RepeatRemover>(InRate, ChannelCount);
}

const std::vector<RepeatTakenOut>& AudioInput::RepeatsTakenOut() const {
  static const std::vector<RepeatTakenOut> none;
  return Repeats ? Repeats->TakenOut() : none;
}

double AudioInput::RecordingSeconds(double seconds) const {
  if (!Repeats || Repeats->TakenOut().empty()) return seconds;
  const auto frame = static_cast<int64_t>(std::floor(seconds * InRate));
  return seconds + static_cast<double>(Repeats->RecordingFrame(frame) - frame) / InRate;
}

// The file's frames at its own rate, less the blocks played twice where they are taken out.
size_t AudioInput::ReadSource(float* frames, size_t count) {
  auto* file = static_cast<SNDFILE*>(File.get());
  const auto channels = static_cast<size_t>(ChannelCount);
  auto readFrames = [&](float* into, size_t n) {
    const sf_count_t got = sf_readf_float(file, into, static_cast<sf_count_t>(n));
    if (sf_error(file) != SF_ERR_NO_ERROR || Bytes->Failed)
      throw InputError(Path + ": reading failed: " + (Bytes->Failed ? std::strerror(Bytes->Error) : sf_strerror(file)));
    // A header with nothing after it can be read no more than an empty file.
    if (got <= 0 && !AnyFrames) throw InputError(Path + ": holds no sound (a header and no samples)");
    AnyFrames = true;
    return got > 0 ? static_cast<size_t>(got) : size_t{0};
  };
  if (!Repeats) return readFrames(frames, count);
  while (Cleaned.size() - CleanedAt < count * channels && !SourceDone) {
    if (CleanedAt > 0) {
      Cleaned.erase(Cleaned.begin(), Cleaned.begin() + static_cast<std::ptrdiff_t>(CleanedAt));
      CleanedAt = 0;
    }
    Raw.resize(count * channels);
    const size_t got = readFrames(Raw.data(), count);
    if (got == 0) {
      Repeats->Finish(Cleaned);
      SourceDone = true;
    } else {
      Repeats->Process(Raw.data(), got, Cleaned);
    }
  }
  const size_t n = std::min(count, (Cleaned.size() - CleanedAt) / channels);
  std::copy_n(Cleaned.begin() + static_cast<std::ptrdiff_t>(CleanedAt), n * channels, frames);
  CleanedAt += n * channels;
  return n;
}

size_t AudioInput::Read(float* frames, size_t count) {
  const auto channels = static_cast<size_t>(ChannelCount);
  if (!Resample) return ReadSource(frames, count);

  // Input frames wait in Pending until the resampler has taken them.
  while (true) {
    if (PendingAt == PendingFrames && !InputDone) {
      Pending.resize(count * channels * 2);
      PendingFrames = ReadSource(Pending.data(), count * 2);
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
