#include "prep.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iomanip>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>

#include "audio_input.h"
#include "clean_writer.h"
#include "front_end.h"
#include "merge.h"
#include "repair.h"
#include "tape_decoder.h"
#include "zx81/zx81.h"

#ifndef TOLVANE_VERSION
#define TOLVANE_VERSION "unknown"
#endif

namespace {

constexpr size_t FramesPerRead = 4096;
constexpr double ProgressAfterSeconds = 300;  // of recording: about a second or more to prepare

std::atomic<int> StopSignal{0};
extern "C" void OnStopSignal(int signal) { StopSignal = signal; }

const char* const Usage =
    "Usage: tolvane-prep [options] [--] RECORDING [RECORDING ...]\n"
    "Finds the ZX81 programs in a recording of a tape side (WAV, FLAC, AIFF, Ogg, MP3,\n"
    "..., or a .raw file of unsigned 8-bit 22050 Hz samples) and writes each as a\n"
    "clean raw recording that tolvane decodes: SIDE_A.WAV gives SIDE_A1.RAW,\n"
    "SIDE_A2.RAW, ... in the current folder. Prints one line per program found.\n"
    "Recordings of the same side, and a program saved twice in a row, are merged\n"
    "bit by bit; the outputs are named after the first recording.\n"
    "Other containers (MP4/M4A, WMA, ...) convert first: ffmpeg -i FILE FILE.wav\n"
    "\n"
    "Options:\n"
    "  --channel left|right|mix|N  use one channel (N counts from 1) or the average\n"
    "                            of all (default: weigh the channels by their\n"
    "                            signal against their noise)\n"
    "  --invert                  turn the signal upside down first\n"
    "  --speed F                 the tape ran F times nominal speed (1.05: 5 % fast)\n"
    "  --list                    report only, write nothing\n"
    "  --no-merge                keep every copy of a program apart\n"
    "  -f                        replace existing output files\n"
    "  --                        end of the options: the words after it are recordings\n"
    "  --help, --version\n"
    "\n"
    "Exit status: 0 every program written without a warning, 1 the recording cannot\n"
    "be read or an output cannot be written, 2 no program found, 3 programs found\n"
    "but some carry warnings (or were cut off and not written, or the file itself\n"
    "was cut short).\n";

struct Options {
  std::vector<std::string> Inputs;
  ChannelChoice Channel;
  std::string ChannelWord;  // as given, for the message when the recording lacks that channel
  bool Invert = false;
  double Speed = 1;
  bool ListOnly = false;
  bool Force = false;
  bool Merge = true;
};

std::string Clock(double seconds) {
  if (seconds < 0) seconds = 0;
  const auto tenths = static_cast<long long>(std::llround(seconds * 10));
  char text[32];
  std::snprintf(text, sizeof text, "%02lld:%02lld.%lld", tenths / 600, tenths / 10 % 60, tenths % 10);
  return text;
}

std::string Decibels(double level) {
  char text[32];
  if (level <= 0) return "-inf dBFS";
  std::snprintf(text, sizeof text, "%.1f dBFS", 20 * std::log10(2 * level));
  return text;
}

// A program that is being written: its bytes go to a hidden file in the
// current folder, renamed to its real name once the whole side is read.
struct Output {
  FoundProgram Program;
  std::string Temporary;
  MergeCounts Merge;                // how its copies were merged
  std::vector<std::string> Others;  // where its other copies are: "00:40.2", "SIDE_B.WAV 00:06.1"
};

class TemporaryFiles {
 public:
  ~TemporaryFiles() {
    for (const std::string& name : Names) std::remove(name.c_str());
  }
  std::string Make() {
    std::string name = ".tolvane-prep-" + std::to_string(getpid()) + "-" + std::to_string(Names.size() + 1) + ".part";
    Names.push_back(name);
    return name;
  }
  void Kept(const std::string& name) { std::erase(Names, name); }

 private:
  std::vector<std::string> Names;
};

class Progress {
 public:
  Progress(int64_t frames, double rate)
      : Total(frames), Shown(frames > 0 && static_cast<double>(frames) / rate > ProgressAfterSeconds && isatty(2)) {}
  ~Progress() { Clear(); }
  void Update(int64_t done) {
    if (!Shown) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - Last < std::chrono::milliseconds(200)) return;
    Last = now;
    const int percent = static_cast<int>(std::min<int64_t>(100, done * 100 / Total));
    char bar[80];
    const int filled = percent * 40 / 100;
    std::snprintf(bar, sizeof bar, "\r[%-40.*s] %3d%%", filled, "########################################", percent);
    if (write(2, bar, std::char_traits<char>::length(bar)) < 0) Shown = false;
  }
  void Clear() {
    if (Shown && write(2, "\r\033[K", 4) < 0) Shown = false;
    Shown = false;
  }

 private:
  int64_t Total;
  bool Shown;
  std::chrono::steady_clock::time_point Last{};
};

std::optional<Options> ParseOptions(const std::vector<std::string>& parameters, std::ostream& out,
                                    std::ostream& err, int& status) {
  Options options;
  status = PrepFailed;
  bool optionsEnded = false;
  for (size_t i = 0; i < parameters.size(); ++i) {
    const std::string& p = parameters[i];
    if (!optionsEnded && p == "--") {
      optionsEnded = true;
      continue;
    }
    if (optionsEnded) {
      options.Inputs.push_back(p);
      continue;
    }
    auto value = [&](const std::string& name) -> std::optional<std::string> {
      if (p.rfind(name + "=", 0) == 0) return p.substr(name.size() + 1);
      if (p == name && i + 1 < parameters.size()) return parameters[++i];
      return std::nullopt;
    };
    if (p == "--help" || p == "-h") {
      out << Usage;
      status = PrepClean;
      return std::nullopt;
    }
    if (p == "--version") {
      out << "tolvane-prep " << TOLVANE_VERSION << "\n";
      status = PrepClean;
      return std::nullopt;
    }
    if (p == "--invert") {
      options.Invert = true;
    } else if (p == "--list") {
      options.ListOnly = true;
    } else if (p == "--no-merge") {
      options.Merge = false;
    } else if (p == "-f" || p == "--force") {
      options.Force = true;
    } else if (p == "--channel" || p.rfind("--channel=", 0) == 0) {
      const auto v = value("--channel");
      const bool number = v && !v->empty() && v->size() <= 4 &&
                          std::all_of(v->begin(), v->end(), [](char c) { return c >= '0' && c <= '9'; });
      if (v == "left") options.Channel = ChannelChoice::Channel(0);
      else if (v == "right") options.Channel = ChannelChoice::Channel(1);
      else if (v == "mix") options.Channel = ChannelChoice{ChannelChoice::Mix};
      else if (number && std::stoi(*v) >= 1) options.Channel = ChannelChoice::Channel(std::stoi(*v) - 1);
      else {
        err << "tolvane-prep: --channel takes left, right, mix or a channel's number from 1\n";
        return std::nullopt;
      }
      options.ChannelWord = *v;
    } else if (p == "--speed" || p.rfind("--speed=", 0) == 0) {
      const auto v = value("--speed");
      char* end = nullptr;
      const double speed = v ? std::strtod(v->c_str(), &end) : 0;
      if (!v || end == v->c_str() || *end != '\0' || !(speed >= 0.5 && speed <= 2)) {
        err << "tolvane-prep: --speed takes a factor from 0.5 to 2\n";
        return std::nullopt;
      }
      options.Speed = speed;
    } else if (!p.empty() && p[0] == '-' && p != "-") {
      err << "tolvane-prep: unknown option " << p << "\n" << "Try tolvane-prep --help\n";
      return std::nullopt;
    } else {
      options.Inputs.push_back(p);
    }
  }
  if (options.Inputs.empty()) {
    err << Usage;
    return std::nullopt;
  }
  // Standard input is not read (the outputs take their names from the input's),
  // but a file that is really called "-" is.
  std::error_code error;
  for (const std::string& input : options.Inputs)
    if (input == "-" && !std::filesystem::exists(std::filesystem::symlink_status(input, error))) {
      err << "tolvane-prep: reads a file, not standard input: give the recording's name\n";
      return std::nullopt;
    }
  return options;
}

// "2 copies (also 00:40.2), 3 bits disagreed: 2 settled by a clear copy, 1 by the pulses"
std::string MergeText(const MergeCounts& merge, const std::vector<std::string>& others) {
  std::ostringstream text;
  text << merge.Copies << " copies";
  for (size_t k = 0; k < others.size(); ++k) text << (k == 0 ? " (also " : ", ") << others[k];
  if (!others.empty()) text << ")";
  if (merge.Disagreed == 0) return text.str() + ", in agreement";
  text << ", " << merge.Disagreed << (merge.Disagreed == 1 ? " bit" : " bits") << " disagreed:";
  const std::pair<unsigned, const char*> means[] = {{merge.ByClearCopy, " settled by a clear copy"},
                                                    {merge.ByEvidence, " by the pulses"},
                                                    {merge.Slips, " by aligning a slip"},
                                                    {merge.ByStructure, " by the structure"},
                                                    {merge.Open, " open"}};
  bool first = true;
  for (const auto& [count, how] : means) {
    if (count == 0) continue;
    text << (first ? " " : ", ") << count << how;
    first = false;
  }
  return text.str();
}

std::string ReportLine(size_t number, const Output& output, const std::string& written) {
  const FoundProgram& program = output.Program;
  std::ostringstream line;
  line << number << "  " << Clock(program.Start) << "-" << Clock(program.End) << "  \"" << TapeNameText(program.Name)
       << "\"  " << program.ExpectedSize << " bytes";
  char speed[64];
  std::snprintf(speed, sizeof speed, "  speed %.3f (%+.1f %%)", program.Speed, (program.Speed - 1) * 100);
  line << speed << "  signal " << Decibels(program.SignalLevel) << "  noise " << Decibels(program.NoiseLevel);
  if (!program.Complete)
    line << "  cut off after " << program.Image.size() << " of " << program.ExpectedSize << " bytes, not written";
  else if (!written.empty())
    line << "  -> " << written;
  for (const TapeWarning& warning : program.Warnings) {
    line << "  warning " << Clock(warning.Time) << (warning.Dropout ? " dropout" : " unclear pulses") << " ("
         << warning.Bits << (warning.Bits == 1 ? " bit)" : " bits)");
  }
  const unsigned set = program.StructureSetBits, slips = program.StructureSlips;
  if (set > 0 || slips > 0) {
    line << "  ";
    if (set > 0) line << set << (set == 1 ? " doubtful bit set" : " doubtful bits set");
    if (set > 0 && slips > 0) line << " and ";
    if (slips > 0) line << slips << (slips == 1 ? " dropout" : " dropouts") << " read as a bit more or fewer";
    line << " by the program's structure";
  }
  if (output.Merge.Copies > 1) line << "  " << MergeText(output.Merge, output.Others);
  return line.str();
}

// Reads one recording to its end, adding the programs found on it (as read,
// nothing set by the structure) to `found`; false when interrupted.
bool ReadRecording(const std::string& path, const Options& options, std::vector<FoundProgram>& found,
                   std::string& format, std::string& fileWarning, double& seconds) {
  AudioInput input(path);
  format = input.Format();
  fileWarning = input.Warning();
  if (options.Channel.How == ChannelChoice::One && options.Channel.Index >= input.Channels())
    throw InputError(path + (input.Channels() == 1 ? std::string(" is mono")
                                                   : " has " + std::to_string(input.Channels()) + " channels") +
                     ": --channel " + options.ChannelWord + " asks for a channel it does not have");
  FrontEnd front(input.Rate(), input.Channels(), options.Channel, options.Speed, options.Invert);
  DecoderTuning tuning;
  tuning.Speed = options.Speed;
  TapeDecoder decoder(front.EnvelopeRate(), front.MixHz(), tuning);
  std::vector<float> frames(FramesPerRead * static_cast<size_t>(input.Channels()));
  std::vector<EnvelopeSample> envelope;
  envelope.reserve(FramesPerRead + 16);
  Progress progress(input.ExpectedFrames(), input.Rate());
  int64_t framesRead = 0;
  const auto take = [&] {
    for (FoundProgram& program : decoder.TakePrograms()) found.push_back(std::move(program));
  };
  while (const size_t count = input.Read(frames.data(), FramesPerRead)) {
    if (StopSignal != 0) break;
    front.Process(frames.data(), count, envelope);
    decoder.Push(envelope.data(), envelope.size());
    envelope.clear();
    framesRead += static_cast<int64_t>(count);
    progress.Update(framesRead);
    take();
  }
  progress.Clear();
  if (StopSignal != 0) return false;
  decoder.Finish();
  take();
  seconds = static_cast<double>(framesRead) / input.Rate();
  return true;
}

}  // namespace

std::string TapeNameText(const std::vector<uint8_t>& codes) {
  // The top bit marks the name's last character, not inverse video.
  std::string text;
  for (uint8_t code : codes) text += zx81::CharacterSign(static_cast<uint8_t>(code & 0x7F));
  return text;
}

std::vector<std::string> OutputNames(const std::string& input, size_t count) {
  const std::filesystem::path path(input);
  std::string stem = path.stem().string();
  // A name never ends in a space or a dot before its number, however the stem was cut.
  const auto trim = [&stem] {
    while (!stem.empty() && (stem.back() == ' ' || stem.back() == '.')) stem.pop_back();
  };
  trim();
  std::string extension = path.extension().string();
  bool capital = false;
  for (char c : extension) capital = capital || (c >= 'A' && c <= 'Z');
  const std::string suffix = capital ? ".RAW" : ".raw";
  const size_t digits = count >= 100 ? 3 : count >= 10 ? 2 : 1;
  // tolvane counts the 12 in characters, so a UTF-8 stem is cut between characters.
  const size_t room = 12 - suffix.size() - digits;
  size_t characters = 0;
  for (size_t at = 0; at < stem.size(); ++at) {
    if ((static_cast<unsigned char>(stem[at]) & 0xC0) == 0x80) continue;  // inside a character
    if (characters++ == room) {
      stem.resize(at);
      break;
    }
  }
  trim();
  std::vector<std::string> names;
  for (size_t i = 1; i <= count; ++i) {
    std::string number = std::to_string(i);
    number.insert(0, digits - number.size(), '0');
    names.push_back(stem + number + suffix);
  }
  return names;
}

int RunPrep(const std::vector<std::string>& parameters, std::ostream& out, std::ostream& err) {
  int status = PrepFailed;
  const std::optional<Options> parsed = ParseOptions(parameters, out, err, status);
  if (!parsed) return status;
  const Options& options = *parsed;

  StopSignal = 0;
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  struct sigaction oldInt {}, oldTerm {};
  sigaction(SIGINT, &action, &oldInt);
  sigaction(SIGTERM, &action, &oldTerm);
  struct RestoreSignals {
    struct sigaction Int, Term;
    ~RestoreSignals() {
      sigaction(SIGINT, &Int, nullptr);
      sigaction(SIGTERM, &Term, nullptr);
    }
  } restore{oldInt, oldTerm};

  TemporaryFiles temporaries;
  std::vector<FoundProgram> found;
  std::vector<size_t> foundIn;         // the recording of each
  std::vector<std::string> summaries;  // of each recording
  // About a recording as a whole (the file cut short: what was on the rest
  // of the tape is not known): it goes on its summary line.
  std::vector<std::string> fileWarnings;
  try {
    for (size_t r = 0; r < options.Inputs.size(); ++r) {
      std::string format, fileWarning;
      double seconds = 0;
      const size_t before = found.size();
      if (!ReadRecording(options.Inputs[r], options, found, format, fileWarning, seconds)) {
        err << "tolvane-prep: interrupted; nothing written\n";
        return 128 + StopSignal;
      }
      foundIn.resize(found.size(), r);
      std::string summary = options.Inputs[r] + ": " + Clock(seconds) + ", " + format;
      if (options.Inputs.size() > 1) {
        const size_t count = found.size() - before;
        summary += ": " + std::to_string(count) + (count == 1 ? " program" : " programs");
      }
      summaries.push_back(summary);
      fileWarnings.push_back(fileWarning.empty() ? "" : "  warning " + fileWarning);
    }
  } catch (const std::exception& problem) {
    err << "tolvane-prep: " << problem.what() << "\n";
    return PrepFailed;
  }

  // The copies of each program merged: a program saved twice in a row, and
  // the same program in every recording.
  std::vector<ProgramCopy> copies;
  std::vector<size_t> copyOf;  // the program found, for each copy
  for (size_t i = 0; i < found.size(); ++i) {
    if (!found[i].Complete) continue;
    copies.push_back({found[i].Name, found[i].Image, found[i].DoubtfulBits, {}, foundIn[i]});
    copyOf.push_back(i);
  }
  const std::vector<MergedProgram> merged = MergeCopies(copies, options.Merge);
  std::vector<const MergedProgram*> firstOf(found.size(), nullptr);
  for (const MergedProgram& program : merged) firstOf[copyOf[program.Copies.front()]] = &program;
  const auto place = [&](size_t i) {
    return (options.Inputs.size() > 1 ? options.Inputs[foundIn[i]] + " " : std::string()) + Clock(found[i].Start);
  };
  std::vector<Output> outputs;
  try {
    for (size_t i = 0; i < found.size(); ++i) {
      const MergedProgram* program = firstOf[i];
      if (found[i].Complete && program == nullptr) continue;  // merged into an earlier copy
      Output output{found[i], "", {}, {}};
      FoundProgram& p = output.Program;
      if (program != nullptr && program->Copies.size() > 1) {
        output.Merge = program->Counts;
        for (size_t k = 1; k < program->Copies.size(); ++k) output.Others.push_back(place(copyOf[program->Copies[k]]));
        p.Name = program->Result.Name;
        p.Image = program->Result.Image;
        p.DoubtfulBits = program->Result.DoubtfulBits;
        p.StructureSetBits = program->Fix.BitsSet;
        p.StructureSlips = program->Fix.Slips;
        // Every doubt settled by the copies: the merged image stands without their warnings.
        if (p.DoubtfulBits.empty() && output.Merge.Open == 0 && !program->Fix.Any() &&
            program->TakenAlone == program->Copies.size())
          p.Warnings.clear();
      } else if (p.Complete) {
        const StructureFix fix = SetDoubtfulBits(p.Image, p.DoubtfulBits);
        p.StructureSetBits = fix.BitsSet;
        p.StructureSlips = fix.Slips;
      }
      if (p.Complete && !options.ListOnly) {
        output.Temporary = temporaries.Make();
        // A new file only: never one that stands there already, nor where a link planted under its name points.
        const int fd = open(output.Temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        std::FILE* file = fd < 0 ? nullptr : fdopen(fd, "wb");
        if (fd >= 0 && file == nullptr) close(fd);
        bool good = file != nullptr && WriteCleanRecording(file, p.Name, p.Image);
        if (file != nullptr && std::fclose(file) != 0) good = false;
        if (!good) throw std::runtime_error("cannot write a prepared recording in the current folder: " + std::string(std::strerror(errno)));
      }
      outputs.push_back(std::move(output));
    }
  } catch (const std::exception& problem) {
    err << "tolvane-prep: " << problem.what() << "\n";
    return PrepFailed;
  }

  size_t complete = 0;
  for (const Output& output : outputs) complete += output.Program.Complete ? 1 : 0;
  const std::vector<std::string> names = OutputNames(options.Inputs.front(), complete);
  std::error_code error;
  bool failed = false, warned = false;
  size_t written = 0, nameIndex = 0;
  for (size_t i = 0; i < outputs.size(); ++i) {
    const Output& output = outputs[i];
    std::string name;
    if (output.Program.Complete) name = names[nameIndex++];
    if (!output.Program.Warnings.empty() || !output.Program.Complete) warned = true;
    if (!name.empty() && !options.ListOnly) {
      const bool exists = std::filesystem::exists(name, error);
      bool isInput = false;
      for (const std::string& input : options.Inputs)
        isInput = isInput || (exists && std::filesystem::equivalent(name, input, error));
      if (isInput) {
        err << "tolvane-prep: " << name << " is the recording itself; not written\n";
        failed = true;
        name.clear();
      } else if (exists && !options.Force) {
        err << "tolvane-prep: " << name << " exists; use -f to replace it\n";
        failed = true;
        name.clear();
      } else if (std::rename(output.Temporary.c_str(), name.c_str()) != 0) {
        err << "tolvane-prep: cannot write " << name << ": " << std::strerror(errno) << "\n";
        failed = true;
        name.clear();
      } else {
        temporaries.Kept(output.Temporary);
        ++written;
      }
    } else if (options.ListOnly) {
      name.clear();
    }
    out << ReportLine(i + 1, output, name) << "\n";
  }
  // A line per recording; with one, the totals on the same line.
  for (size_t r = 0; summaries.size() > 1 && r < summaries.size(); ++r) out << summaries[r] << fileWarnings[r] << "\n";
  out << (summaries.size() == 1 ? summaries.front() : std::to_string(summaries.size()) + " recordings") << ": ";
  if (outputs.empty())
    out << "no program found";
  else
    out << outputs.size() << (outputs.size() == 1 ? " program" : " programs") << " found, " << written << " written"
        << (warned ? ", some with warnings" : "");
  if (summaries.size() == 1) out << fileWarnings.front();
  out << "\n";
  for (const std::string& warning : fileWarnings) warned = warned || !warning.empty();
  if (failed) return PrepFailed;
  if (outputs.empty()) return PrepNothingFound;
  return warned ? PrepWarnings : PrepClean;
}
