// tolvane-prep as a user meets it: recordings in every format it reads, bad
// inputs, the names it writes, and impaired sides whose programs must come
// back through it and tolvane byte for byte.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <numbers>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../list/image_builder.h"
#include "biquad.h"
#include "front_end.h"
#include "prep.h"
#include "tape_decoder.h"
#include "tape_impair.h"
#include "corpus.h"
#include "other_renderers.h"
#include "tape_synth.h"
#include "test_support.h"

namespace {

struct PrepRun {
  int Status;
  std::string Out, Err;
};

PrepRun Prep(const std::vector<std::string>& parameters) {
  std::ostringstream out, err;
  const int status = RunPrep(parameters, out, err);
  return {status, out.str(), err.str()};
}

// Case `index` of a class's draw, `side` its programs, written as SIDE.WAV and prepared.
PrepRun PrepDrawnCase(const char* className, unsigned index, unsigned draw, const std::vector<tape_impair::Program>& side) {
  tape_impair::Case c = tape_impair::DrawCase(className, index, draw, side);
  c.Plan.Programs = side;
  tape_impair::WriteSide(c.Plan, "SIDE.WAV", tape_impair::FileFormat::Wav16);
  return Prep({"SIDE.WAV", "-f"});
}

std::vector<std::string> FilesHere() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("."))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A short program: a REM of mixed bytes, `salt` telling programs apart.
std::vector<uint8_t> SmallImage(size_t length, uint8_t salt) {
  return listtest::RemImage(length, [salt](size_t offset) { return static_cast<uint8_t>(offset * 7 + salt); });
}

std::vector<uint8_t> Remarks(const char* changed = "FIRST");
std::vector<float> SaveWithGaps(const std::vector<uint8_t>& image, const std::string& name, std::vector<double> gaps);

// The clean save of `image` at `rate`, as floating-point samples of about
// `level` full scale.
std::vector<float> CleanSave(const std::vector<uint8_t>& image, const std::string& name, unsigned rate,
                             double level = 0.4) {
  SynthOptions options;
  options.SampleRate = rate;
  options.LeaderMs = 800;
  options.TrailerMs = 600;
  const std::vector<uint8_t> raw = SynthesiseRecording(image, name, options);
  std::vector<float> samples(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) samples[i] = static_cast<float>((raw[i] - 128) / 100.0 * level);
  return samples;
}

// The bursts of a clean save (pulses less than half a millisecond apart): the
// first and last sample of each.
std::vector<std::pair<size_t, size_t>> Bursts(const std::vector<float>& save, unsigned rate) {
  std::vector<std::pair<size_t, size_t>> bursts;
  size_t last = 0;
  for (size_t i = 0; i < save.size(); ++i) {
    if (std::abs(save[i]) < 0.05f) continue;
    if (bursts.empty() || i - last > rate / 2000) bursts.push_back({i, i});
    bursts.back().second = i;
    last = i;
  }
  return bursts;
}

// `mono` on every channel, or on channel `only` alone (from 0) with hiss on the others.
void WriteSound(const std::string& path, const std::vector<float>& mono, unsigned rate, int channels, int format,
                int only = -1) {
  SF_INFO info{};
  info.samplerate = static_cast<int>(rate);
  info.channels = channels;
  info.format = format;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(file, nullptr) << path << ": " << sf_strerror(nullptr);
  std::vector<float> frames;
  std::mt19937 random(5);
  std::normal_distribution<float> hiss(0, 0.02f);
  for (float s : mono)
    for (int c = 0; c < channels; ++c) frames.push_back(only < 0 || c == only ? s : hiss(random));
  sf_writef_float(file, frames.data(), static_cast<sf_count_t>(mono.size()));
  sf_close(file);
}

std::vector<uint8_t> DecodeWithTolvane(const std::string& raw, int& status) {
  const RunOutcome run = RunTolvane({raw, "-q", "-b"});
  status = run.Status;
  std::string image = raw.substr(0, raw.size() - 3) + (raw.back() == 'W' ? "P" : "p");
  return FileExists(image) ? ReadBytes(image) : std::vector<uint8_t>{};
}

class PrepTest : public testing::Test {
 protected:
  ScratchFolder Folder;
};

struct FormatCase {
  const char* File;
  unsigned Rate;
  int Channels;
  int Format;
  const char* Label;  // as the summary line names it
};

TEST_F(PrepTest, ReadsEveryFormatAndRate) {
  const std::vector<uint8_t> image = SmallImage(160, 3);
  const FormatCase cases[] = {
      {"PCM16.WAV", 44100, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16, "WAV 16-bit 44100 Hz stereo"},
      {"PCM24.WAV", 48000, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_24, "WAV 24-bit 48000 Hz stereo"},
      {"PCM32.WAV", 44100, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_32, "WAV 32-bit"},
      {"U8.WAV", 22050, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_U8, "WAV unsigned 8-bit"},
      {"FLOAT.WAV", 48000, 1, SF_FORMAT_WAV | SF_FORMAT_FLOAT, "WAV float"},
      {"EXT.WAV", 44100, 2, SF_FORMAT_WAVEX | SF_FORMAT_PCM_16, "WAV 16-bit"},
      {"FLAC.FLAC", 44100, 2, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, "FLAC 16-bit"},
      {"AIFF.AIFF", 44100, 1, SF_FORMAT_AIFF | SF_FORMAT_PCM_16, "AIFF 16-bit"},
      {"OGG.OGG", 44100, 1, SF_FORMAT_OGG | SF_FORMAT_VORBIS, "Ogg Vorbis 44100 Hz mono"},
      {"MP3.MP3", 44100, 1, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, "MP3 44100 Hz mono"},
      {"HIGH.WAV", 96000, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_24, "WAV 24-bit 96000 Hz"},  // resampled
      {"LOW.WAV", 8000, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16, "WAV 16-bit 8000 Hz"},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.File);
    WriteSound(c.File, CleanSave(image, "FORMAT", c.Rate), c.Rate, c.Channels, c.Format);
    const PrepRun run = Prep({c.File});
    EXPECT_EQ(run.Status, PrepClean) << run.Out << run.Err;
    EXPECT_NE(run.Out.find(std::string(", ") + c.Label), std::string::npos) << run.Out;
    const std::string stem = std::filesystem::path(c.File).stem().string();
    int status = -1;
    EXPECT_EQ(DecodeWithTolvane(stem + "1.RAW", status), image);
    EXPECT_EQ(status, 0);
  }
  // A WAV written by a recorder into a pipe: its sizes left at their largest, the samples to the file's end.
  WriteSound("STREAM.WAV", CleanSave(image, "STREAMED", 44100), 44100, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  std::vector<uint8_t> streamed = ReadBytes("STREAM.WAV");
  std::fill(streamed.begin() + 4, streamed.begin() + 8, 0xFF);    // the RIFF size
  std::fill(streamed.begin() + 40, streamed.begin() + 44, 0xFF);  // the data chunk's size
  WriteBytes("STREAM.WAV", streamed);
  EXPECT_EQ(Prep({"STREAM.WAV"}).Status, PrepClean);
  int streamedStatus = -1;
  EXPECT_EQ(DecodeWithTolvane("STREAM1.RAW", streamedStatus), image);
  // A file with no audio header is the raw recording tolvane reads.
  SynthOptions options;
  WriteBytes("PLAIN.RAW", SynthesiseRecording(image, "RAW", options));
  const PrepRun run = Prep({"PLAIN.RAW"});
  EXPECT_EQ(run.Status, PrepClean) << run.Out << run.Err;
  EXPECT_NE(run.Out.find("\"RAW\""), std::string::npos) << run.Out;
  int status = -1;
  EXPECT_EQ(DecodeWithTolvane("PLAIN1.RAW", status), image);
  // A file that is really called "-" is read like any other.
  WriteBytes("-", ReadBytes("PLAIN.RAW"));
  const PrepRun dash = Prep({"-", "--list"});
  EXPECT_EQ(dash.Status, PrepClean) << dash.Out << dash.Err;
  EXPECT_NE(dash.Out.find("\"RAW\""), std::string::npos) << dash.Out;
}

TEST_F(PrepTest, BadInputsFailWithTheirNameAndWriteNothing) {
  WriteBytes("EMPTY.WAV", {});
  WriteSound("NOSOUND.WAV", {}, 44100, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16);  // a header, a data chunk of 0 bytes
  const std::string text = "Side A: a game, then a second one.\nRecorded in 1983.\n";
  WriteBytes("NOTES.TXT", std::vector<uint8_t>(text.begin(), text.end()));
  WriteSound("SLOW.WAV", std::vector<float>(4000, 0.0f), 4000, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  // (a damaged header's rate: read at it, a few samples would take gigabytes)
  WriteSound("FAST.WAV", std::vector<float>(4000, 0.0f), 1350000000, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  std::filesystem::create_directory("FOLDER.WAV");
  const std::vector<std::string> before = FilesHere();

  const struct {
    const char* File;
    const char* Says;
  } cases[] = {
      {"MISSING.WAV", "cannot open"}, {"FOLDER.WAV", "folder"}, {"NOTES.TXT", "text"},
      {"EMPTY.WAV", "empty"},         {"NOSOUND.WAV", "no sound"}, {"SLOW.WAV", "too low"},
      {"FAST.WAV", "too high"},       {"-", "not standard input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.File);
    const PrepRun run = Prep({c.File});
    EXPECT_EQ(run.Status, PrepFailed);
    EXPECT_NE(run.Err.find(c.File), std::string::npos) << run.Err;
    EXPECT_NE(run.Err.find(c.Says), std::string::npos) << run.Err;
    EXPECT_EQ(FilesHere(), before);
  }
}

bool HaveFfmpeg() { return std::system("command -v ffmpeg >/dev/null 2>&1") == 0; }

// Recordings as users bring them: containers it does not read, a WAV cut
// short or whose header was never finished, a channel of many, and the
// command line's edges. Each row makes its file and says what the run gives;
// a failure writes nothing.
TEST_F(PrepTest, RecordingsAsUsersHaveThem) {
  const std::vector<uint8_t> image = SmallImage(160, 4);
  const std::vector<float> save = CleanSave(image, "USER", 44100);
  constexpr int Wav16 = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  const auto wave = [&](const std::string& name) { WriteSound(name, save, 44100, 1, Wav16); };
  // A WAV whose header promises 3.2 s more than the file holds.
  const auto cut = [&](const std::string& name) {
    std::vector<float> longer = save;
    longer.resize(save.size() + 4 * 44100, 0.0f);
    WriteSound(name, longer, 44100, 1, Wav16);
    std::vector<uint8_t> bytes = ReadBytes(name);
    bytes.resize(bytes.size() - static_cast<size_t>(3.2 * 44100) * 2);
    WriteBytes(name, bytes);
  };
  // A recorder writing into a pipe leaves sizes that stand for "unknown".
  const auto piped = [&](const std::string& name) {
    wave(name);
    std::vector<uint8_t> bytes = ReadBytes(name);
    const uint8_t unknown[] = {0x00, 0xF0, 0xFF, 0x7F};
    std::copy(unknown, unknown + 4, bytes.begin() + 4);
    std::copy(unknown, unknown + 4, bytes.begin() + 40);
    WriteBytes(name, bytes);
  };
  // A recorder stopped before it wrote the sizes: both are 0.
  const auto unfinished = [&](const std::string& name) {
    wave(name);
    std::vector<uint8_t> bytes = ReadBytes(name);
    std::fill(bytes.begin() + 4, bytes.begin() + 8, 0);
    std::fill(bytes.begin() + 40, bytes.begin() + 44, 0);
    WriteBytes(name, bytes);
  };
  const auto converted = [&](const char* codec) {
    return [&, codec](const std::string& name) {
      wave("SOURCE.WAV");
      const std::string command = std::string("ffmpeg -nostdin -loglevel error -y -i SOURCE.WAV -c:a ") + codec + " '" +
                                  name + "' </dev/null";
      ASSERT_EQ(std::system(command.c_str()), 0) << command;
      std::filesystem::remove("SOURCE.WAV");
    };
  };
  const auto random = [](const std::string& name) {
    std::mt19937 bytes(3);
    std::vector<uint8_t> noise(200000);
    for (uint8_t& b : noise) b = static_cast<uint8_t>(bytes());
    WriteBytes(name, noise);
  };
  const auto fourChannels = [&](const std::string& name) { WriteSound(name, save, 44100, 4, Wav16, 2); };
  const auto headerless = [&](const std::string& name) { WriteBytes(name, SynthesiseRecording(image, "USER", {})); };
  // An editor's "raw" export of a capture, its hiss and all: signed 16-bit
  // little-endian samples, no header.
  const auto sixteenBit = [&](const std::string& name) {
    std::mt19937 draw(5);
    std::normal_distribution<float> hiss(0, 0.002f);
    std::vector<uint8_t> bytes;
    for (const float x : save) {
      const auto v = static_cast<uint16_t>(static_cast<int16_t>(std::lround((x * 0.5f + hiss(draw)) * 32767)));
      bytes.push_back(static_cast<uint8_t>(v & 0xFF));
      bytes.push_back(static_cast<uint8_t>(v >> 8));
    }
    WriteBytes(name, bytes);
  };

  const struct {
    const char* File;
    std::function<void(const std::string&)> Make;
    std::vector<std::string> Before, After;  // the options before and after the file's name
    int Status;
    std::vector<std::string> Says;  // in the report or the messages
    bool NeedsFfmpeg = false;
  } cases[] = {
      {"MY PHONE.M4A", converted("aac"), {}, {}, PrepFailed,
       {"an MP4/M4A file", "ffmpeg -i 'MY PHONE.M4A' 'MY PHONE.M4A.wav'"}, true},
      {"TAPE.WMA", converted("wmav2"), {}, {}, PrepFailed, {"a WMA/ASF file", "ffmpeg -i TAPE.WMA TAPE.WMA.wav"}, true},
      {"NOISE.M4A", random, {}, {}, PrepFailed, {"do not look like a raw recording", "ffmpeg -i NOISE.M4A"}},
      {"TAPE.BIN", headerless, {}, {}, PrepClean, {"raw unsigned 8-bit", "-> TAPE1.RAW"}},
      {"EXPORT.RAW", sixteenBit, {}, {}, PrepFailed, {"holds 16-bit samples", "sox -t raw -r RATE -e signed -b 16"}},
      {"CUT.WAV", cut, {}, {}, PrepWarnings, {"-> CUT1.RAW", "warning the file ends 3.2 s before its header says"}},
      {"ZERO.WAV", unfinished, {}, {}, PrepWarnings, {"-> ZERO1.RAW", "header was never finished"}},
      {"PIPE.WAV", piped, {}, {}, PrepClean, {"-> PIPE1.RAW"}},
      {"FOUR.WAV", fourChannels, {}, {}, PrepClean, {"4 channels", "-> FOUR1.RAW"}},
      {"FOUR.WAV", fourChannels, {"--channel", "3"}, {}, PrepClean, {"-> FOUR1.RAW"}},
      {"FOUR.WAV", fourChannels, {"--channel=1"}, {}, PrepNothingFound, {"no program found"}},
      {"FOUR.WAV", fourChannels, {"--channel", "5"}, {}, PrepFailed, {"FOUR.WAV has 4 channels: --channel 5 asks for"}},
      {"MONO.WAV", wave, {}, {"--channel", "right"}, PrepFailed, {"MONO.WAV is mono: --channel right asks for"}},
      {"-F.WAV", wave, {"--list", "--"}, {}, PrepClean, {"\"USER\"", "-F.WAV: "}},
      {"--list", wave, {"-f", "--"}, {}, PrepClean, {"-> --list1.raw"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.File) + " " + testing::PrintToString(c.Before) + testing::PrintToString(c.After));
    if (c.NeedsFfmpeg && !HaveFfmpeg()) {
      std::cout << c.File << " skipped: ffmpeg is not installed, so no such file can be made\n";
      continue;
    }
    c.Make(c.File);
    const std::vector<std::string> before = FilesHere();
    std::vector<std::string> parameters = c.Before;
    parameters.push_back(c.File);
    parameters.insert(parameters.end(), c.After.begin(), c.After.end());
    const PrepRun run = Prep(parameters);
    EXPECT_EQ(run.Status, c.Status) << run.Out << run.Err;
    for (const std::string& text : c.Says)
      EXPECT_NE((run.Out + run.Err).find(text), std::string::npos) << text << "\n" << run.Out << run.Err;
    if (c.Status == PrepFailed) {
      EXPECT_EQ(FilesHere(), before);
    } else {
      const std::vector<std::string> written = FilesHere();
      for (const std::string& name : written) {
        if (name.size() < 4 || name.substr(name.size() - 4) != (name.back() == 'W' ? ".RAW" : ".raw") || name == c.File) continue;
        int status = -1;
        EXPECT_EQ(DecodeWithTolvane(name, status), image) << name;
      }
    }
    for (const std::string& name : FilesHere()) std::filesystem::remove(name);
  }
}

TEST_F(PrepTest, NoiseAloneGivesNoProgram) {
  std::mt19937 random(7);
  std::normal_distribution<float> hiss(0, 0.1f);
  std::vector<float> noise(44100 * 20);
  for (float& s : noise) s = hiss(random);
  // A burst of tone and a click as well: neither is a program.
  for (size_t i = 44100 * 5; i < 44100 * 7; ++i) noise[i] += 0.4f * std::sin(static_cast<float>(i) * 0.475f);
  noise[44100 * 12] = 0.95f;
  WriteSound("NOISE.WAV", noise, 44100, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  const PrepRun run = Prep({"NOISE.WAV"});
  EXPECT_EQ(run.Status, PrepNothingFound) << run.Out;
  EXPECT_NE(run.Out.find("no program found"), std::string::npos) << run.Out;
  // Hiss's bursts fall at every spacing: they tell no speed to try.
  EXPECT_EQ(run.Out.find("try --speed"), std::string::npos) << run.Out;
  EXPECT_EQ(FilesHere(), std::vector<std::string>{"NOISE.WAV"});
}

// Impaired sides of two or three programs, the faults of real captures each at
// a strength a worn tape and a so-so deck give: every program must come back
// through tolvane-prep and tolvane byte for byte, with status 0 from both.
TEST_F(PrepTest, ImpairedSidesComeBackByteForByte) {
  using namespace tape_impair;
  std::vector<Program> programs;
  for (const uint16_t length : {uint16_t{170}, uint16_t{240}, uint16_t{200}}) {
    programs.push_back({"PROG" + std::to_string(length), SmallImage(length, static_cast<uint8_t>(length))});
  }
  const auto faults = [](auto change) {
    Faults f;
    f.Level = 0.5;
    change(f);
    return f;
  };
  const struct {
    const char* Name;
    Faults Impairments;
    size_t Programs;
    unsigned Rate;
    FileFormat Format;
    std::vector<Stretch> Stretches;
  } cases[] = {
      {"deck", faults([](Faults& f) {
         f.HighPassHz = 250, f.HighPassQ = 1.3, f.LowPassHz = 2800, f.HissDb = -22, f.Channels = 2;
       }), 2, 44100, FileFormat::Wav16, {}},
      {"mains", faults([](Faults& f) { f.HumDb = -4, f.DcOffset = 0.3, f.Inverted = true; }), 3, 48000,
       FileFormat::Wav24, {Stretch::None, Stretch::Music, Stretch::Tone}},
      {"speed", faults([](Faults& f) {
         f.Speed = 1.08, f.WowPercent = 1.2, f.FlutterPercent = 0.4, f.DriftDb = 6, f.Fades = 1, f.FadeDb = -10;
       }), 2, 44100, FileFormat::Flac, {}},
      {"heads", faults([](Faults& f) {
         f.Channels = 2, f.AzimuthUs = 150, f.LeftGain = 0, f.Speed = 0.93;
       }), 2, 48000, FileFormat::WavFloat, {Stretch::Speech}},
      {"handling", faults([](Faults& f) { f.Level = 3, f.Clunks = true, f.BuzzSeconds = 2; }), 3, 44100,
       FileFormat::Wav16, {Stretch::Click, Stretch::Noise}},
      {"raw", faults([](Faults& f) { f.HighPassHz = 120, f.LowPassHz = 3500, f.HissDb = -25; }), 2, 22050,
       FileFormat::RawU8, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    SidePlan layout;
    layout.SampleRate = c.Rate;
    layout.Impairments = c.Impairments;
    layout.Programs.assign(programs.begin(), programs.begin() + static_cast<long>(c.Programs));
    layout.Stretches = c.Stretches;
    layout.LeaderSeconds = 2;
    layout.GapSeconds = 1;
    layout.Seed = 11;
    const std::string side = std::string("SIDE.") + FormatExtension(c.Format);
    WriteSide(layout, side, c.Format);
    const PrepRun run = Prep({side, "-f"});
    EXPECT_EQ(run.Status, PrepClean) << run.Out << run.Err;
    const std::vector<std::string> names = OutputNames(side, c.Programs);
    for (size_t p = 0; p < c.Programs; ++p) {
      int status = -1;
      EXPECT_EQ(DecodeWithTolvane(names[p], status), programs[p].Image) << names[p] << "\n" << run.Out;
      EXPECT_EQ(status, 0) << names[p];
      EXPECT_NE(run.Out.find("\"" + programs[p].Name + "\""), std::string::npos) << run.Out;
    }
    for (const std::string& name : FilesHere()) std::filesystem::remove(name);
  }
}

// Real programs as a ZX81 saves them (the bytes up to E_LINE) on sides of a
// good tape: 1K programs whose code lies over the system variables, a name of
// one letter, a name whose first bit follows the leader's hiss. Each must be
// found, named in full and come back exact.
TEST_F(PrepTest, RealProgramsOnAGoodSideComeBackNamedInFull) {
  const std::optional<std::filesystem::path> folder = RealProgramsFolder();
  if (!folder) GTEST_SKIP() << "the folder of real ZX81 programs is not beside the project";
  using namespace tape_impair;
  const struct {
    const char* File;
    const char* Name;
  } programs[] = {
      {"wild/rcar.p", "RCAR"},          // VERSN 195: code over the system variables
      {"wild/falkens1k.p", "FALKEN"},   // the program starts at 16448, over PRBUFF
      {"eel.p", "E"},
      {"wild/1k2b.p", "1K2B"},
      {"wild/test_vars.p", "TESTV"},
  };
  std::vector<Program> side;
  for (const auto& p : programs) {
    std::vector<uint8_t> image = ReadBytes((*folder / p.File).string());
    ASSERT_GE(image.size(), 13u) << p.File;
    image.resize(image[11] + 256u * image[12] - 16393u);
    side.push_back({p.Name, image});
  }
  for (const unsigned draw : {1u, 2u}) {
    SCOPED_TRACE(draw);
    const PrepRun run = PrepDrawnCase("good", 0, draw, side);
    // (The second draw's dropouts fall where the check of these programs'
    // own layouts cannot vouch for the bits: exact, but not trusted as such.)
    if (draw == 1) {
      EXPECT_EQ(run.Status, PrepClean) << run.Out << run.Err;
    }
    EXPECT_NE(run.Out.find("5 programs found, 5 written"), std::string::npos) << run.Out;
    const std::vector<std::string> names = OutputNames("SIDE.WAV", side.size());
    for (size_t k = 0; k < side.size(); ++k) {
      int status = -1;
      EXPECT_EQ(DecodeWithTolvane(names[k], status), side[k].Image) << programs[k].File << "\n" << run.Out;
      EXPECT_EQ(status, 0) << programs[k].File;
      EXPECT_NE(run.Out.find("\"" + side[k].Name + "\""), std::string::npos) << run.Out;
    }
  }
}

TEST_F(PrepTest, DropoutIsReportedWithItsTimeAndStatusThree) {
  std::vector<float> save = CleanSave(SmallImage(200, 1), "GAP", 44100);
  // 30 ms of nothing at 2.0 s, in the middle of the image.
  std::fill(save.begin() + 88200, save.begin() + 88200 + 1323, 0.0f);
  WriteSound("GAP.WAV", save, 44100, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  const PrepRun run = Prep({"GAP.WAV"});
  EXPECT_EQ(run.Status, PrepWarnings) << run.Out;
  EXPECT_NE(run.Out.find("00:02.0 dropout"), std::string::npos) << run.Out;
  EXPECT_NE(run.Out.find("-> GAP1.RAW"), std::string::npos) << run.Out;
  EXPECT_TRUE(FileExists("GAP1.RAW"));
}

// Recordings other than a clean save of the project's synthesiser: another
// renderer's sine bursts with a short leader and nothing after the last
// pulse; a side whose copies of each program were printed through from the
// next layer of tape; a capture that repeats or drops a block of samples.
// Each program comes back exact with status 0, or (a glitch) with status 3
// and a warning.
TEST_F(PrepTest, OtherRenderingsAndCaptureFaults) {
  using namespace tape_impair;
  const std::vector<Program> programs = {{"A", SmallImage(180, 2)}, {"SECOND", Remarks()}};
  const auto clean = [](auto change) {
    SidePlan plan;
    plan.Impairments.Level = 0.5;
    plan.Impairments.HissDb = -45;
    plan.LeaderSeconds = 4;
    plan.Seed = 5;
    change(plan);
    return plan;
  };
  const struct {
    const char* What;
    SidePlan Plan;
    bool SineBursts;
    bool MayWarn;
    const char* Says;
  } cases[] = {
      {"sine bursts", {}, true, false, ""},
      {"print-through", clean([](SidePlan& p) { p.Impairments.PrintThroughDb = -40; }), false, false,
       "print-through before program 1"},
      {"glitch", clean([](SidePlan& p) { p.Impairments.Glitches = 1; }), false, true, ""},
      {"glitches", clean([](SidePlan& p) { p.Impairments.Glitches = 1, p.Seed = 9; }), false, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    SidePlan plan = c.Plan;
    plan.Programs = programs;
    const std::vector<ProgramSpan> spans =
        c.SineBursts ? [&] {
          const Side side = RenderSineBursts(programs, 44100);
          WriteSide(side, "SIDE.WAV", FileFormat::Wav16);
          return side.Spans;
        }()
                     : WriteSide(plan, "SIDE.WAV", FileFormat::Wav16);
    const PrepRun run = Prep({"SIDE.WAV", "-f"});
    const std::vector<std::string> names = OutputNames("SIDE.WAV", programs.size());
    bool exact = true;
    for (size_t k = 0; k < programs.size(); ++k) {
      int status = -1;
      exact = exact && DecodeWithTolvane(names[k], status) == programs[k].Image && status == 0;
    }
    if (!c.MayWarn || run.Status == PrepClean) {
      EXPECT_TRUE(exact) << run.Out;
      EXPECT_EQ(run.Status, PrepClean) << run.Out;
    } else {
      EXPECT_EQ(run.Status, PrepWarnings) << run.Out;
      EXPECT_NE(run.Out.find(" warning"), std::string::npos) << run.Out;
    }
    EXPECT_NE(run.Out.find(c.Says), std::string::npos) << run.Out;
    EXPECT_EQ(std::count(run.Out.begin(), run.Out.end(), '\n'), 3) << run.Out;  // two programs and the summary
    (void)spans;
    for (const std::string& name : FilesHere()) std::filesystem::remove(name);
  }
}

// What cannot be read whole is still reported, at its time: a program cut
// off halfway gets a line of its own; one cut in its last byte, the
// variables' end marker, is written with a warning; an image shorter than
// the system variables (a loader that makes LOAD stop early) is a program.
TEST_F(PrepTest, EveryProgramLikeStretchIsReported) {
  const std::vector<uint8_t> whole = Remarks();
  std::vector<uint8_t> shortImage = SmallImage(160, 6);
  shortImage.resize(105);
  shortImage[11] = static_cast<uint8_t>((16393 + 105) & 0xFF);
  shortImage[12] = static_cast<uint8_t>((16393 + 105) >> 8);
  const std::vector<float> save = CleanSave(whole, "CUT", 44100);
  // Where the last pulse of the save is: the samples go quiet for its trailer.
  size_t last = save.size();
  while (last > 0 && std::abs(save[last - 1]) < 0.01f) --last;
  const struct {
    const char* What;
    std::vector<float> Side;
    int Status;
    std::vector<std::string> Says;
    const std::vector<uint8_t>* Written;
  } cases[] = {
      {"cut halfway", std::vector<float>(save.begin(), save.begin() + static_cast<long>(save.size() / 2)), PrepWarnings,
       {"00:00.8-00:0", "a program could not be read: \"CUT\", the signal ends after ", "no program found"}, nullptr},
      {"last byte cut", std::vector<float>(save.begin(), save.begin() + static_cast<long>(last) - 44100 * 5 / 1000),
       PrepClean, {"the variables' end marker (0x80) added", "1 program found, 1 written"}, &whole},
      {"short image", CleanSave(shortImage, "L", 44100), PrepClean,
       {"\"L\"  105 bytes", "shorter than the system variables"}, &shortImage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    WriteSound("SIDE.WAV", c.Side, 44100, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    const PrepRun run = Prep({"SIDE.WAV", "-f"});
    EXPECT_EQ(run.Status, c.Status) << run.Out;
    for (const std::string& words : c.Says) EXPECT_NE(run.Out.find(words), std::string::npos) << words << "\n" << run.Out;
    if (c.Written != nullptr) {
      int status = -1;
      EXPECT_EQ(DecodeWithTolvane("SIDE1.RAW", status), *c.Written) << run.Out;
    } else {
      EXPECT_FALSE(FileExists("SIDE1.RAW"));
    }
    for (const std::string& name : FilesHere()) std::filesystem::remove(name);
  }
}

// Every bit read clearly, yet the check finds a fault no real program has:
// a bit was read wrong without a sign of it, and the image is not trusted
// (damaged, status 3, the fault named); it is written as read.
TEST_F(PrepTest, AnUnsoundProgramReadClearlyIsDamaged) {
  std::vector<uint8_t> image = SmallImage(200, 7);
  const size_t dFile = image.size() - 26;  // the display file's 25 NEWLINEs, the end marker
  image[dFile] = 0x2E;
  WriteSound("SIDE.WAV", CleanSave(image, "UNSOUND", 44100), 44100, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  const PrepRun run = Prep({"SIDE.WAV"});
  EXPECT_EQ(run.Status, PrepWarnings) << run.Out;
  EXPECT_NE(run.Out.find("  damaged at offset " + std::to_string(dFile) + ": the display file"), std::string::npos)
      << run.Out;
  int status = -1;
  EXPECT_EQ(DecodeWithTolvane("SIDE1.RAW", status), image) << run.Out;
}

// The trust verdict follows where the doubtful bits lie: in a REM's bytes,
// which nothing checks, the program is doubtful and the status 3; the line
// says where, --verbose gives every warning, --json the same facts.
TEST_F(PrepTest, DoubtfulBitsWhereNothingChecksThemGiveStatusThree) {
  const std::vector<uint8_t> image = Remarks();
  // 6 ms of nothing 5.0 s in, in line 10's REM: two bits' pulses gone, their order open.
  std::vector<float> save = CleanSave(image, "TRUST", 44100);
  std::fill(save.begin() + 5 * 44100, save.begin() + 5 * 44100 + 264, 0.0f);
  WriteSound("SIDE.WAV", save, 44100, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  const PrepRun run = Prep({"SIDE.WAV", "--list"});
  EXPECT_EQ(run.Status, PrepWarnings) << run.Out;
  EXPECT_NE(run.Out.find("doubtful: "), std::string::npos) << run.Out;
  EXPECT_NE(run.Out.find("in line 10's REM)"), std::string::npos) << run.Out;
  EXPECT_NE(run.Out.find("(00:05.0 dropout"), std::string::npos) << run.Out;
  const PrepRun verbose = Prep({"SIDE.WAV", "--list", "--verbose"});
  EXPECT_NE(verbose.Out.find("warning 00:05.0 dropout ("), std::string::npos) << verbose.Out;
  const PrepRun json = Prep({"SIDE.WAV", "--list", "--json"});
  EXPECT_EQ(json.Status, PrepWarnings);
  for (const char* field : {"\"programs\": [\n  {\"program\": 1,", "\"name\": \"TRUST\"", "\"trust\": \"doubtful\"",
                            "\"kind\": \"dropout\"", "\"status\": 3}"})
    EXPECT_NE(json.Out.find(field), std::string::npos) << field << "\n" << json.Out;
  // One bit's pulses gone between clear bits: its length tells it.
  save = CleanSave(image, "TRUST", 44100);
  std::fill(save.begin() + 5 * 44100, save.begin() + 5 * 44100 + 132, 0.0f);
  WriteSound("SIDE.WAV", save, 44100, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  const PrepRun timed = Prep({"SIDE.WAV", "--list"});
  EXPECT_EQ(timed.Status, PrepClean) << timed.Out;
  EXPECT_NE(timed.Out.find("exact (1 bit told by its length alone)"), std::string::npos) << timed.Out;
  // Clean, it is exact.
  WriteSound("SIDE.WAV", CleanSave(image, "TRUST", 44100), 44100, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  const PrepRun exact = Prep({"SIDE.WAV", "--list"});
  EXPECT_EQ(exact.Status, PrepClean) << exact.Out;
  EXPECT_NE(exact.Out.find("  exact"), std::string::npos) << exact.Out;
  EXPECT_NE(exact.Out.find("noise below -90 dBFS"), std::string::npos) << exact.Out;
  // A full-scale square wave peaks at 0 dBFS, never above.
  WriteSound("SIDE.WAV", CleanSave(image, "TRUST", 44100, 1.0), 44100, 1, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
  const PrepRun loud = Prep({"SIDE.WAV", "--list"});
  const size_t signal = loud.Out.find("signal ");
  ASSERT_NE(signal, std::string::npos) << loud.Out;
  EXPECT_LE(std::stod(loud.Out.substr(signal + 7)), 0.0) << loud.Out;
  EXPECT_GT(std::stod(loud.Out.substr(signal + 7)), -0.5) << loud.Out;
}

// Nothing found: the report says what may help, and the hint works.
TEST_F(PrepTest, NothingFoundGivesAHintThatWorks) {
  using namespace tape_impair;
  const struct {
    const char* What;
    Faults Impairments;
    const char* Hint;
    std::vector<std::string> Option;
  } cases[] = {
      {"slow tape", [] {
         Faults f;
         f.Level = 0.5, f.HissDb = -40, f.Speed = 0.79;
         return f;
       }(), "hint: the pulses run at 0.79 of nominal: try --speed 0.79", {"--speed", "0.79"}},
      {"a tone on the right", [] {
         Faults f;
         f.Level = 0.5, f.HissDb = -40, f.Channels = 2, f.RightToneHz = 3400, f.RightToneDb = 6;
         return f;
       }(), "hint: channel left alone reads 1 program: try --channel left", {"--channel", "left"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    SidePlan plan;
    plan.Programs = {{"HINTED", SmallImage(200, 8)}};
    plan.Impairments = c.Impairments;
    plan.LeaderSeconds = 2;
    WriteSide(plan, "SIDE.WAV", FileFormat::Wav16);
    const PrepRun run = Prep({"SIDE.WAV", "--list"});
    // (3 where a stretch was taken for a program that could not be read, or
    // where a second reading read it, which is not trusted.)
    EXPECT_TRUE(run.Status == PrepNothingFound || run.Status == PrepWarnings) << run.Out;
    EXPECT_TRUE(run.Out.find("no program found") != std::string::npos ||
                run.Out.find("doubtful: read a second time") != std::string::npos)
        << run.Out;
    EXPECT_NE(run.Out.find(c.Hint), std::string::npos) << run.Out;
    std::vector<std::string> again = {"SIDE.WAV", "--list"};
    again.insert(again.end(), c.Option.begin(), c.Option.end());
    const PrepRun hinted = Prep(again);
    EXPECT_EQ(hinted.Status, PrepClean) << hinted.Out;
    EXPECT_NE(hinted.Out.find("\"HINTED\""), std::string::npos) << hinted.Out;
  }
}

TEST(PrepNames, FitTwelveCharactersAndFollowTheExtensionsCase) {
  const struct {
    const char* Input;
    size_t Count;
    std::vector<std::string> Names;
  } cases[] = {
      {"SIDE_A.WAV", 2, {"SIDE_A1.RAW", "SIDE_A2.RAW"}},
      {"music/side_b.flac", 1, {"side_b1.raw"}},
      {"Tape.Wav", 1, {"Tape1.RAW"}},
      {"TAPE", 1, {"TAPE1.raw"}},
      {"LONGERNAME.WAV", 1, {"LONGERN1.RAW"}},
      {"LONGERNAME.WAV", 10, {"LONGER01.RAW", "LONGER02.RAW", "LONGER03.RAW", "LONGER04.RAW", "LONGER05.RAW",
                              "LONGER06.RAW", "LONGER07.RAW", "LONGER08.RAW", "LONGER09.RAW", "LONGER10.RAW"}},
      // Cut between characters, as many as tolvane counts: never inside one.
      {"\u00c9T\u00c9ABCDEFG.WAV", 1, {"\u00c9T\u00c9ABCD1.RAW"}},
      {"ABCDEF\u00c4.RAW", 1, {"ABCDEF\u00c41.RAW"}},
      // Never a space or a dot before the number, where the cut or the name leaves one.
      {"C\u00f4t\u00e9 A side.wav", 1, {"C\u00f4t\u00e9 A1.raw"}},
      {"SIDE B..WAV", 1, {"SIDE B1.RAW"}},
  };
  for (const auto& c : cases) EXPECT_EQ(OutputNames(c.Input, c.Count), c.Names) << c.Input;
}

TEST_F(PrepTest, ReplacesOnlyWithForceAndNeverTheInput) {
  const std::vector<uint8_t> image = SmallImage(150, 9);
  WriteSound("SIDE.WAV", CleanSave(image, "ONE", 44100), 44100, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  EXPECT_EQ(Prep({"SIDE.WAV", "--list"}).Status, PrepClean);
  EXPECT_EQ(FilesHere(), std::vector<std::string>{"SIDE.WAV"});

  WriteBytes("SIDE1.RAW", {1, 2, 3});
  PrepRun run = Prep({"SIDE.WAV"});
  EXPECT_EQ(run.Status, PrepFailed);
  EXPECT_NE(run.Err.find("SIDE1.RAW exists"), std::string::npos) << run.Err;
  EXPECT_EQ(ReadBytes("SIDE1.RAW"), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(FilesHere(), (std::vector<std::string>{"SIDE.WAV", "SIDE1.RAW"}));
  EXPECT_EQ(Prep({"SIDE.WAV", "-f"}).Status, PrepClean);
  int status = -1;
  EXPECT_EQ(DecodeWithTolvane("SIDE1.RAW", status), image);

  // The output's name would be the input's own.
  SynthOptions options;
  const std::vector<uint8_t> raw = SynthesiseRecording(image, "ONE", options);
  WriteBytes("ABCDEFG1.RAW", raw);
  run = Prep({"ABCDEFG1.RAW", "-f"});
  EXPECT_EQ(run.Status, PrepFailed);
  EXPECT_NE(run.Err.find("recording itself"), std::string::npos) << run.Err;
  EXPECT_EQ(ReadBytes("ABCDEFG1.RAW"), raw);
}

}  // namespace

namespace {

// A program of BASIC lines, mostly REM text, where a wrong bit leaves it sound:
// only another copy can tell.
std::vector<uint8_t> Remarks(const char* changed) {
  using namespace listtest;
  Program program;
  const std::string text(120, 'R');
  program.Lines = {{10, Body({Keyword("REM"), Text(changed), Text(text)})},
                   {20, Body({Keyword("PRINT"), Text("\"TWICE\"")})},
                   {30, Body({Keyword("REM"), Text(text)})}};
  program.Variables = {NumberVariable("A", 7)};
  return Build(program).Image;
}

// A save with `gaps` (seconds into it) of 20 ms where the tape gave nothing:
// the bits there are left to their timing, which cannot tell their order.
std::vector<float> SaveWithGaps(const std::vector<uint8_t>& image, const std::string& name, std::vector<double> gaps) {
  std::vector<float> save = CleanSave(image, name, 44100);
  for (const double at : gaps) {
    const auto from = static_cast<long>(at * 44100);
    std::fill(save.begin() + from, save.begin() + from + 882, 0.0f);
  }
  return save;
}

TEST_F(PrepTest, TwoCapturesComeBackExactWhereNeitherAloneDoes) {
  const std::vector<uint8_t> image = Remarks();
  WriteSound("FIRST.WAV", SaveWithGaps(image, "TWICE", {4.4, 6.3}), 44100, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  WriteSound("AGAIN.FLAC", SaveWithGaps(image, "TWICE", {5.1, 6.9}), 44100, 1, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
  for (const char* alone : {"FIRST.WAV", "AGAIN.FLAC"}) {
    const PrepRun run = Prep({alone, "-f"});
    EXPECT_EQ(run.Status, PrepWarnings) << run.Out;
    int status = -1;
    EXPECT_NE(DecodeWithTolvane(std::filesystem::path(alone).stem().string() + "1.RAW", status), image) << run.Out;
  }
  const PrepRun both = Prep({"FIRST.WAV", "AGAIN.FLAC", "-f"});
  EXPECT_EQ(both.Status, PrepClean) << both.Out << both.Err;
  int status = -1;
  EXPECT_EQ(DecodeWithTolvane("FIRST1.RAW", status), image) << both.Out;
  EXPECT_NE(both.Out.find("2 copies (also AGAIN.FLAC 00:00.8)"), std::string::npos) << both.Out;
  EXPECT_NE(both.Out.find("2 recordings: 1 program found, 1 written\n"), std::string::npos) << both.Out;
  EXPECT_FALSE(FileExists("FIRST2.RAW"));

  // Beside a recording of hiss alone (another file, not this tape), the sum
  // is the first recording over again: no copy of its own, nothing settled.
  std::vector<float> hiss(static_cast<size_t>(44100 * 12));
  std::mt19937 random(9);
  std::normal_distribution<float> draw(0, 0.02f);
  for (float& x : hiss) x = draw(random);
  WriteSound("HISS.WAV", hiss, 44100, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  const PrepRun beside = Prep({"FIRST.WAV", "HISS.WAV", "-f"});
  EXPECT_EQ(beside.Status, PrepWarnings) << beside.Out;
  EXPECT_EQ(beside.Out.find("copies"), std::string::npos) << beside.Out;
}

// One side: a program saved twice in a row is one output; two versions of it
// are two; a copy whose name was misread by a bit is merged, but which name
// is right no copy tells, so the program is not trusted.
TEST_F(PrepTest, ProgramSavedTwiceIsOneOutputAndVersionsStayTwo) {
  const struct {
    const char* What;
    std::vector<uint8_t> Second;
    const char* SecondName;
    size_t Outputs;
    const char* Exact;  // the output that must be the second save's program
    const char* Says;
    const char* JsonSays;
  } cases[] = {
      {"saved twice", Remarks(), "TWICE", 1, "SIDE1.RAW", "2 copies (also 00:", "\"copies\": 2, \"disagreed_bits\": "},
      {"one line changed", Remarks("FINAL"), "TWICE", 2, "SIDE2.RAW", "2 programs found, 2 written", "\"copies\": 1, "},
      {"its name misread", Remarks(), "TWICF", 1, "SIDE1.RAW",
       "doubtful: the copies' names were read apart (\"TWICE\", \"TWICF\")", "\"trust\": \"doubtful\""},
  };
  const std::vector<uint8_t> image = Remarks();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    std::vector<float> side = SaveWithGaps(image, "TWICE", {5.1});
    const std::vector<float> second = CleanSave(c.Second, c.SecondName, 44100);
    side.insert(side.end(), second.begin(), second.end());
    WriteSound("SIDE.WAV", side, 44100, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    const PrepRun run = Prep({"SIDE.WAV", "-f"});
    EXPECT_NE(run.Out.find(c.Says), std::string::npos) << run.Out;
    const PrepRun json = Prep({"SIDE.WAV", "--list", "--json"});
    EXPECT_NE(json.Out.find(c.JsonSays), std::string::npos) << json.Out;
    int status = -1;
    EXPECT_EQ(DecodeWithTolvane(c.Exact, status), c.Second) << run.Out;
    EXPECT_TRUE(FileExists("SIDE" + std::to_string(c.Outputs) + ".RAW"));
    EXPECT_FALSE(FileExists("SIDE" + std::to_string(c.Outputs + 1) + ".RAW"));
    for (const std::string& name : FilesHere()) std::filesystem::remove(name);
  }
  // --no-merge keeps the copies apart.
  std::vector<float> side = CleanSave(image, "TWICE", 44100);
  side.insert(side.end(), side.begin(), side.end());
  WriteSound("SIDE.WAV", side, 44100, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  const PrepRun apart = Prep({"SIDE.WAV", "--no-merge", "--list"});
  EXPECT_NE(apart.Out.find("2 programs found"), std::string::npos) << apart.Out;
  EXPECT_EQ(apart.Out.find("copies"), std::string::npos) << apart.Out;
}

}  // namespace

// Long runs of one byte, as machine code and display files have them, each
// pattern against each at its edges (0xFF to 0x00, 0x55 after 0xFF and so
// on), on sides with every fault of a bad tape at once: the bits after an
// edge must not take the shape of the run before it. Each side comes back
// exact, trusted or flagged.
TEST_F(PrepTest, RunsOfOneByteComeBackExactUnderEveryFaultAtOnce) {
  using namespace tape_impair;
  constexpr uint8_t Patterns[] = {0x00, 0xFF, 0x55, 0xAA};
  std::vector<uint8_t> runs;  // from the program's first byte
  for (size_t k = 0; runs.size() < 900; ++k) {
    const size_t length = k % 3 == 0 ? 96 : 24;
    runs.insert(runs.end(), length, Patterns[k % 4]);
    runs.insert(runs.end(), length / 2, Patterns[(k * 3 + 1) % 4]);
  }
  const std::vector<uint8_t> image =
      listtest::RemImage(900, [&](size_t offset) { return runs[offset - 116]; });  // 116: the first line
  const std::vector<Program> side = {{"RUNS", image}};
  for (const auto& [draw, index] : {std::pair{1u, 0u}, {1u, 5u}, {2u, 3u}, {3u, 7u}}) {
    SCOPED_TRACE(testing::Message() << "worse, draw " << draw << ", case " << index);
    const PrepRun run = PrepDrawnCase("worse", index, draw, side);
    EXPECT_TRUE(run.Status == PrepClean || run.Status == PrepWarnings) << run.Out << run.Err;
    int status = -1;
    EXPECT_EQ(DecodeWithTolvane(OutputNames("SIDE.WAV", 1)[0], status), image) << run.Out;
    EXPECT_EQ(status, 0);
    for (const std::string& name : FilesHere()) std::filesystem::remove(name);
  }
}

// A short deep dropout inside the pulses of a 1 that a 0 follows leaves a
// burst of a 0's length and a quiet stretch: "10" can be read as "01", which
// lasts as long. Whatever is read, a wrong image never comes with status 0:
// a 1 lost just after a 0 is not told by its length alone.
TEST_F(PrepTest, ADropoutInsideABurstNeverGivesAWrongImageWithStatusZero) {
  const std::vector<uint8_t> image = listtest::RemImage(300, [](size_t) { return uint8_t{0x55}; });
  const unsigned rate = 44100;
  const std::vector<float> save = CleanSave(image, "RUNS", rate);
  const std::vector<std::pair<size_t, size_t>> bursts = Bursts(save, rate);
  // A 1 (about 2.7 ms of pulses) followed by a 0, halfway through the image.
  size_t one = bursts.size() / 2;
  while (one + 1 < bursts.size() && bursts[one].second - bursts[one].first < rate * 2 / 1000) ++one;
  ASSERT_LT(one + 1, bursts.size());
  for (const auto& [from, to] : {std::pair{1.25, 2.35}, {1.2, 3.5}, {1.5, 2.8}}) {
    SCOPED_TRACE(testing::Message() << "dropout " << from << "-" << to << " ms into the 1's pulses");
    std::vector<float> damaged = save;
    for (size_t i = bursts[one].first + static_cast<size_t>(from * rate / 1000);
         i < bursts[one].first + static_cast<size_t>(to * rate / 1000); ++i)
      damaged[i] *= 0.01f;
    WriteSound("SIDE.WAV", damaged, rate, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    const PrepRun run = Prep({"SIDE.WAV", "-f"});
    int status = -1;
    const std::vector<uint8_t> read = DecodeWithTolvane("SIDE1.RAW", status);
    EXPECT_EQ(status, 0);
    if (read != image) {
      EXPECT_EQ(run.Status, PrepWarnings) << run.Out;
    }
  }
}

// The same where the dropout is one the simulator drew and the capture's
// hiss hides what it left of the pulses: the 0 after a 1 that lost its
// last pulses reads as a 1 with a quiet start, its length fitting. It is in
// doubt, not trusted.
TEST_F(PrepTest, ADropoutThatLeavesTheStartOfABurstQuietIsNeverTrustedWrong) {
  using namespace tape_impair;
  const std::vector<Program> side = {{"RUNS", RunsProgram()}};
  for (const auto& [draw, index] : {std::pair{3u, 0u}, {3u, 14u}}) {
    SCOPED_TRACE(testing::Message() << "deep-dropout, draw " << draw << ", case " << index);
    const PrepRun run = PrepDrawnCase("deep-dropout", index, draw, side);
    int status = -1;
    if (DecodeWithTolvane(OutputNames("SIDE.WAV", 1)[0], status) != side[0].Image) {
      EXPECT_EQ(run.Status, PrepWarnings) << run.Out;
    }
    EXPECT_EQ(status, 0);
    for (const std::string& name : FilesHere()) std::filesystem::remove(name);
  }
}

// "10" read as "01" with neither in doubt, one bit told by its length:
// case 149, a dropout that took the end of a 1's pulses, a 0 after it (the
// 1 told as a 0, the 0 looking like a 1 with a quiet start); case 193, one
// that took the start of a 1's pulses, a 0 before it (the 1's last pulses a
// plain 0, the 0 before them, with the quiet after, a 1 told by its length).
// In a REM's bytes no check shows the pair turned, so the image is not
// trusted: doubtful, status 3.
TEST_F(PrepTest, ABitToldByItsLengthWhereNoCheckCoversItIsNotTrusted) {
  using namespace tape_impair;
  const std::vector<Program> side = {{"ADVENTURE", MachineCodeProgram(1500)}};
  for (const unsigned index : {149u, 193u}) {
    SCOPED_TRACE(testing::Message() << "deep-dropout, draw 1, case " << index);
    const PrepRun run = PrepDrawnCase("deep-dropout", index, 1, side);
    int status = -1;
    if (DecodeWithTolvane(OutputNames("SIDE.WAV", 1)[0], status) != side[0].Image) {
      EXPECT_EQ(run.Status, PrepWarnings) << run.Out;
      EXPECT_NE(run.Out.find("told by its length alone in bytes no check covers"), std::string::npos) << run.Out;
    }
    for (const std::string& name : FilesHere()) std::filesystem::remove(name);
  }
}

// Two 0s whose pulses a dropout took, between clear bits: they last 5.0
// ms, as no other bits do, so their lengths tell them and the image is
// exact. (Two 1s lost read as three 0s in the quiet, 7.5 ms: a bit too many,
// which the end marker shows; never trusted.)
TEST_F(PrepTest, TwoZerosLostInADropoutAreToldByTheirLengths) {
  for (const uint8_t fill : {uint8_t{0x00}, uint8_t{0xFF}}) {
    SCOPED_TRACE(testing::Message() << "bytes of 0x" << std::hex << int{fill});
    const std::vector<uint8_t> image = listtest::RemImage(300, [fill](size_t) { return fill; });
    const unsigned rate = 44100;
    std::vector<float> save = CleanSave(image, "LIKE", rate);
    const std::vector<std::pair<size_t, size_t>> bursts = Bursts(save, rate);
    // Two bursts halfway through the image gone, from just before the first to just after the second.
    const size_t first = bursts.size() / 2;
    for (size_t i = bursts[first].first - rate / 10000; i <= bursts[first + 1].second + rate / 10000; ++i) save[i] = 0;
    WriteSound("SIDE.WAV", save, rate, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    const PrepRun run = Prep({"SIDE.WAV", "-f"});
    int status = -1;
    const bool exact = DecodeWithTolvane("SIDE1.RAW", status) == image;
    if (fill == 0x00) {
      EXPECT_TRUE(exact) << run.Out;
      EXPECT_EQ(run.Status, PrepClean) << run.Out;
      EXPECT_NE(run.Out.find("exact (2 bits told by their length alone)"), std::string::npos) << run.Out;
    } else if (!exact) {
      EXPECT_EQ(run.Status, PrepWarnings) << run.Out;
    }
    for (const std::string& name : FilesHere()) std::filesystem::remove(name);
  }
}

// Where a program starts, on drawn sides that hide it: hiss 5-8 dB under the
// pulses, whose bursts in the leader reach the pulses' level and put so many
// of the first bits in doubt that they would not read clearly by a good
// tape's measure (a warning may come); the faint copy that print-through
// leaves a few seconds before a program, read with much of it in doubt, which
// gives way to the program's loud bursts when they come, the program read from
// its own first burst, not from a run of hiss just before it (trusted).
TEST_F(PrepTest, NeitherHissNorAPrintThroughCopyHidesWhereTheProgramStarts) {
  using namespace tape_impair;
  const struct {
    const char* Class;  // of the first draw
    Program Saved;
    unsigned Index;
    bool MayWarn;
  } cases[] = {
      {"bad", {"RUNS", RunsProgram()}, 14, true},
      {"bad", {"LINES", Remarks()}, 2, true},
      {"print-through", {"RUNS", RunsProgram()}, 10, false},
      {"print-through", {"LINES", Remarks()}, 11, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Saved.Name << ", " << c.Class << " case " << c.Index);
    const std::vector<Program> side = {c.Saved};
    const PrepRun run = PrepDrawnCase(c.Class, c.Index, 1, side);
    EXPECT_TRUE(run.Status == PrepClean || (c.MayWarn && run.Status == PrepWarnings)) << run.Out << run.Err;
    int status = -1;
    EXPECT_EQ(DecodeWithTolvane(OutputNames("SIDE.WAV", 1)[0], status), side[0].Image) << run.Out;
    EXPECT_EQ(status, 0);
    for (const std::string& name : FilesHere()) std::filesystem::remove(name);
  }
}

// Every save ends with the end marker 0x80, its last bit a 0. Pulses that go
// on after that 0's four (a crackle just after the tape's last pulse) make it
// look like a 1, which only the marker's 0 can be.
TEST_F(PrepTest, TheEndMarkersLastBitIsItsZeroHoweverItsPulsesLook) {
  const std::vector<uint8_t> image = Remarks();
  const unsigned rate = 44100;
  std::vector<float> save = CleanSave(image, "LAST", rate);
  size_t end = save.size();
  while (end > 0 && std::abs(save[end - 1]) < 0.05f) --end;
  // The last pulse (300 us) five times more, as a 1 has them.
  const double period = rate * 300e-6;
  const auto first = end - static_cast<size_t>(std::lround(period));
  for (int k = 1; k <= 5; ++k)
    for (size_t i = first; i < end; ++i) save[i + static_cast<size_t>(std::lround(k * period))] = save[i];
  WriteSound("SIDE.WAV", save, rate, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  const PrepRun run = Prep({"SIDE.WAV", "-f"});
  EXPECT_EQ(run.Status, PrepClean) << run.Out;
  int status = -1;
  EXPECT_EQ(DecodeWithTolvane("SIDE1.RAW", status), image) << run.Out;
  EXPECT_EQ(status, 0);
}

// A capture so deep in hiss that the streaming reading finds nothing, but
// the recording read again whole finds the program: given beside another
// recording (one with nothing on it), it is read again whole all the same.
TEST_F(PrepTest, ARecordingFoundEmptyIsReadAgainWholeBesideAnother) {
  const std::vector<float> clean = CleanSave(Remarks(), "DEEP", 44100);
  std::vector<float> samples = clean;
  std::mt19937 random(3);
  std::normal_distribution<float> hiss(0, 0.48f);
  for (float& s : samples) s += hiss(random);
  WriteSound("DEEP.WAV", samples, 44100, 1, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
  WriteSound("QUIET.WAV", std::vector<float>(44100, 0.0f), 44100, 1, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
  const PrepRun alone = Prep({"DEEP.WAV", "-f"});
  ASSERT_TRUE(FileExists("DEEP1.RAW")) << alone.Out;
  // (The second reading measures its levels: the report gives them.)
  EXPECT_EQ(alone.Out.find("levels not measured"), std::string::npos) << alone.Out;
  EXPECT_NE(alone.Out.find("dBFS  noise "), std::string::npos) << alone.Out;
  const std::vector<uint8_t> read = ReadBytes("DEEP1.RAW");
  std::filesystem::remove("DEEP1.RAW");
  const PrepRun both = Prep({"DEEP.WAV", "QUIET.WAV", "-f"});
  ASSERT_TRUE(FileExists("DEEP1.RAW")) << both.Out;
  EXPECT_EQ(ReadBytes("DEEP1.RAW"), read) << both.Out;
}

// The tape's speed from the rhythm of the bursts, on a save so deep in hiss
// (and its band so narrow) that the bursts picked out one by one fall at
// any spacing: the speed a recording found empty is read again at. Within
// 1 %, from 22 % slow to 25 % fast.
TEST(TapeSpeed, TheBurstsRhythmGivesItDeepInHiss) {
  const std::vector<float> clean = CleanSave(Remarks(), "DEEP", 44100);
  for (const double speed : {0.82, 0.93, 1.0, 1.08, 1.25}) {
    SCOPED_TRACE(speed);
    std::vector<float> samples = clean;
    std::mt19937 random(5);
    std::normal_distribution<float> hiss(0, 0.45f);
    // (A resonant band edge at 2.8 kHz as the tape plays.)
    const double k = std::tan(std::numbers::pi * 2800 / speed / 44100), q = 1.2, norm = 1 / (1 + k / q + k * k);
    Biquad<float> band;
    band.B0 = static_cast<float>(k * k * norm), band.B1 = 2 * band.B0, band.B2 = band.B0;
    band.A1 = static_cast<float>(2 * (k * k - 1) * norm), band.A2 = static_cast<float>((1 - k / q + k * k) * norm);
    for (float& s : samples) s = band.Step(s + hiss(random));
    // (Played at another rate than it was made at, the tape runs off speed.)
    FrontEnd front(44100 * speed, 1, {}, 1, false);
    std::vector<EnvelopeSample> envelope;
    front.Process(samples.data(), samples.size(), envelope);
    TapeDecoder decoder(front.EnvelopeRate(), front.MixHz(), {});
    decoder.Push(envelope.data(), envelope.size());
    decoder.Finish();
    EXPECT_NEAR(decoder.RhythmSpeed(), speed, 0.01 * speed) << "the bursts one by one: " << decoder.PulseSpeed();
  }
}

// A side of two programs, one reading plainly and one so deep in hiss that
// the streaming reading finds nothing of it: the stretch of signal where it
// lies is read again on its own and gives it, numbered in its place on the
// tape whichever comes first.
TEST_F(PrepTest, AProgramTheStreamMissedBesideOneItReadIsReadAgain) {
  const std::vector<uint8_t> plain = SmallImage(200, 1), deep = Remarks();
  for (const bool deepFirst : {false, true}) {
    SCOPED_TRACE(deepFirst ? "the deep one first" : "the plain one first");
    std::vector<float> side;
    size_t from = 0, to = 0;
    for (const bool isDeep : {deepFirst, !deepFirst}) {
      const std::vector<float> save = CleanSave(isDeep ? deep : plain, isDeep ? "DEEP" : "PLAIN", 44100);
      if (isDeep) from = side.size(), to = side.size() + save.size();
      side.insert(side.end(), save.begin(), save.end());
      side.resize(side.size() + 3 * 44100, 0.0f);
    }
    std::mt19937 random(3);
    std::normal_distribution<float> hiss(0, 0.48f), floor(0, 0.01f);
    for (size_t i = 0; i < side.size(); ++i) side[i] += i >= from && i < to ? hiss(random) : floor(random);
    WriteSound("SIDE.WAV", side, 44100, 1, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    const PrepRun run = Prep({"SIDE.WAV", "-f"});
    int status = -1;
    EXPECT_EQ(DecodeWithTolvane("SIDE1.RAW", status), deepFirst ? deep : plain) << run.Out;
    EXPECT_EQ(DecodeWithTolvane("SIDE2.RAW", status), deepFirst ? plain : deep) << run.Out;
    EXPECT_FALSE(FileExists("SIDE3.RAW")) << run.Out;
  }
}

// One capture so deep in hiss that the streaming reading leaves the program
// unsound: its span read a second time gives the program, which is written
// but never trusted on that reading alone.
TEST_F(PrepTest, AProgramLeftUnsoundIsReadASecondTime) {
  const std::vector<uint8_t> image = Remarks();
  std::vector<float> samples = CleanSave(image, "DEEP", 44100);
  std::mt19937 random(1);
  std::normal_distribution<float> hiss(0, 0.5f);
  for (float& s : samples) s += hiss(random);
  WriteSound("DEEP.WAV", samples, 44100, 1, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
  const PrepRun run = Prep({"DEEP.WAV"});
  EXPECT_EQ(run.Status, PrepWarnings) << run.Out;
  EXPECT_NE(run.Out.find("read a second time"), std::string::npos) << run.Out;
  int status = -1;
  EXPECT_EQ(DecodeWithTolvane("DEEP1.RAW", status), image) << run.Out;
}

// A save whose first stretch (its name, the system variables and a few
// lines) lies deep in hiss, the rest plain: the streaming reading takes the
// program up only where the hiss ends, and cannot read it there, with no
// name. Read again anywhere from where the program before it ends (here
// the recording's start) to its own end, it is whole.
TEST_F(PrepTest, AProgramBegunLateIsReadAgainFromBeforeIt) {
  const std::vector<uint8_t> image = Remarks();
  std::vector<float> samples(2 * 44100, 0.0f);
  const std::vector<float> save = CleanSave(image, "DEEP", 44100);
  samples.insert(samples.end(), save.begin(), save.end());
  samples.resize(samples.size() + 44100, 0.0f);
  const size_t deepTo = 2 * 44100 + save.size() / 2;
  std::mt19937 random(2);
  std::normal_distribution<float> hiss(0, 0.5f), floor(0, 0.01f);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] += i < deepTo ? hiss(random) : floor(random);
  WriteSound("LATE.WAV", samples, 44100, 1, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
  const PrepRun run = Prep({"LATE.WAV", "-f"});
  int status = -1;
  EXPECT_EQ(DecodeWithTolvane("LATE1.RAW", status), image) << run.Out;
  EXPECT_FALSE(FileExists("LATE2.RAW")) << run.Out;
}

// Two captures each so deep in hiss of its own that the program's start does
// not show, nor does a second reading of either find it right (the second
// deck started 39 ms later): their envelopes summed, it does, found only
// there or read there better than by the second reading of one.
TEST_F(PrepTest, CapturesTooDeepInHissAloneAreReadSummed) {
  const std::vector<uint8_t> image = Remarks();
  const std::vector<float> clean = CleanSave(image, "DEEP", 44100);
  const auto capture = [&](unsigned seed, size_t late) {
    std::vector<float> samples(late, 0.0f);
    samples.insert(samples.end(), clean.begin(), clean.end());
    std::mt19937 random(seed);
    std::normal_distribution<float> hiss(0, 0.58f);
    for (float& s : samples) s += hiss(random);
    return samples;
  };
  WriteSound("FIRST.WAV", capture(5, 0), 44100, 1, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
  WriteSound("AGAIN.WAV", capture(6, 1700), 44100, 1, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
  for (const char* alone : {"FIRST.WAV", "AGAIN.WAV"}) {
    const PrepRun run = Prep({alone, "-f"});
    int status = -1;
    EXPECT_NE(DecodeWithTolvane(std::filesystem::path(alone).stem().string() + "1.RAW", status), image) << run.Out;
  }
  for (const std::string& name : FilesHere())
    if (name.ends_with(".RAW") || name.ends_with(".P")) std::filesystem::remove(name);
  const PrepRun both = Prep({"FIRST.WAV", "AGAIN.WAV", "-f"});
  int status = -1;
  EXPECT_EQ(DecodeWithTolvane("FIRST1.RAW", status), image) << both.Out;
  EXPECT_NE(both.Out.find("the recordings summed"), std::string::npos) << both.Out;
  EXPECT_FALSE(FileExists("FIRST2.RAW"));
  // Kept apart, nothing is summed either.
  const PrepRun apart = Prep({"FIRST.WAV", "AGAIN.WAV", "--no-merge", "--list"});
  EXPECT_EQ(apart.Out.find("summed"), std::string::npos) << apart.Out;
}
