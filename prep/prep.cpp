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
#include <numeric>
#include <optional>
#include <ostream>
#include <sstream>

#include "audio_input.h"
#include "clean_writer.h"
#include "envelope_stack.h"
#include "front_end.h"
#include "list/image_check.h"
#include "merge.h"
#include "repair.h"
#include "reread.h"
#include "tape_decoder.h"
#include "zx81/zx81.h"

#ifndef TOLVANE_VERSION
#define TOLVANE_VERSION "unknown"
#endif

namespace {

constexpr size_t FramesPerRead = 4096;
constexpr double ProgressAfterSeconds = 300;  // of recording: about a second or more to prepare
// The speed hint: from this many bursts, when the pulses run this far from the speed asked.
constexpr size_t MinimumHintBursts = 50;
constexpr double SpeedHintShare = 0.06;
// The share of the bursts' spacings that must fit the speed hinted: hiss
// and noise fit about one in eight by chance, a tape left unread a third or
// more.
constexpr double SpeedHintFit = 0.25;
// The last byte of every save: the end of the variables.
constexpr uint8_t EndMarker = 0x80;
// Beyond this many doubtful bits a program is not checked bit by bit: it is doubtful.
constexpr size_t MostBitsToVouchFor = 256;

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
    "  --verbose                 every warning in the report, not just the first\n"
    "                            three, and where a recording's band is cut off\n"
    "  --json                    the report as JSON, one object per program\n"
    "  --no-merge                keep every copy of a program apart\n"
    "  -f                        replace existing output files\n"
    "  --                        end of the options: the words after it are recordings\n"
    "  --help, --version\n"
    "\n"
    "Each program is \"exact\" (no bit was in doubt), \"checked\" (every doubtful bit\n"
    "lies where the program's own structure would show a fault, and it shows\n"
    "none), \"doubtful\" (some lie where nothing checks them) or \"damaged\".\n"
    "\n"
    "Exit status: 0 every program exact or checked, 1 the recording cannot be read\n"
    "or an output cannot be written, 2 no program found (nor a stretch like one), 3\n"
    "some program doubtful or damaged, or a stretch like a program that could not be\n"
    "read (or the file itself was cut short).\n";

struct Options {
  std::vector<std::string> Inputs;
  ChannelChoice Channel;
  std::string ChannelWord;  // as given, for the message when the recording lacks that channel
  bool Invert = false;
  double Speed = 1;
  bool ListOnly = false;
  bool Force = false;
  bool Verbose = false;
  bool Json = false;
  bool Merge = true;
};

std::string Clock(double seconds) {
  if (seconds < 0) seconds = 0;
  const auto tenths = static_cast<long long>(std::llround(seconds * 10));
  char text[32];
  std::snprintf(text, sizeof text, "%02lld:%02lld.%lld", tenths / 600, tenths / 10 % 60, tenths % 10);
  return text;
}

// A level of full scale 1 in dBFS; a clean recording's silence is "below -90 dBFS".
std::string Decibels(double level) {
  char text[32];
  if (level < 3.2e-5) return "below -90 dBFS";
  std::snprintf(text, sizeof text, "%.1f dBFS", std::min(0.0, 20 * std::log10(level)));
  return text;
}

const char* WarningWords(WarningKind kind) {
  switch (kind) {
    case WarningKind::Dropout: return "dropout";
    case WarningKind::Unclear: return "unclear pulses";
    case WarningKind::Timing: return "pulses out of time";
  }
  return "";
}

// Whether the program's check covers a byte (a wrong value there would show
// as a fault), and where the byte is, in a few words.
bool CoveredByCheck(const tolvane_list::CheckResult& check, size_t offset, std::string& where) {
  const tolvane_list::Span* span = tolvane_list::SpanAt(check, offset);
  where = span != nullptr ? tolvane_list::DescribeSpan(*span) : "";
  return span != nullptr && span->Checked;
}

enum class Trust { Exact, Checked, Doubtful, Damaged };

const char* TrustWord(Trust trust) {
  switch (trust) {
    case Trust::Exact: return "exact";
    case Trust::Checked: return "checked";
    case Trust::Doubtful: return "doubtful";
    case Trust::Damaged: return "damaged";
  }
  return "";
}

// A bit told by its length and a neighbour of the other value read less
// than plainly: "10" lasts as long as "01", and a dropout that took the end
// of a 1's pulses leaves its start looking like a 0 and the 0 after it like
// a 1 with a quiet start, the pair in the wrong order and neither in doubt.
// A dropout that took the start of a 1 can leave the neighbour plain: its
// last pulses look like a 0's, and the 0 before it, with the quiet after,
// like a 1 whose pulses faded. So a 1 told by its length whose slot was
// quiet to its end (`quietTails`) is paired with a 0 after it however
// plainly that was read.
struct ToldPair {
  uint32_t Told, Neighbour;
};

std::vector<ToldPair> ToldPairs(const std::vector<uint8_t>& image, const std::vector<uint8_t>& confidence,
                                const std::vector<uint32_t>& told, const std::vector<uint32_t>& quietTails) {
  const size_t bits = std::min(confidence.size(), 8 * image.size());
  std::vector<ToldPair> pairs;
  for (const uint32_t bit : told) {
    if (bit >= bits) continue;
    const bool quietTail = std::binary_search(quietTails.begin(), quietTails.end(), bit) && BitAt(image, bit);
    for (const int step : {-1, 1}) {
      if (bit == 0 && step < 0) continue;
      const uint32_t neighbour = bit + static_cast<uint32_t>(step);
      if (neighbour < bits && BitAt(image, neighbour) != BitAt(image, bit) &&
          (confidence[neighbour] < PlainConfidence || (quietTail && step > 0)))
        pairs.push_back({bit, neighbour});
    }
  }
  return pairs;
}

// What to trust of a program read whole: exact when no bit was in doubt;
// checked when every doubtful bit lies in bytes the program's own check
// covers and the image is sound; doubtful or damaged otherwise.
struct Judgement {
  Trust Verdict = Trust::Exact;
  std::string Detail;  // what the verdict rests on, in a few words
  std::vector<size_t> Uncovered;  // offsets of doubtful bytes no check covers
};

// "1 bit the capture dropped, put back as a guess (offset 142)", or
// "(between offsets 96 and 142)" where the gap may lie anywhere from the
// first, or "(offsets 1504 and 1609)" where it dropped bits at two places.
std::string LostWords(const FoundProgram& program) {
  const unsigned bits = program.LostBits();
  std::string where;
  for (const LostStretch& stretch : program.Lost) {
    const uint32_t from = stretch.From / 8, at = stretch.At / 8;
    if (!where.empty()) where += " and ";
    if (from < at) where += "between offsets " + std::to_string(from) + " and ";
    where += std::to_string(at);
  }
  const bool one = program.Lost.size() == 1;
  return std::to_string(bits) + (bits == 1 ? " bit" : " bits") + " the capture dropped, put back as a guess (" +
         (one && program.Lost[0].From / 8 < program.Lost[0].At / 8 ? "" : one ? "offset " : "offsets ") + where + ")";
}

// Whether bits put back where the capture dropped some are in doubt still:
// another copy merged with this one may have read them plainly.
bool LostBitsInDoubt(const FoundProgram& program) {
  return std::any_of(program.DoubtfulBits.begin(), program.DoubtfulBits.end(), [&](uint32_t bit) {
    return std::any_of(program.Lost.begin(), program.Lost.end(),
                       [&](const LostStretch& stretch) { return bit >= stretch.From && bit < stretch.At + stretch.Bits; });
  });
}

// Whether the check would show each change as a fault: `turns` lists the
// readings the tape allows besides the one taken, each as the bits turned.
bool EachShowsAsFault(std::vector<uint8_t>& image, const std::vector<std::vector<uint32_t>>& turns) {
  for (const std::vector<uint32_t>& turn : turns) {
    for (const uint32_t bit : turn) image[bit / 8] ^= static_cast<uint8_t>(0x80u >> (bit % 8));
    const tolvane_list::Verdict turned = tolvane_list::CheckImage(image).Outcome;
    for (const uint32_t bit : turn) image[bit / 8] ^= static_cast<uint8_t>(0x80u >> (bit % 8));
    if (turned != tolvane_list::Verdict::Damaged && turned != tolvane_list::Verdict::NotAnImage) return false;
  }
  return true;
}

Judgement Judge(const FoundProgram& program, const std::vector<ToldPair>& toldPairs) {
  Judgement judgement;
  // Every save ends with the variables' end marker: a bit lost or repeated
  // on the way (a glitch of the capture) leaves another byte there. (An
  // image that stops inside the system variables ends where its loader chose.)
  if (program.Image.size() > zx81::ProgramOffset && program.Image.back() != EndMarker) {
    char detail[120];
    std::snprintf(detail, sizeof detail, "at offset %zu: the variables' end marker (0x80) expected, found 0x%02X",
                  program.Image.size() - 1, program.Image.back());
    judgement.Verdict = Trust::Damaged;
    judgement.Detail = detail;
    return judgement;
  }
  const tolvane_list::CheckResult check = tolvane_list::CheckImage(program.Image);
  const size_t bits = program.DoubtfulBits.size();
  const std::string count = std::to_string(bits) + (bits == 1 ? " bit" : " bits");
  // A fault no real program has, with no bit in doubt too: a bit was then
  // read wrong without a sign of it.
  if (check.Outcome == tolvane_list::Verdict::Damaged && check.FirstFault) {
    judgement.Verdict = Trust::Damaged;
    judgement.Detail = "at offset " + std::to_string(check.FirstFault->Offset) + ": " + check.FirstFault->What +
                       (bits > 0 ? " (" + count + " in doubt)" : "");
    return judgement;
  }
  std::vector<size_t> bytes;
  for (const uint32_t bit : program.DoubtfulBits)
    if (bytes.empty() || bytes.back() != bit / 8) bytes.push_back(bit / 8);
  if (bits > 0 && check.Outcome == tolvane_list::Verdict::NotAnImage) {
    judgement.Verdict = Trust::Damaged;
    judgement.Detail = check.Reason + " (" + count + " in doubt)";
    return judgement;
  }
  // Where the structure read a dropout as a bit more or fewer, the bytes
  // after it moved: a sound image there is a guess, however good.
  if (program.StructureSlips > 0 && bits > 0) {
    judgement.Verdict = Trust::Doubtful;
    judgement.Uncovered = bytes;
    judgement.Detail = count + " where a dropout may hide a bit more or fewer (offset " + std::to_string(bytes.front()) +
                       (bytes.size() > 1 ? ", ...)" : ")");
    return judgement;
  }
  // Bits the capture dropped, put back where the timing broke: their place
  // and their values are a guess, however sound the image.
  if (LostBitsInDoubt(program)) {
    judgement.Verdict = Trust::Doubtful;
    judgement.Uncovered = bytes;
    judgement.Detail = LostWords(program);
    return judgement;
  }
  // A doubtful bit is vouched for when the check covers its byte and the
  // bit turned the other way would show as a fault there: a letter for
  // another letter in a string passes the check, so the check does not
  // vouch for it. A bit told by its length, beside a neighbour of the other
  // value read less than plainly, is vouched for likewise when the check
  // covers its byte and the pair swapped would show.
  // (Neither where a pair was turned at a bit told by its length, or by a
  // run of a byte: "10" and "01" last alike, and no check told them apart.)
  std::string where;
  const bool vouching = bits + toldPairs.size() <= MostBitsToVouchFor && program.StructureToldSet == 0 &&
                        check.Outcome != tolvane_list::Verdict::NotAnImage;
  std::vector<uint8_t> other = program.Image;
  size_t uncovered = 0, toldUncovered = 0;
  // Each bit weighed, whether it was told by its length, and the readings
  // the tape allows there besides the one taken (the bits turned for each).
  struct Weighed {
    uint32_t Bit;
    bool Told;
    std::vector<std::vector<uint32_t>> Turns;
  };
  std::vector<Weighed> weighed;
  for (const uint32_t bit : program.DoubtfulBits) weighed.push_back({bit, false, {{bit}}});
  for (const ToldPair& pair : toldPairs) {
    // (Not where the structure put the told bit in doubt, nor where it
    // turned the neighbour to the told bit's value: no order is open there.)
    if (pair.Told / 8 >= other.size() || pair.Neighbour / 8 >= other.size() || BitAt(other, pair.Told) == BitAt(other, pair.Neighbour) ||
        std::binary_search(program.DoubtfulBits.begin(), program.DoubtfulBits.end(), pair.Told))
      continue;
    if (weighed.empty() || !weighed.back().Told || weighed.back().Bit != pair.Told) weighed.push_back({pair.Told, true, {}});
    weighed.back().Turns.push_back({std::min(pair.Told, pair.Neighbour), std::max(pair.Told, pair.Neighbour)});
  }
  std::stable_sort(weighed.begin(), weighed.end(), [](const Weighed& a, const Weighed& b) { return a.Bit < b.Bit; });
  for (const auto& [bit, byLength, turns] : weighed) {
    const size_t offset = bit / 8;
    if (vouching && CoveredByCheck(check, offset, where) && EachShowsAsFault(other, turns)) continue;
    ++uncovered;
    if (byLength) ++toldUncovered;
    if (judgement.Uncovered.empty() || judgement.Uncovered.back() != offset) judgement.Uncovered.push_back(offset);
  }
  if (judgement.Uncovered.empty()) {
    if (bits > 0) {
      judgement.Verdict = Trust::Checked;
      judgement.Detail = count + " in doubt, each where the check would show it turned";
    } else if (program.TimedBits > 0) {
      judgement.Detail = "(" + std::to_string(program.TimedBits) + (program.TimedBits == 1 ? " bit" : " bits") +
                         " told by " + (program.TimedBits == 1 ? "its" : "their") + " length alone)";
    }
    return judgement;
  }
  judgement.Verdict = Trust::Doubtful;
  std::ostringstream detail;
  detail << uncovered << (uncovered == 1 ? " bit" : " bits");
  if (toldUncovered == uncovered)
    detail << " told by " << (uncovered == 1 ? "its" : "their") << " length alone";
  detail << " in bytes no check covers (offset" << (judgement.Uncovered.size() == 1 ? " " : "s ");
  for (size_t k = 0; k < judgement.Uncovered.size() && k < 3; ++k) detail << (k > 0 ? ", " : "") << judgement.Uncovered[k];
  if (judgement.Uncovered.size() > 3) detail << ", ...";
  CoveredByCheck(check, judgement.Uncovered.front(), where);
  if (!where.empty()) detail << ", in " << where;
  detail << ")";
  if (toldUncovered > 0 && toldUncovered < uncovered) detail << ", " << toldUncovered << " of them told by length alone";
  judgement.Detail = detail.str();
  return judgement;
}

// A program that is being written: its bytes go to a hidden file in the
// current folder, renamed to its real name once the whole side is read.
struct Output {
  FoundProgram Program;
  std::string Temporary;
  MergeCounts Merge;                // how its copies were merged
  std::vector<std::string> Others;  // where its other copies are: "00:40.2", "SIDE_B.WAV 00:06.1"
  std::string Alone;                // the merge was unsound: where the copy written alone is
  bool Summed = false;              // read from the recordings' sum
  bool SumBetter = false;           // and read better there than by the one recording that read it
  bool Reread = false;              // read a second time, the streaming reading left it unsound
  std::vector<ToldPair> ToldPairs;  // where a bit told by its length may have been read in the wrong order
  // Copies merged whose names were read a bit or two apart: which name is
  // right, no copy says (the name's bits carry no evidence). Empty when they agree.
  std::vector<std::vector<uint8_t>> NamesApart;
};

// A merged program whose copies' names were read apart is at best doubtful:
// the recording written carries one of them.
void DoubtNames(Judgement& judgement, const std::vector<std::vector<uint8_t>>& names) {
  if (names.empty() || judgement.Verdict == Trust::Damaged) return;
  std::string detail = "the copies' names were read apart (";
  for (size_t k = 0; k < names.size(); ++k) detail += (k > 0 ? ", \"" : "\"") + TapeNameText(names[k]) + "\"";
  detail += ")";
  judgement.Detail = judgement.Verdict == Trust::Doubtful ? detail + "; " + judgement.Detail : detail;
  judgement.Verdict = Trust::Doubtful;
}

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
    } else if (p == "--verbose") {
      options.Verbose = true;
    } else if (p == "--json") {
      options.Json = true;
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
std::string MergeText(const MergeCounts& merge, const std::vector<std::string>& others, const std::string& alone) {
  std::ostringstream text;
  text << merge.Copies << " copies";
  for (size_t k = 0; k < others.size(); ++k) text << (k == 0 ? " (also " : ", ") << others[k];
  if (!others.empty()) text << ")";
  if (!alone.empty()) text << ", merged unsound: the copy at " << alone << " written alone";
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

// What the structure did, in words, or "".
std::string StructureWords(const FoundProgram& program) {
  const unsigned set = program.StructureSetBits, slips = program.StructureSlips;
  if (set == 0 && slips == 0) return "";
  std::ostringstream words;
  if (set > 0) words << set << (set == 1 ? " doubtful bit set" : " doubtful bits set");
  if (set > 0 && slips > 0) words << " and ";
  if (slips > 0) words << slips << (slips == 1 ? " dropout" : " dropouts") << " read as a bit more or fewer";
  words << " by the program's structure";
  return words.str();
}

std::string WarningText(const TapeWarning& warning) {
  return "warning " + Clock(warning.Time) + " " + WarningWords(warning.Kind) + " (" + std::to_string(warning.Bits) +
         (warning.Bits == 1 ? " bit)" : " bits)");
}

// The blocks of samples taken out, and the warnings: every one, or a count and the first three.
std::string WarningsText(const FoundProgram& program, bool verbose) {
  std::ostringstream line;
  if (const size_t n = program.RepeatsTakenOut.size(); n > 0) {
    line << "  " << n << (n == 1 ? " block of samples played twice by the capture, taken out ("
                                 : " blocks of samples played twice by the capture, taken out (");
    for (size_t k = 0; k < n && (k < 3 || verbose); ++k) line << (k > 0 ? ", " : "") << Clock(program.RepeatsTakenOut[k]);
    line << (n > 3 && !verbose ? ", ...)" : ")");
  }
  const std::vector<TapeWarning>& warnings = program.Warnings;
  if (verbose) {
    for (const TapeWarning& warning : warnings) line << "  " << WarningText(warning);
  } else if (!warnings.empty()) {
    line << "  " << warnings.size() << (warnings.size() == 1 ? " warning (" : " warnings (");
    for (size_t k = 0; k < warnings.size() && k < 3; ++k)
      line << (k > 0 ? ", " : "") << Clock(warnings[k].Time) << " " << WarningWords(warnings[k].Kind);
    line << (warnings.size() > 3 ? ", ...)" : ")");
  }
  return line.str();
}

std::string ReportLine(size_t number, const Output& output, const Judgement& judgement, const std::string& written,
                       bool verbose) {
  const FoundProgram& program = output.Program;
  std::ostringstream line;
  line << number << "  " << Clock(program.Start) << "-" << Clock(program.End) << "  \"" << TapeNameText(program.Name)
       << "\"  " << program.ExpectedSize << " bytes";
  char speed[64];
  std::snprintf(speed, sizeof speed, "  speed %.3f (%+.1f %%)", program.Speed, (program.Speed - 1) * 100);
  line << speed;
  // (A program only the recordings' sum found has no levels measured: its
  // pulses were never read as samples.)
  if (program.SignalLevel > 0)
    line << "  signal " << Decibels(program.SignalLevel) << "  noise " << Decibels(program.NoiseLevel);
  else
    line << "  levels not measured";
  line << "  " << TrustWord(judgement.Verdict);
  if (!judgement.Detail.empty()) line << (judgement.Verdict == Trust::Doubtful ? ": " : " ") << judgement.Detail;
  if (!written.empty()) line << "  -> " << written;
  if (program.ExpectedSize < zx81::ProgramOffset)
    line << "  shorter than the system variables: LOAD stops at its E_LINE, " << program.ExpectedSize << " bytes in";
  if (program.EndMarkerAdded) line << "  warning: the tape stops one byte short; the variables' end marker (0x80) added";
  // (Said beside any verdict that does not rest on them.)
  if (LostBitsInDoubt(program) && judgement.Detail != LostWords(program)) line << "  " << LostWords(program);
  if (program.PrintThroughBefore) line << "  print-through before program " << number;
  line << WarningsText(program, verbose);
  const std::string structure = StructureWords(program);
  if (!structure.empty()) line << "  " << structure;
  if (output.Merge.Copies > 1) line << "  " << MergeText(output.Merge, output.Others, output.Alone);
  if (output.SumBetter)
    line << "  read from the recordings summed, better than by the one recording that read it (at the first one's times)";
  else if (output.Summed)
    line << "  found only in the recordings summed (at the first one's times)";
  return line.str();
}

std::string UnreadLine(const FoundProgram& stretch, bool verbose) {
  std::ostringstream line;
  line << Clock(stretch.Start) << "-" << Clock(stretch.End) << "  a program could not be read: ";
  if (!stretch.Name.empty() && (stretch.Name.back() & 0x80) != 0) line << "\"" << TapeNameText(stretch.Name) << "\", ";
  line << stretch.Unread << WarningsText(stretch, verbose);
  return line.str();
}

std::string JsonText(const std::string& text) {
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      quoted += escape;
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

std::string JsonNumber(double value, int digits) {
  char text[48];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

std::string JsonDecibels(double level) { return level < 3.2e-5 ? "null" : JsonNumber(std::min(0.0, 20 * std::log10(level)), 1); }

// One object per program or unread stretch: the same facts as its report line.
std::string JsonObject(const FoundProgram& program, const Judgement* judgement, const std::string& written, size_t number,
                       const MergeCounts& merge = {}, bool summed = false) {
  std::ostringstream json;
  json << "{";
  if (judgement != nullptr)
    json << "\"program\": " << number << ", ";
  json << "\"start\": " << JsonNumber(program.Start, 3) << ", \"end\": " << JsonNumber(program.End, 3);
  if (!program.Name.empty()) json << ", \"name\": " << JsonText(TapeNameText(program.Name));
  if (judgement == nullptr) {
    json << ", \"unread\": " << JsonText(program.Unread) << "}";
    return json.str();
  }
  json << ", \"bytes\": " << program.ExpectedSize << ", \"speed\": " << JsonNumber(program.Speed, 4)
       << ", \"signal_dbfs\": " << JsonDecibels(program.SignalLevel) << ", \"noise_dbfs\": " << JsonDecibels(program.NoiseLevel)
       << ", \"trust\": " << JsonText(TrustWord(judgement->Verdict)) << ", \"trust_detail\": " << JsonText(judgement->Detail)
       << ", \"doubtful_bits\": " << program.DoubtfulBits.size() << ", \"uncovered_offsets\": [";
  for (size_t k = 0; k < judgement->Uncovered.size(); ++k) json << (k > 0 ? ", " : "") << judgement->Uncovered[k];
  json << "], \"structure_bits_set\": " << program.StructureSetBits << ", \"structure_slips\": " << program.StructureSlips
       << ", \"lost_bits\": " << program.LostBits()
       << ", \"end_marker_added\": " << (program.EndMarkerAdded ? "true" : "false")
       << ", \"print_through_before\": " << (program.PrintThroughBefore ? "true" : "false")
       << ", \"copies\": " << merge.Copies << ", \"disagreed_bits\": " << merge.Disagreed << ", \"settled\": {\"clear_copy\": "
       << merge.ByClearCopy << ", \"pulses\": " << merge.ByEvidence << ", \"slips\": " << merge.Slips
       << ", \"structure\": " << merge.ByStructure << ", \"open\": " << merge.Open << "}"
       << ", \"summed\": " << (summed ? "true" : "false")
       << ", \"written\": " << (written.empty() ? "null" : JsonText(written)) << ", \"repeats_taken_out\": [";
  for (size_t k = 0; k < program.RepeatsTakenOut.size(); ++k) json << (k > 0 ? ", " : "") << JsonNumber(program.RepeatsTakenOut[k], 3);
  json << "], \"warnings\": [";
  for (size_t k = 0; k < program.Warnings.size(); ++k) {
    const TapeWarning& w = program.Warnings[k];
    json << (k > 0 ? ", " : "") << "{\"time\": " << JsonNumber(w.Time, 3) << ", \"kind\": " << JsonText(WarningWords(w.Kind))
         << ", \"bits\": " << w.Bits << "}";
  }
  json << "]}";
  return json.str();
}

// What a reading tells for the hints: the recording's channels and the
// pulses' speed.
struct ReadingFacts {
  int Channels = 1;
  double PulseSpeed = 1;
  double RhythmSpeed = 0;  // the speed from the bursts' rhythm, 0 where none stood out
  // The speed a stretch is read at first where nothing was found: the
  // rhythm's, which heavy hiss does not blur, else the spacings'.
  double ReadingSpeed() const { return RhythmSpeed > 0 ? RhythmSpeed : PulseSpeed; }
  size_t PulseBursts = 0;
  double PulseSpeedShare = 0;
  double EnvelopeRate = 0;
  double CutOffHz = 0;  // where its band ends abruptly, as after a lossy codec; 0 where it does not
  std::vector<float> Coarse;  // the envelope's means over CoarseBlockSeconds, to align recordings by
  // The envelope's means over ActivityBlockSeconds, and where each block
  // begins in the recording (seconds): where signal like a program's lies.
  std::vector<float> Activity;
  std::vector<double> ActivityTimes;
};

// The blocks over which the envelope's mean tells where a program's signal
// lies, and where it does not.
constexpr double ActivityBlockSeconds = 0.25;

size_t CoarseBlock(double envelopeRate) { return static_cast<size_t>(std::max(1.0, std::round(envelopeRate * CoarseBlockSeconds))); }

// The decoder's times are those of the frames it was given: in the
// recording they lie later by the blocks taken out before them.
void TimesInRecording(FoundProgram& program, const AudioInput& input) {
  program.Start = input.RecordingSeconds(program.Start);
  program.End = input.RecordingSeconds(program.End);
  for (TapeWarning& warning : program.Warnings) warning.Time = input.RecordingSeconds(warning.Time);
}

// Reads one recording to its end, adding the programs found on it (as read,
// nothing set by the structure) to `found`; false when interrupted.
bool ReadRecording(const std::string& path, const Options& options, std::vector<FoundProgram>& found,
                   std::string& format, std::string& fileWarning, double& seconds, ReadingFacts* facts = nullptr) {
  AudioInput input(path);
  input.TakeOutRepeats();
  format = input.Format();
  fileWarning = input.Warning();
  if (options.Channel.How == ChannelChoice::One && options.Channel.Index >= input.Channels())
    throw InputError(path + (input.Channels() == 1 ? std::string(" is mono")
                                                   : " has " + std::to_string(input.Channels()) + " channels") +
                     ": --channel " + options.ChannelWord + " asks for a channel it does not have");
  FrontEnd front(input.Rate(), input.Channels(), options.Channel, options.Speed, options.Invert);
  if (input.CodecCutOff()) front.DeepenPauses();
  DecoderTuning tuning;
  tuning.Speed = options.Speed;
  TapeDecoder decoder(front.EnvelopeRate(), front.MixHz(), tuning);
  std::vector<float> frames(FramesPerRead * static_cast<size_t>(input.Channels()));
  std::vector<EnvelopeSample> envelope;
  envelope.reserve(FramesPerRead + 16);
  Progress progress(input.ExpectedFrames(), input.Rate());
  int64_t framesRead = 0;
  const size_t first = found.size();
  const auto take = [&] {
    for (FoundProgram& program : decoder.TakePrograms()) {
      TimesInRecording(program, input);
      found.push_back(std::move(program));
    }
  };
  const size_t block = CoarseBlock(front.EnvelopeRate());
  double coarseSum = 0;
  size_t coarseFill = 0;
  const auto activityBlock = static_cast<size_t>(std::max(1.0, std::round(front.EnvelopeRate() * ActivityBlockSeconds)));
  double activitySum = 0;
  size_t activityFill = 0;
  int64_t envelopeSamples = 0;
  while (const size_t count = input.Read(frames.data(), FramesPerRead)) {
    if (StopSignal != 0) break;
    front.Process(frames.data(), count, envelope);
    decoder.Push(envelope.data(), envelope.size());
    // (Only where there are recordings to align it with: a long side's are megabytes.)
    if (facts != nullptr && options.Inputs.size() > 1 && options.Merge)
      for (const EnvelopeSample& sample : envelope) {
        coarseSum += sample.Level;
        if (++coarseFill == block) {
          facts->Coarse.push_back(static_cast<float>(coarseSum / static_cast<double>(block)));
          coarseSum = 0;
          coarseFill = 0;
        }
      }
    if (facts != nullptr)
      for (const EnvelopeSample& sample : envelope) {
        activitySum += sample.Level;
        if (++activityFill == activityBlock) {
          facts->Activity.push_back(static_cast<float>(activitySum / static_cast<double>(activityBlock)));
          facts->ActivityTimes.push_back(
              input.RecordingSeconds(static_cast<double>(envelopeSamples - static_cast<int64_t>(activityBlock) + 1) / front.EnvelopeRate()));
          activitySum = 0;
          activityFill = 0;
        }
        ++envelopeSamples;
      }
    envelope.clear();
    framesRead += static_cast<int64_t>(count);
    progress.Update(framesRead);
    take();
  }
  progress.Clear();
  if (StopSignal != 0) return false;
  decoder.Finish();
  take();
  // Each block taken out is told with the program it lies in, or with the
  // next one when it lies before it.
  size_t next = first;
  for (const RepeatTakenOut& repeat : input.RepeatsTakenOut()) {
    const double at = static_cast<double>(repeat.Frame) / input.FileRate();
    while (next < found.size() && found[next].End < at) ++next;
    if (next == found.size()) break;
    found[next].RepeatsTakenOut.push_back(at);
  }
  // (The recording's length counts the blocks taken out.)
  seconds = input.RecordingSeconds(static_cast<double>(framesRead) / input.Rate());
  if (facts != nullptr) {
    facts->Channels = input.Channels();
    facts->PulseSpeed = decoder.PulseSpeed();
    facts->RhythmSpeed = decoder.RhythmSpeed();
    facts->PulseBursts = decoder.PulseBursts();
    facts->PulseSpeedShare = decoder.PulseSpeedShare();
    facts->EnvelopeRate = front.EnvelopeRate();
    facts->CutOffHz = input.CutOffHz();
  }
  return true;
}

// Whether a program read whole comes out sound once its structure has set
// what it can of its doubtful bits.
bool ReadsSound(const FoundProgram& program) {
  if (!program.Complete) return false;
  std::vector<uint8_t> image = program.Image;
  SetDoubtfulBits(image, program.DoubtfulBits);
  return tolvane_list::CheckImage(image).Outcome == tolvane_list::Verdict::Sound;
}

// How long before a program's first burst, and after its end, its second
// reading begins and ends.
constexpr double RereadLead = 0.02;
constexpr double RereadTail = 0.05;
// The longest span read a second time, ten minutes: longer than the
// longest program a 16K machine saves, on a slow tape. Its memory grows with
// the span, about 6.5 MB a minute (a stereo recording's span is read twice,
// the channels weighed the first time, so that only their sum is kept).
constexpr double LongestRereadSeconds = 600;
// A recording in which nothing was found, or a stretch of signal apart from
// the programs found, is read again whole only up to this long: no start
// vouches for it, and nine minutes of hiss alone would take most of a
// minute and 100 MB.
constexpr double LongestUnfoundSeconds = 120;
// Such a stretch is read at a second speed where the bursts' spacings and
// their rhythm are this far apart (deep in hiss the second reading can need
// its speed within a fraction of a percent).
constexpr double OtherSpeedShare = 0.005;

// A stretch of signal like a program's: its blocks' envelope stands this
// far above the quiet of the tape around it (the quietest tenth of the
// blocks within a minute either way; a leader's hiss), bridging dips this
// short, and it lasts at least this long (the shortest program, a name and
// the system variables, takes over three seconds; less of it may stand out
// where it fades).
constexpr double SignalAboveQuiet = 1.35;  // 2.6 dB
constexpr double QuietReachSeconds = 60;
constexpr double QuietShare = 0.1;
constexpr double SignalDipSeconds = 3;
constexpr double ShortestSignalSeconds = 2;
// Below this a block is digital silence, not the tape's quiet.
constexpr float SilentLevel = 3e-5f;
// A stretch this far below the pulses of the programs read on the same
// recording is their print-through, or hum, not a program of its own.
constexpr double SignalBelowPrograms = 0.1;
// How far around a stretch, and around a program already found, its own signal may reach.
constexpr double SignalMarginSeconds = 0.5;

// The stretches (start and end, seconds into the recording) that hold
// signal like a program's, less what of them the programs and stretches
// found from `from` on take.
std::vector<std::pair<double, double>> SignalStretches(const ReadingFacts& facts, const std::vector<FoundProgram>& found, size_t from) {
  const std::vector<float>& level = facts.Activity;
  const size_t n = level.size();
  std::vector<std::pair<double, double>> stretches;
  if (n == 0) return stretches;
  double weakest = 0;  // the faintest pulses of a program read here
  for (size_t k = from; k < found.size(); ++k)
    if (found[k].Complete) weakest = weakest > 0 ? std::min(weakest, found[k].PulseLevel) : found[k].PulseLevel;
  const auto reach = static_cast<size_t>(QuietReachSeconds / ActivityBlockSeconds);
  std::vector<float> window;
  std::vector<bool> loud(n, false);
  for (size_t k = 0; k < n; ++k) {
    if (level[k] < SilentLevel) continue;
    window.clear();
    for (size_t j = k > reach ? k - reach : 0; j < std::min(n, k + reach + 1); ++j)
      if (level[j] >= SilentLevel) window.push_back(level[j]);
    const auto at = static_cast<std::ptrdiff_t>(QuietShare * static_cast<double>(window.size() - 1));
    std::nth_element(window.begin(), window.begin() + at, window.end());
    loud[k] = level[k] > SignalAboveQuiet * window[static_cast<size_t>(at)] && level[k] >= SignalBelowPrograms * weakest;
  }
  // The programs and stretches found, each with its margin, in order.
  std::vector<std::pair<double, double>> taken;
  for (size_t k = from; k < found.size(); ++k)
    if (found[k].End > found[k].Start) taken.emplace_back(found[k].Start - SignalMarginSeconds, found[k].End + SignalMarginSeconds);
  std::sort(taken.begin(), taken.end());
  // The parts of a stretch of signal that lie apart from them, long enough.
  const auto add = [&](double a, double b) {
    for (const auto& [x, y] : taken) {
      if (y <= a || x >= b) continue;
      if (x - a >= ShortestSignalSeconds) stretches.emplace_back(a, x);
      a = std::max(a, y);
    }
    if (b - a >= ShortestSignalSeconds) stretches.emplace_back(a, b);
  };
  const double last = facts.ActivityTimes.back() + ActivityBlockSeconds;
  size_t k = 0;
  while (k < n) {
    if (!loud[k]) {
      ++k;
      continue;
    }
    size_t end = k + 1, quiet = 0;
    for (size_t j = k + 1; j < n; ++j) {
      if (loud[j]) {
        end = j + 1;
        quiet = 0;
      } else if (static_cast<double>(++quiet) * ActivityBlockSeconds > SignalDipSeconds) {
        break;
      }
    }
    const double a = facts.ActivityTimes[k], b = end < n ? facts.ActivityTimes[end] : last;
    add(std::max(0.0, a - SignalMarginSeconds), std::min(last, b + SignalMarginSeconds));
    k = end;
  }
  return stretches;
}

// The programs from `from` on that the streaming reading left unsound, and
// the stretches it could not read, read a second time from their own frames
// (the file opened again and read through to them), and where it found
// nothing at all and `whole` allows, the whole recording; then each stretch
// apart from them all that holds signal like a program's. A second reading
// that is sound stands in place of the first (or is added), and `reread`
// says so for it; a stretch read again that gives nothing sound leaves
// nothing.
void ReadAgain(const std::string& path, const Options& options, const ReadingFacts& facts, bool whole, std::vector<FoundProgram>& found,
               size_t from, std::vector<bool>& reread) {
  // Where nothing was found, the speed is a guess: the bursts' rhythm gives
  // it best in heavy hiss, but a hum's crackle can lock the rhythm to the
  // nominal speed, where the bursts' spacings were right. A stretch is read
  // at the rhythm's speed and, where the spacings give another, at that one
  // too; the first sound reading is kept.
  std::vector<double> speeds = {facts.ReadingSpeed()};
  if (facts.RhythmSpeed > 0 && facts.PulseSpeed > 0 && std::abs(facts.PulseSpeed / facts.RhythmSpeed - 1) > OtherSpeedShare)
    speeds.push_back(facts.PulseSpeed);
  struct Job {
    size_t Index;
    int64_t First, Last;  // frames
    RereadHints Hints;
    // Made when the pass reaches the span (a reader holds its span's
    // baseband, so readers of spans apart are never held at once), and let
    // go when it has read.
    std::unique_ptr<Rereader> Reader;
    bool Done = false;
    // A program that could not be read, read again from where the signal
    // before it begins: its reading stands only where the reading at the
    // program's own start gives nothing sound (it is kept here till then).
    bool Back = false;
    std::optional<FoundProgram> Kept;
  };
  std::vector<Job> jobs;
  AudioInput input(path);
  const double rate = input.Rate();
  const int channels = input.Channels();
  const bool one = options.Channel.How == ChannelChoice::One;
  for (size_t k = from; k < found.size(); ++k) {
    const FoundProgram& p = found[k];
    // (A program read plainly that is no sound one anyway has nothing to
    // gain; nor has one whose capture repeated or dropped samples, which
    // the second reading does not take out or put back.)
    if (p.Complete ? ReadsSound(p) || p.DoubtfulBits.empty() : p.End <= p.Start) continue;
    if (!p.Lost.empty() || !p.RepeatsTakenOut.empty() || p.End - p.Start > LongestRereadSeconds) continue;
    RereadHints hints;
    hints.Speed = p.Speed;
    hints.ExpectedSize = p.Complete ? p.ExpectedSize : 0;
    hints.Lead = RereadLead;
    const int64_t first = std::max<int64_t>(0, std::llround((p.Start - RereadLead) * rate));
    const int64_t last = std::llround((p.End + RereadTail) * rate);
    hints.Frames = static_cast<size_t>(std::max<int64_t>(0, last - first));
    jobs.push_back({k, first, last, hints, nullptr, false, false, std::nullopt});
  }
  // Nothing found at all: a short recording is read again whole, the
  // program anywhere in it (where `whole` allows: recordings of one side
  // are summed instead).
  const size_t added = found.size();
  const int64_t length = input.ExpectedFrames();
  const auto readAnywhere = [&](size_t index, int64_t first, int64_t last, bool back) {
    for (const double speed : speeds) {
      RereadHints hints;
      hints.Speed = speed;
      hints.Anywhere = true;
      hints.Frames = static_cast<size_t>(std::max<int64_t>(0, last - first));
      jobs.push_back({index, first, last, hints, nullptr, false, back, std::nullopt});
    }
  };
  if (whole && from == found.size() && length > 0 && static_cast<double>(length) < LongestUnfoundSeconds * rate) {
    found.emplace_back();
    readAnywhere(from, 0, length, false);
  }
  // A program that could not be read may have been begun late, its start
  // lost in the hiss (the streaming reading takes up a burst well into it),
  // or early, on the leader's crackle: it is read again anywhere from where
  // the program before it ends (or the recording begins) to its own end.
  for (size_t k = from; k < added; ++k) {
    const FoundProgram& p = found[k];
    if (p.Complete || p.End <= p.Start || !p.Lost.empty() || !p.RepeatsTakenOut.empty()) continue;
    double begin = std::max(0.0, p.End - LongestUnfoundSeconds);
    for (size_t j = from; j < k; ++j) begin = std::max(begin, found[j].End + SignalMarginSeconds);
    if (begin >= p.Start) continue;
    readAnywhere(k, std::llround(begin * rate), std::llround((p.End + RereadTail) * rate), true);
  }
  for (const auto& [a, b] : SignalStretches(facts, found, from)) {
    if (b - a > LongestUnfoundSeconds) continue;
    found.emplace_back();
    readAnywhere(found.size() - 1, std::llround(a * rate), std::llround(b * rate), false);
  }
  // (Stable: of two readings of one stretch, the rhythm's speed comes first.)
  std::stable_sort(jobs.begin(), jobs.end(), [](const Job& x, const Job& y) { return x.First < y.First; });
  if (jobs.empty()) return;
  const auto stand = [&](const Job& job, FoundProgram again) {
    FoundProgram& first = found[job.Index];
    const double start = static_cast<double>(job.First) / rate;
    again.Start += start;
    again.End += start;
    // (A program the streaming reading found keeps the levels it measured
    // there; one found only here has its own.)
    if (first.SignalLevel > 0) {
      again.SignalLevel = first.SignalLevel;
      again.PulseLevel = first.PulseLevel;
      again.NoiseLevel = first.NoiseLevel;
    }
    again.Warnings = std::move(first.Warnings);
    again.RepeatsTakenOut = std::move(first.RepeatsTakenOut);
    again.PrintThroughBefore = first.PrintThroughBefore;
    first = std::move(again);
    reread.resize(std::max(reread.size(), found.size()), false);
    reread[job.Index] = true;
  };
  const auto reader = [&](Job& job) -> Rereader& {
    if (!job.Reader) job.Reader = std::make_unique<Rereader>(rate, one ? 1 : channels, job.Hints);
    return *job.Reader;
  };
  const auto finish = [&](Job& job) {
    std::vector<FoundProgram> readings = job.Reader->Read();
    job.Reader.reset();
    job.Done = true;
    if (job.Index < reread.size() && reread[job.Index]) return;  // read at the other speed already
    const auto sound = std::find_if(readings.begin(), readings.end(), [](const FoundProgram& p) { return ReadsSound(p); });
    if (sound == readings.end()) return;
    if (job.Back)
      job.Kept = std::move(*sound);
    else
      stand(job, std::move(*sound));
  };
  // The spans' frames given to their readers, each up to its last frame or
  // the file's end; a reader that asks for its span once more (a stereo one,
  // whose first pass weighs the channels) is given it by another pass over
  // the file, the others finished.
  std::vector<float> frames(FramesPerRead * static_cast<size_t>(channels)), picked;
  std::vector<bool> fed(jobs.size(), true);  // to be fed in this pass
  for (std::unique_ptr<AudioInput> again; StopSignal == 0 && std::find(fed.begin(), fed.end(), true) != fed.end();) {
    AudioInput& file = again ? *again : input;
    const auto passed = [&](size_t j) {
      fed[j] = false;
      if (!reader(jobs[j]).Again()) finish(jobs[j]);
    };
    std::vector<bool> feeding = fed;
    int64_t at = 0;
    size_t open = 0;
    while (open < jobs.size()) {
      const size_t count = file.Read(frames.data(), FramesPerRead);
      if (count == 0 || StopSignal != 0) break;
      const float* block = frames.data();
      if (one) {
        picked.resize(count);
        for (size_t f = 0; f < count; ++f) picked[f] = frames[f * static_cast<size_t>(channels) + static_cast<size_t>(options.Channel.Index)];
        block = picked.data();
      }
      const size_t width = one ? 1 : static_cast<size_t>(channels);
      const int64_t end = at + static_cast<int64_t>(count);
      for (size_t j = open; j < jobs.size() && jobs[j].First < end; ++j) {
        Job& job = jobs[j];
        if (!feeding[j]) continue;
        const int64_t a = std::max(at, job.First), b = std::min(end, job.Last);
        if (a < b) reader(job).Push(block + static_cast<size_t>(a - at) * width, static_cast<size_t>(b - a));
        if (job.Last <= end) {
          feeding[j] = false;
          passed(j);
        }
      }
      while (open < jobs.size() && !feeding[open]) ++open;
      at = end;
    }
    // (The file ended before a span did.)
    if (StopSignal == 0)
      for (size_t j = 0; j < jobs.size(); ++j)
        if (feeding[j]) passed(j);
    for (size_t j = 0; j < jobs.size(); ++j) fed[j] = !jobs[j].Done;
    if (std::find(fed.begin(), fed.end(), true) != fed.end() && StopSignal == 0) again = std::make_unique<AudioInput>(path);
  }
  for (Job& job : jobs)
    if (job.Kept && !(job.Index < reread.size() && reread[job.Index])) stand(job, std::move(*job.Kept));
  // What the stretches gave: a program read sound, unless it lies where
  // another reading already found one (the whole recording's, or another
  // stretch's). Of two second readings of one program, the one with fewer
  // bits in doubt stands: the structure had less to choose there.
  reread.resize(std::max(reread.size(), found.size()), false);
  size_t kept = added;
  for (size_t k = added; k < found.size(); ++k) {
    bool keep = found[k].Complete;
    for (size_t j = from; keep && j < kept; ++j) {
      if (!found[j].Complete || found[k].Start >= found[j].End || found[j].Start >= found[k].End) continue;
      keep = false;
      if (reread[j] && reread[k] && found[k].DoubtfulBits.size() < found[j].DoubtfulBits.size()) found[j] = std::move(found[k]);
    }
    if (!keep) continue;
    if (kept != k) {
      found[kept] = std::move(found[k]);
      reread[kept] = reread[k];
    }
    ++kept;
  }
  found.resize(kept);
  reread.resize(kept);
  // In tape order, the stretches' programs among the others: the outputs
  // are numbered so, and print-through is looked for so.
  std::vector<size_t> order(found.size() - from);
  std::iota(order.begin(), order.end(), from);
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return found[a].Start < found[b].Start; });
  std::vector<FoundProgram> inOrder;
  std::vector<bool> rereadInOrder;
  for (const size_t k : order) {
    inOrder.push_back(std::move(found[k]));
    rereadInOrder.push_back(reread[k]);
  }
  std::move(inOrder.begin(), inOrder.end(), found.begin() + static_cast<std::ptrdiff_t>(from));
  std::copy(rereadInOrder.begin(), rereadInOrder.end(), reread.begin() + static_cast<std::ptrdiff_t>(from));
}

// How far the coarse alignment of whole recordings looks either way (where
// one capture began against another).
constexpr double CoarseReachSeconds = 10;
// The share of a program's span the sum must have had the recordings aligned
// over for the program to be the sum's.
constexpr double AlignedShareNeeded = 0.9;

// The recordings read together, their envelopes summed as the stack aligns
// them, through a decoder of its own: the programs read whole are added to
// `found` (stretches it could not read are the recordings' own to report),
// and `late` says how many seconds each recording lags the first by.
// Nothing where the recordings' envelope rates differ; false when interrupted.
bool ReadSummed(const Options& options, const std::vector<ReadingFacts>& facts, std::vector<FoundProgram>& found,
                std::vector<double>& late) {
  const double rate = facts.front().EnvelopeRate;
  std::vector<int64_t> lags{0};
  late.assign(facts.size(), 0);
  for (size_t k = 1; k < facts.size(); ++k) {
    if (std::abs(facts[k].EnvelopeRate - rate) > 1e-9 * rate) return true;
    const size_t block = CoarseBlock(rate);
    lags.push_back(CoarseLag(facts.front().Coarse, facts[k].Coarse, block, CoarseReachSeconds));
    late[k] = static_cast<double>(lags.back()) / rate;
  }
  std::vector<std::unique_ptr<AudioInput>> inputs;
  std::vector<std::unique_ptr<FrontEnd>> fronts;
  for (const std::string& path : options.Inputs) {
    inputs.push_back(std::make_unique<AudioInput>(path));
    inputs.back()->TakeOutRepeats();  // as each was read alone, so that they line up as then
    fronts.push_back(std::make_unique<FrontEnd>(inputs.back()->Rate(), inputs.back()->Channels(), options.Channel, options.Speed,
                                                options.Invert));
    if (inputs.back()->CodecCutOff()) fronts.back()->DeepenPauses();
  }
  DecoderTuning tuning;
  tuning.Speed = options.Speed;
  TapeDecoder decoder(rate, fronts.front()->MixHz(), tuning);
  EnvelopeStack stack(rate, lags);
  std::vector<float> frames;
  std::vector<EnvelopeSample> envelope, summed;

  const auto take = [&] {
    for (FoundProgram& program : decoder.TakePrograms()) {
      if (!program.Complete) continue;
      TimesInRecording(program, *inputs.front());  // the first recording's, as for each read alone
      found.push_back(std::move(program));
    }
  };
  while (!stack.Done()) {
    if (StopSignal != 0) return false;
    for (size_t k = 0; k < inputs.size(); ++k)
      while (stack.Wants(k)) {
        frames.resize(FramesPerRead * static_cast<size_t>(inputs[k]->Channels()));
        const size_t count = inputs[k]->Read(frames.data(), FramesPerRead);
        if (count == 0) {
          stack.End(k);
          break;
        }
        fronts[k]->Process(frames.data(), count, envelope);
        stack.Push(k, envelope.data(), envelope.size());
        envelope.clear();
      }
    stack.Take(summed);
    decoder.Push(summed.data(), summed.size());
    summed.clear();
    take();
  }
  decoder.Finish();
  take();
  // What the sum read where the recordings were not aligned is the first
  // one's alone, only with its hiss's floor taken off: not the sum's to give.
  std::erase_if(found, [&](const FoundProgram& program) { return stack.AlignedShare(program.Start, program.End) < AlignedShareNeeded; });
  return true;
}

// Whether the sum's reading of a program only one recording read is the
// better: sound where that one is not, or as sound with fewer bits in doubt.
bool SumReadsBetter(const FoundProgram& sum, const FoundProgram& one) {
  const auto sound = [](const FoundProgram& p) {
    std::vector<uint8_t> image = p.Image;
    SetDoubtfulBits(image, p.DoubtfulBits);
    return tolvane_list::CheckImage(image).Outcome == tolvane_list::Verdict::Sound;
  };
  const bool a = sound(sum), b = sound(one);
  if (a != b) return a;
  return sum.DoubtfulBits.size() < one.DoubtfulBits.size();
}

// A band that ends abruptly, and what that changes in how the recording is read.
std::string CutOffWords(double hz) {
  char text[160];
  std::snprintf(text, sizeof text, "band cut off at %.1f kHz, as by a lossy codec or a lower rate resampled up "
                "(pauses taken down, no repeats looked for)", hz / 1000);
  return text;
}

// When a recording gave no program, or stretches that could not be read:
// what may help. The speed a reading takes against nominal, where the
// bursts' spacings show a tape's, and a channel that reads more alone than
// all of them weighed together.
std::vector<std::string> Hints(const std::string& path, const Options& options, const ReadingFacts& facts, size_t read) {
  std::vector<std::string> hints;
  char text[160];
  const double speed = facts.ReadingSpeed();
  if (facts.PulseBursts >= MinimumHintBursts && facts.PulseSpeedShare >= SpeedHintFit &&
      std::abs(speed / options.Speed - 1) > SpeedHintShare) {
    std::snprintf(text, sizeof text, "the pulses run at %.2f of nominal: try --speed %.2f", speed, speed);
    hints.push_back(text);
  }
  if (facts.Channels >= 2 && options.Channel.How == ChannelChoice::Best) {
    size_t best = read;
    int bestChannel = -1;
    for (int k = 0; k < std::min(facts.Channels, 8); ++k) {
      Options one = options;
      one.Channel = ChannelChoice::Channel(k);
      std::vector<FoundProgram> found;
      std::string format, warning;
      double seconds = 0;
      if (!ReadRecording(path, one, found, format, warning, seconds)) break;
      const auto count = static_cast<size_t>(std::count_if(found.begin(), found.end(), [](const FoundProgram& p) { return p.Complete; }));
      if (count > best) {
        best = count;
        bestChannel = k;
      }
    }
    if (bestChannel >= 0) {
      const std::string name = facts.Channels == 2 ? (bestChannel == 0 ? "left" : "right") : std::to_string(bestChannel + 1);
      hints.push_back("channel " + name + " alone reads " + std::to_string(best) + (best == 1 ? " program" : " programs") +
                      ": try --channel " + name);
    }
  }
  return hints;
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
  // Where each was found: the recording's index, or one of these two.
  std::vector<size_t> foundIn;
  const size_t inSum = options.Inputs.size();             // the recordings' sum, where none read it alone
  const size_t inSumInstead = options.Inputs.size() + 1;  // the sum, read better than by the one recording that read it
  std::vector<std::string> summaries;  // of each recording
  // About a recording as a whole (the file cut short: what was on the rest
  // of the tape is not known): it goes on its summary line.
  std::vector<std::string> fileWarnings, formats;
  std::vector<double> seconds;
  std::vector<double> cutOffs;  // in hertz, of each recording's band; 0 where it does not end abruptly
  std::vector<std::string> hints;
  std::vector<ReadingFacts> readings(options.Inputs.size());
  std::vector<bool> reread;  // read a second time, from the pulses' phase
  try {
    for (size_t r = 0; r < options.Inputs.size(); ++r) {
      std::string format, fileWarning;
      double length = 0;
      const size_t before = found.size();
      ReadingFacts& facts = readings[r];
      if (!ReadRecording(options.Inputs[r], options, found, format, fileWarning, length, &facts)) {
        err << "tolvane-prep: interrupted; nothing written\n";
        return 128 + StopSignal;
      }
      // (Found empty, each recording is read again whole, beside others too:
      // the others and their sum may find nothing where its second reading does.)
      ReadAgain(options.Inputs[r], options, facts, true, found, before, reread);
      // (Where only the second reading read anything, which is not trusted,
      // the hints may give a reading that is.)
      size_t read = 0, unread = 0;
      for (size_t k = before; k < found.size(); ++k)
        if (!found[k].Complete)
          ++unread;
        else if (k >= reread.size() || !reread[k])
          ++read;
      if (read == 0 || unread > 0)
        for (std::string& hint : Hints(options.Inputs[r], options, facts, read))
          hints.push_back((options.Inputs.size() > 1 ? options.Inputs[r] + ": " : "") + hint);
      // (Stopped during the second reading, or the hints' readings of each channel.)
      if (StopSignal != 0) {
        err << "tolvane-prep: interrupted; nothing written\n";
        return 128 + StopSignal;
      }
      foundIn.resize(found.size(), r);
      formats.push_back(format);
      seconds.push_back(length);
      cutOffs.push_back(facts.CutOffHz);
      std::string summary = options.Inputs[r] + ": " + Clock(length) + ", " + format;
      if (options.Verbose && facts.CutOffHz > 0) summary += ", " + CutOffWords(facts.CutOffHz);
      if (options.Inputs.size() > 1) {
        const size_t count = found.size() - before;
        summary += ": " + std::to_string(count) + (count == 1 ? " program" : " programs");
      }
      summaries.push_back(summary);
      fileWarnings.push_back(fileWarning.empty() ? "" : "  warning " + fileWarning);
    }
    // Recordings of one side: their envelopes summed too, read as a
    // recording of their own whose programs merge with theirs.
    if (options.Inputs.size() > 1 && options.Merge) {
      std::vector<FoundProgram> summed;
      std::vector<double> late;
      if (!ReadSummed(options, readings, summed, late)) {
        err << "tolvane-prep: interrupted; nothing written\n";
        return 128 + StopSignal;
      }
      // What no recording read alone is a program of its own. One that a
      // recording read too is no further copy: the sum holds that
      // recording's own pulses (and nothing else where the others could not
      // be aligned with it), so its agreeing settles no doubt. A start the
      // sum finds inside a program a recording read is none. But where only
      // one recording read the program, the sum (aligned over nine tenths of
      // it, and so holding the other's pulses too) may read it better: then
      // its reading stands in place of that one's.
      const auto copy = [](const FoundProgram& p) { return ProgramCopy{p.Name, p.Image, p.DoubtfulBits, p.Confidence, 0}; };
      const size_t alone = found.size();
      for (FoundProgram& program : summed) {
        const ProgramCopy sum = copy(program);
        bool known = false;
        std::vector<size_t> overlapping;
        for (size_t i = 0; i < alone; ++i) {
          const double shift = foundIn[i] < late.size() ? late[foundIn[i]] : 0;  // (the sum's at the first one's times)
          const bool overlaps = program.Start < found[i].End - shift && found[i].Start - shift < program.End;
          known = known || (found[i].Complete && (overlaps || SameHeader(copy(found[i]), sum)));
          if (found[i].Complete && overlaps) overlapping.push_back(i);
        }
        if (!known) {
          found.push_back(std::move(program));
          foundIn.push_back(inSum);
        } else if (const size_t i = overlapping.empty() ? 0 : overlapping.front();
                   overlapping.size() == 1 &&
                   (i < reread.size() && reread[i] ? ReadsSound(program)
                                                   : SameHeader(copy(found[i]), sum) && SumReadsBetter(program, found[i]))) {
          // (A recording's second reading holds its pulses alone, read
          // through the hiss at its guess of where each burst lies: a sum
          // that reads sound holds the others' pulses too, and stands
          // instead, whatever name and length the second reading gave.)
          found[i] = std::move(program);
          foundIn[i] = inSumInstead;
          if (i < reread.size()) reread[i] = false;
        }
      }
    }
    readings = {};
  } catch (const std::exception& problem) {
    err << "tolvane-prep: " << problem.what() << "\n";
    return PrepFailed;
  }

  reread.resize(found.size(), false);
  // Print-through: a faint copy of a program a few seconds before it, read
  // whole or not, is not a program; the program after it says so once. (A
  // program with no level measured is kept.)
  for (size_t i = 0; i < found.size(); ++i) {
    if (found[i].PulseLevel <= 0) continue;
    for (size_t j = i + 1; j < found.size() && foundIn[j] == foundIn[i]; ++j) {
      FoundProgram& loud = found[j];
      if (loud.Start - found[i].Start > PrintThroughSeconds) break;
      if (loud.Complete && loud.PulseLevel > PrintThroughRatio * found[i].PulseLevel) {
        loud.PrintThroughBefore = true;
        found.erase(found.begin() + static_cast<std::ptrdiff_t>(i));
        foundIn.erase(foundIn.begin() + static_cast<std::ptrdiff_t>(i));
        reread.erase(reread.begin() + static_cast<std::ptrdiff_t>(i));
        --i;
        break;
      }
    }
  }

  // The copies of each program merged: a program saved twice in a row, and
  // the same program in every recording.
  std::vector<ProgramCopy> copies;
  std::vector<size_t> copyOf;  // the program found, for each copy
  std::vector<std::vector<uint32_t>> toldOf(found.size());  // the bits each told least surely, for its structure
  std::vector<std::vector<ToldPair>> pairsOf(found.size());  // and where they may be out of order, for its judgement
  for (size_t i = 0; i < found.size(); ++i) {
    if (!found[i].Complete) continue;
    toldOf[i] = ToldBits(found[i].Image, found[i].Confidence, found[i].DoubtfulBits);
    pairsOf[i] = ToldPairs(found[i].Image, found[i].Confidence, toldOf[i], found[i].QuietTails);
    // (The bits' confidence is needed only here: a long side holds many.)
    copies.push_back({found[i].Name, found[i].Image, found[i].DoubtfulBits, std::move(found[i].Confidence), foundIn[i]});
    copyOf.push_back(i);
  }
  const std::vector<MergedProgram> merged = MergeCopies(copies, options.Merge);
  copies = {};
  std::vector<const MergedProgram*> firstOf(found.size(), nullptr);
  for (const MergedProgram& program : merged) firstOf[copyOf[program.Copies.front()]] = &program;
  const auto place = [&](size_t i) {
    const std::string where = foundIn[i] >= inSum ? "the recordings summed" : options.Inputs[foundIn[i]];
    return (options.Inputs.size() > 1 ? where + " " : std::string()) + Clock(found[i].Start);
  };
  std::vector<Output> outputs;
  try {
    for (size_t i = 0; i < found.size(); ++i) {
      const MergedProgram* program = firstOf[i];
      if (found[i].Complete && program == nullptr) continue;  // merged into an earlier copy
      // (Later copies' places are still read from `found`: their starts stay.)
      Output output;
      output.Program = std::move(found[i]);
      output.Summed = foundIn[i] >= inSum;
      output.SumBetter = foundIn[i] == inSumInstead;
      output.Reread = reread[i];
      FoundProgram& p = output.Program;
      if (program != nullptr && program->Copies.size() > 1) {
        output.Merge = program->Counts;
        for (size_t k = 1; k < program->Copies.size(); ++k) output.Others.push_back(place(copyOf[program->Copies[k]]));
        if (program->TakenAlone < program->Copies.size()) output.Alone = place(copyOf[program->Copies[program->TakenAlone]]);
        std::vector<std::vector<uint8_t>> names{p.Name};
        for (size_t k = 1; k < program->Copies.size(); ++k) {
          const std::vector<uint8_t>& name = found[copyOf[program->Copies[k]]].Name;
          if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
        }
        if (names.size() > 1) output.NamesApart = std::move(names);
        p.Name = program->Result.Name;
        p.Image = program->Result.Image;
        p.ExpectedSize = static_cast<unsigned>(p.Image.size());
        p.DoubtfulBits = program->Result.DoubtfulBits;
        p.Confidence = program->Result.Confidence;
        output.ToldPairs = ToldPairs(p.Image, p.Confidence, ToldBits(p.Image, p.Confidence, p.DoubtfulBits), {});
        p.StructureSetBits = program->Fix.BitsSet;
        p.StructureSlips = program->Fix.Slips;
        p.StructureToldSet = program->Fix.ToldSet;
        // (As for a single copy: the pairs turned at told bits are in doubt.)
        AddBits(p.DoubtfulBits, program->Fix.ToldAt);
        // Every doubt settled by the copies: the merged image stands without their warnings.
        if (p.DoubtfulBits.empty() && output.Merge.Open == 0 && !program->Fix.Any() &&
            program->TakenAlone == program->Copies.size())
          p.Warnings.clear();
      } else if (p.Complete) {
        const StructureFix fix = SetDoubtfulBits(p.Image, p.DoubtfulBits, &toldOf[i]);
        output.ToldPairs = std::move(pairsOf[i]);
        p.StructureSetBits = fix.BitsSet;
        p.StructureSlips = fix.Slips;
        p.StructureToldSet = fix.ToldSet;
        // The pairs turned there are in doubt: the structure chose between
        // two readings the timing allows alike.
        AddBits(p.DoubtfulBits, fix.ToldAt);
      }
      if (p.Complete && !options.ListOnly) {
        output.Temporary = temporaries.Make();
        // A new file only: never one that stands there already, nor where a link planted under its name points.
        const int fd = open(output.Temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        std::FILE* file = fd < 0 ? nullptr : fdopen(fd, "wb");
        if (fd >= 0 && file == nullptr) close(fd);
        bool good = file != nullptr && WriteCleanRecording(file, p.Name, p.Image);
        int failure = good ? 0 : errno;  // the error of the open or the write, before fclose can change errno
        if (file != nullptr && std::fclose(file) != 0 && good) {
          good = false;
          failure = errno;
        }
        if (!good) throw std::runtime_error("cannot write a prepared recording in the current folder: " + std::string(std::strerror(failure)));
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
  size_t written = 0, nameIndex = 0, unread = 0;
  std::vector<std::string> json;
  for (size_t i = 0; i < outputs.size(); ++i) {
    const Output& output = outputs[i];
    if (!output.Program.Complete) {
      ++unread;
      warned = true;
      if (options.Json)
        json.push_back(JsonObject(output.Program, nullptr, "", 0));
      else
        out << UnreadLine(output.Program, options.Verbose) << "\n";
      continue;
    }
    std::string name = names[nameIndex++];
    Judgement judgement = Judge(output.Program, output.ToldPairs);
    DoubtNames(judgement, output.NamesApart);
    // A second reading's bits come with confidences of their own, not yet
    // weighed against what they get wrong: it is not trusted alone.
    if (output.Reread) {
      if (judgement.Verdict == Trust::Exact || judgement.Verdict == Trust::Checked) judgement.Verdict = Trust::Doubtful;
      judgement.Detail = "read a second time, from its pulses' phase" + (judgement.Detail.empty() ? "" : "; " + judgement.Detail);
    }
    if (judgement.Verdict == Trust::Doubtful || judgement.Verdict == Trust::Damaged) warned = true;
    if (!options.ListOnly) {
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
    } else {
      name.clear();
    }
    if (options.Json)
      json.push_back(JsonObject(output.Program, &judgement, name, nameIndex, output.Merge, output.Summed));
    else
      out << ReportLine(nameIndex, output, judgement, name, options.Verbose) << "\n";
  }
  for (const std::string& warning : fileWarnings) warned = warned || !warning.empty();
  // A stretch that could not be read is a program missed: status 3 even with none read.
  const int result = failed ? PrepFailed : complete == 0 && unread == 0 ? PrepNothingFound : warned ? PrepWarnings : PrepClean;
  if (options.Json) {
    out << "{\"recordings\": [";
    for (size_t r = 0; r < options.Inputs.size(); ++r)
      out << (r > 0 ? ", " : "") << "{\"file\": " << JsonText(options.Inputs[r]) << ", \"seconds\": " << JsonNumber(seconds[r], 1)
          << ", \"format\": " << JsonText(formats[r])
          << ", \"cut_off_hz\": " << (cutOffs[r] > 0 ? JsonNumber(cutOffs[r], 0) : std::string("null")) << ", \"warning\": "
          << (fileWarnings[r].empty() ? "null" : JsonText(fileWarnings[r].substr(10))) << "}";
    out << "], \"hints\": [";
    for (size_t k = 0; k < hints.size(); ++k) out << (k > 0 ? ", " : "") << JsonText(hints[k]);
    out << "], \"programs\": [";
    for (size_t k = 0; k < json.size(); ++k) out << (k > 0 ? "," : "") << "\n  " << json[k];
    out << "],\n \"status\": " << result << "}\n";
    return result;
  }
  // A line per recording; with one, the totals on the same line.
  for (size_t r = 0; summaries.size() > 1 && r < summaries.size(); ++r) out << summaries[r] << fileWarnings[r] << "\n";
  out << (summaries.size() == 1 ? summaries.front() : std::to_string(summaries.size()) + " recordings") << ": ";
  if (complete == 0)
    out << "no program found";
  else
    out << complete << (complete == 1 ? " program" : " programs") << " found, " << written << " written"
        << (warned ? ", some to check" : "");
  if (unread > 0) out << ", " << unread << (unread == 1 ? " stretch" : " stretches") << " that could not be read";
  if (summaries.size() == 1) out << fileWarnings.front();
  out << "\n";
  for (const std::string& hint : hints) out << "hint: " << hint << "\n";
  return result;
}
