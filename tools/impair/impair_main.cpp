// tolvane-impair: renders ZX81 saves as a sound card records them from a
// cassette deck, with the impairments of worn tapes, for testing and
// measuring what prepares such recordings for the decoder.
#include <cctype>
#include <cerrno>
#include <cmath>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "corpus.h"
#include "other_renderers.h"
#include "tape_impair.h"

namespace {

using namespace tape_impair;

// Goes to stdout for --help and to stderr behind the message of BadUsage. There it is an argument
// of fprintf and not the format, so the percent sign in the text prints as it stands.
const char* const UsageText =
    "Usage:\n"
    "  tolvane-impair OUT PROGRAM.P[=NAME]... [options]   one side holding these programs\n"
    "      --class NAME    the faults of a case of that class (default: a clean capture)\n"
    "      --draw N        which draw of the class (1)\n"
    "      --seed N        the side's seed (drawn with the class)\n"
    "      --format F      wav16 wav24 wav32 float wavex flac aiff ogg raw (from OUT's extension)\n"
    "      --rate HZ       44100, 48000, ... (raw: 22050)\n"
    "      --channels N    1 or 2\n"
    "      --stretch KIND  none noise click speech music tone: the next stretch of the side,\n"
    "                      before the first program, between them, after the last\n"
    "    and, here and with --case, on top of the class's faults:\n"
    "      --print-through DB  a faint copy of each program 1-3 s before it (-40 to -50 is usual)\n"
    "      --glitches N    per program, N blocks of 1-5 ms of samples repeated or dropped\n"
    "      --saturation X  the tape's magnetisation compressed (2 takes about 2.4 dB off the peaks)\n"
    "      --medium-dropouts N  N a minute of 8-30 ms at -8 to -20 dB\n"
    "      --deck-dropouts SHARE  this share of the dropouts is the deck's, not the tape's\n"
    "      --speed F       the tape plays F times nominal speed (0.79: 21 % slow)\n"
    "      --right-tone HZ a steady tone on the right channel alone (the side made stereo),\n"
    "      --right-tone-db DB  its peak against the signal's (0 by default)\n"
    "      --saves N       each program saved N times in a row\n"
    "      --capture N     another playing of the same tape (0 is the first): its own hiss,\n"
    "                      wow, deck dropouts and glitches; the tape's own damage in place\n"
    "  tolvane-impair --case CLASS INDEX DIR PROGRAM.P... [--draw N] [options above]\n"
    "      writes DIR/side.EXT and DIR/case.txt: the corpus case, its format, its spans\n"
    "      and the capture's glitches\n"
    "  tolvane-impair --bursts OUT.WAV PROGRAM.P[=NAME]... [--rate HZ] [--tail MS]\n"
    "      sine bursts, 0.2 s of leader, nothing after the last pulse (or MS of silence);\n"
    "      16-bit WAV, 44100 Hz by default\n"
    "  tolvane-impair --tzx OUT.TZX PROGRAM.P[=NAME]...\n"
    "      a TZX tape image of the programs, for a tape-image player to render\n"
    "  tolvane-impair --long MINUTES OUT.WAV PROGRAM.P... [--draw N]\n"
    "      a long 44.1 kHz 16-bit stereo side of a good tape, written as it is rendered;\n"
    "      prints its faults, then its spans as \"span\" lines\n"
    "  tolvane-impair --classes      the corpus's classes, one a line\n"
    "Each program's tape name is NAME, or its file name without extension in capitals.\n"
    "A side prints one line per program: its number and its start, first pulse, last\n"
    "pulse and end, in frames and in seconds.\n";

// Ends the run with status 1, for files and rendering that fail, where BadUsage ends it with 2, so
// a calling script can tell the two apart. Being noreturn, it lets main's catch end without a
// return value.
[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "tolvane-impair: %s\n", message.c_str());
  std::exit(1);
}

[[noreturn]] void BadUsage(const std::string& message) {
  std::fprintf(stderr, "tolvane-impair: %s\n%s", message.c_str(), UsageText);
  std::exit(2);
}

// "PATH" or "PATH=NAME".
Program ReadProgram(const std::string& argument, std::string& path) {
  Program program;
  // The first equals sign splits the argument, so a path cannot hold one itself. Without one, find
  // gives npos and substr(0, npos) is the whole argument. The path is set before the file is
  // opened, because the messages below use it and WriteCase lists it in the manifest.
  const size_t equals = argument.find('=');
  path = argument.substr(0, equals);
  std::ifstream in(path, std::ios::binary);
  if (!in) Fail(path + ": cannot open the program image");
  program.Image = std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // An empty file is refused like one that fails while being read, so no program enters a side
  // without bytes.
  if (in.bad() || program.Image.empty()) Fail(path + ": cannot read the program image");
  if (equals != std::string::npos) {
    program.Name = argument.substr(equals + 1);
  } else {
    // The stem drops folder and last extension: "tapes/maze.p" gives "MAZE". The cast to unsigned
    // char matters because toupper is undefined for negative values, which a plain char above 0x7F
    // can be.
    for (char c : std::filesystem::path(path).stem().string()) program.Name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // Reached for an argument such as "maze.p=", where nothing follows the equals sign.
  if (program.Name.empty()) program.Name = "PROGRAM";
  return program;
}

// Reads a whole decimal number or ends the run through BadUsage, so callers need no check of their
// own. "12" gives 12, while "", "12x", "+12" and " 12" are refused.
unsigned Number(const std::string& text, const char* what) {
  // strtoul takes "-1" as the largest value and cuts nothing that overflows: both are refused here.
  char* end = nullptr;
  // strtoul sets errno on overflow but never clears it, so a value left from an earlier call would
  // make a good number look out of range.
  errno = 0;
  const unsigned long value = std::strtoul(text.c_str(), &end, 10);
  // The first character must be a digit because strtoul itself skips blanks and accepts a sign.
  // The test against the limit of unsigned matters where long is wider: 4294967296 fits a 64-bit
  // long, but the cast would turn it into 0.
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0])) || *end != '\0' || errno == ERANGE ||
      value > std::numeric_limits<unsigned>::max())
    BadUsage(std::string("not a number for ") + what + ": " + text);
  return static_cast<unsigned>(value);
}

// Signs and exponents are accepted, since levels in dB are often negative. "nan", "inf" and
// "1e999", which overflows to infinity, are refused by isfinite. Whether a finite value makes
// sense for its option is not checked here.
double Real(const std::string& text, const char* what) {
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || !std::isfinite(value)) BadUsage(std::string("not a number for ") + what + ": " + text);
  return value;
}

// The options that add to a class's faults; each applied when given.
struct Extras {
  // One action per option given, in command-line order, so of two equal options the later wins.
  // They are stored because the plan they change does not exist until the arguments have all been
  // read. Each lambda holds its value by copy, as it outlives the call of Take.
  std::vector<std::function<void(SidePlan&)>> Set;
  // Takes `option value` when it is one of them.
  bool Take(const std::string& option, const std::string& value) {
    // The value is parsed here and not in Apply, so a bad number ends the run before anything is
    // rendered. An option that is not in this chain returns false with Set unchanged, and the
    // caller decides what it means.
    if (option == "--print-through") {
      const double db = Real(value, "--print-through");
      Set.push_back([db](SidePlan& p) { p.Impairments.PrintThroughDb = db; });
    } else if (option == "--glitches") {
      const unsigned n = Number(value, "--glitches");
      Set.push_back([n](SidePlan& p) { p.Impairments.Glitches = n; });
    } else if (option == "--saturation") {
      const double x = Real(value, "--saturation");
      Set.push_back([x](SidePlan& p) { p.Impairments.Saturation = x; });
    } else if (option == "--medium-dropouts") {
      const double n = Real(value, "--medium-dropouts");
      Set.push_back([n](SidePlan& p) { p.Impairments.MediumDropoutsPerMinute = n; });
    } else if (option == "--deck-dropouts") {
      const double share = Real(value, "--deck-dropouts");
      Set.push_back([share](SidePlan& p) { p.Impairments.DeckDropoutShare = share; });
    } else if (option == "--saves") {
      const unsigned n = Number(value, "--saves");
      Set.push_back([n](SidePlan& p) { p.Saves = n; });
    } else if (option == "--speed") {
      const double speed = Real(value, "--speed");
      Set.push_back([speed](SidePlan& p) { p.Impairments.Speed = speed; });
    } else if (option == "--right-tone") {
      const double hz = Real(value, "--right-tone");
      // A tone on the right channel alone needs two channels, so this sets both fields. WriteOne
      // applies the extras after its own channel count, so --right-tone also wins over --channels
      // 1.
      Set.push_back([hz](SidePlan& p) {
        p.Impairments.RightToneHz = hz;
        p.Impairments.Channels = 2;
      });
    } else if (option == "--right-tone-db") {
      const double db = Real(value, "--right-tone-db");
      Set.push_back([db](SidePlan& p) { p.Impairments.RightToneDb = db; });
    } else if (option == "--capture") {
      const unsigned n = Number(value, "--capture");
      Set.push_back([n](SidePlan& p) { p.Capture = n; });
    } else {
      return false;
    }
    return true;
  }
  // Call this once the plan is otherwise complete: a later assignment to the plan would undo these
  // settings. A field whose option was not given keeps the value it has.
  void Apply(SidePlan& plan) const {
    for (const auto& set : Set) set(plan);
  }
};

// Names match exactly, in lower case. Without a match the result is false and stretch is left as
// it was, so the caller must not use it then.
bool ParseStretch(const std::string& name, Stretch& stretch) {
  const std::pair<const char*, Stretch> names[] = {{"none", Stretch::None},     {"noise", Stretch::Noise},
                                                   {"click", Stretch::Click},   {"speech", Stretch::Speech},
                                                   {"music", Stretch::Music},   {"tone", Stretch::Tone}};
  for (const auto& [text, kind] : names) {
    if (name == text) {
      stretch = kind;
      return true;
    }
  }
  return false;
}

// Programs are numbered from 1. The casts keep the division from being an integer one: frame 22050
// at a rate of 44100 prints as 0.500000. WriteOne passes an empty prefix, while the manifest and
// --long pass "span " because other kinds of line stand beside these.
void PrintSpans(std::FILE* out, const std::vector<ProgramSpan>& spans, unsigned rate, const char* prefix) {
  for (size_t k = 0; k < spans.size(); ++k) {
    const ProgramSpan& s = spans[k];
    std::fprintf(out, "%s%zu %zu %zu %zu %zu %.6f %.6f %.6f %.6f\n", prefix, k + 1, s.Start, s.DataStart, s.DataEnd, s.End,
                 static_cast<double>(s.Start) / rate, static_cast<double>(s.DataStart) / rate,
                 static_cast<double>(s.DataEnd) / rate, static_cast<double>(s.End) / rate);
  }
}

// Collects the pool and options, draws the case, lays the extras over it, writes the side, and
// only then the manifest, since the spans and glitches listed there come out of WriteSide.
int WriteCase(const std::vector<std::string>& args) {
  if (args.size() < 4) BadUsage("--case needs CLASS INDEX DIR PROGRAM.P...");
  const std::string& className = args[0];
  if (!IsCaseClass(className)) BadUsage("no such class: " + className);
  const unsigned index = Number(args[1], "INDEX");
  const std::string folder = args[2];
  unsigned draw = 1;
  std::vector<Program> pool;
  std::vector<std::string> paths;
  Extras extras;
  for (size_t i = 3; i < args.size(); ++i) {
    // rfind with position 0 can only match at the start, so this asks whether the argument begins
    // with two dashes.
    if (args[i].rfind("--", 0) == 0) {
      if (i + 1 >= args.size()) BadUsage(args[i] + " needs a value");
      if (args[i] == "--draw") {
        draw = Number(args[i + 1], "--draw");
      } else if (!extras.Take(args[i], args[i + 1])) {
        BadUsage("unknown option " + args[i]);
      }
      // Steps over the option's value, which would otherwise be read as a program path in the next
      // round.
      ++i;
      continue;
    }
    std::string path;
    pool.push_back(ReadProgram(args[i], path));
    paths.push_back(path);
  }
  Case c = DrawCase(className, index, draw, pool);
  // Must follow the draw, which fills the whole plan, and precede WriteSide and Describe, so that
  // both the side and the manifest's faults line show the extras.
  extras.Apply(c.Plan);
  // With an error_code the call does not throw. If the folder cannot be made, opening the manifest
  // in it fails below and ends the run with a message.
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  const std::string side = std::string("side.") + FormatExtension(c.Format);
  std::vector<CaptureGlitch> glitches;
  const std::vector<ProgramSpan> spans = WriteSide(c.Plan, folder + "/" + side, c.Format, &glitches);

  const std::string manifest = folder + "/case.txt";
  std::FILE* out = std::fopen(manifest.c_str(), "w");
  if (out == nullptr) Fail(manifest + ": cannot create the file");
  const unsigned channels = c.Plan.Impairments.Channels;
  std::fprintf(out, "class %s\nindex %u\ndraw %u\nfile %s\nformat %s\nrate %u\nchannels %u\nfaults %s\n",
               className.c_str(), index, draw, side.c_str(), FormatName(c.Format), c.Plan.SampleRate, channels,
               Describe(c.Plan).c_str());
  if (!c.RoundTrip.empty()) std::fprintf(out, "roundtrip %s\n", c.RoundTrip.c_str());
  // The pool's paths, in the order the saves lie on the side.
  size_t save = 0;
  for (const Program& program : c.Plan.Programs) {
    for (size_t p = 0; p < pool.size(); ++p) {
      // The plan holds programs and not paths, so the path is found again by comparing image and
      // name. The break stops at the first match, which keeps a program given twice in the pool
      // from being listed twice. With two saves each of A and B, the lines are image 1 A, 2 A, 3
      // B, 4 B: the count runs on across programs.
      if (pool[p].Image == program.Image && pool[p].Name == program.Name) {
        for (unsigned again = 0; again < c.Plan.Saves; ++again) {
          std::fprintf(out, "image %zu %s %s\n", ++save, paths[p].c_str(), program.Name.c_str());
        }
        break;
      }
    }
  }
  PrintSpans(out, spans, c.Plan.SampleRate, "span ");
  // Each block the capture played twice or left out: where, how long, which, and where in seconds.
  for (const CaptureGlitch& g : glitches) {
    std::fprintf(out, "glitch %zu %zu %s %.6f\n", g.Frame, g.Length, g.Repeat ? "repeat" : "drop",
                 static_cast<double>(g.Frame) / c.Plan.SampleRate);
  }
  // Output is buffered, so a full disk may show only when fclose writes out the rest.
  if (std::fclose(out) != 0) Fail(manifest + ": cannot write the file");
  return 0;
}

// Takes rate, channels and format from the drawn case; the length, the draw and the pool are all
// the command line can choose.
int WriteLong(const std::vector<std::string>& args) {
  if (args.size() < 3) BadUsage("--long needs MINUTES OUT.WAV PROGRAM.P...");
  const double minutes = std::atof(args[0].c_str());
  // atof gives 0 for text without a number, which this refuses. Written as a negated range, the
  // test also refuses NaN, for which both comparisons are false.
  if (!(minutes > 0 && minutes < 600)) BadUsage("MINUTES must be above 0 and below 600");
  unsigned draw = 1;
  std::vector<Program> pool;
  for (size_t i = 2; i < args.size(); ++i) {
    if (args[i] == "--draw" && i + 1 < args.size()) {
      draw = Number(args[++i], "--draw");
      continue;
    }
    std::string path;
    pool.push_back(ReadProgram(args[i], path));
  }
  const Case c = DrawLongSide(minutes, draw, pool);
  const std::vector<ProgramSpan> spans = WriteSide(c.Plan, args[1], c.Format);
  std::printf("faults %s\n", Describe(c.Plan).c_str());
  PrintSpans(stdout, spans, c.Plan.SampleRate, "span ");
  return 0;
}

// Gathers everything first and builds the plan afterwards, so the order of options on the command
// line does not matter between different options. The plan is then layered: the class's draw, the
// options given here, the limits of the raw format, and the extras last.
int WriteOne(const std::vector<std::string>& args) {
  const std::string out = args[0];
  std::vector<Program> programs;
  std::string className;
  unsigned draw = 1;
  // These tell a value that was given from a default. Without them the defaults below would
  // overwrite the seed, rate and channels that a class has drawn.
  bool seedGiven = false, rateGiven = false, channelsGiven = false, formatGiven = false;
  uint64_t seed = 1;
  unsigned rate = 44100, channels = 1;
  FileFormat format = FileFormat::Wav16;
  std::vector<Stretch> stretches;
  Extras extras;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.rfind("--", 0) == 0) {
      if (i + 1 >= args.size()) BadUsage(a + " needs a value");
      const std::string value = args[++i];
      // The extras are asked first; what they do not know falls through to the options of this
      // mode.
      if (extras.Take(a, value)) {
        continue;
      } else if (a == "--class") {
        if (!IsCaseClass(value)) BadUsage("no such class: " + value);
        className = value;
      } else if (a == "--draw") {
        draw = Number(value, "--draw");
      } else if (a == "--seed") {
        seed = Number(value, "--seed");
        seedGiven = true;
      } else if (a == "--format") {
        if (!ParseFormat(value, format)) BadUsage("no such format: " + value);
        formatGiven = true;
      } else if (a == "--rate") {
        rate = Number(value, "--rate");
        rateGiven = true;
      } else if (a == "--channels") {
        channels = Number(value, "--channels");
        channelsGiven = true;
      } else if (a == "--stretch") {
        Stretch kind;
        if (!ParseStretch(value, kind)) BadUsage("no such stretch: " + value);
        // Each --stretch adds one more, in order along the side, so repeating the option does not
        // replace the earlier kind.
        stretches.push_back(kind);
      } else {
        BadUsage("unknown option " + a);
      }
      continue;
    }
    std::string path;
    programs.push_back(ReadProgram(a, path));
  }
  // The extension counts only without --format, and its case does not matter: "SIDE.FLAC" gives
  // FLAC. An extension not in this list leaves the format at 16-bit WAV.
  if (!formatGiven) {
    const std::string extension = std::filesystem::path(out).extension().string();
    std::string lower;
    for (char c : extension) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == ".flac") format = FileFormat::Flac;
    else if (lower == ".aiff" || lower == ".aif") format = FileFormat::Aiff;
    else if (lower == ".ogg") format = FileFormat::Ogg;
    else if (lower == ".raw") format = FileFormat::RawU8;
  }
  SidePlan plan;
  if (!className.empty()) {
    // Always case 0 of the class, varied by the draw. Only the plan is taken over; the format
    // stays the one chosen above.
    Case c = DrawCase(className, 0, draw, programs.empty() ? std::vector<Program>{} : programs);
    plan = c.Plan;
    // The draw picks programs from what it is given, but this mode promises a side holding exactly
    // the programs named, in their order, so the pick is replaced.
    plan.Programs = programs;
  } else {
    plan.Programs = programs;
  }
  // Replaces the class's stretches as a whole and does not add to them.
  if (!stretches.empty()) plan.Stretches = stretches;
  if (seedGiven) plan.Seed = seed;
  // Raw output has one fixed rate here, so --rate and --channels are overridden. The flags are set
  // so that the two assignments below also replace what a class has drawn.
  if (format == FileFormat::RawU8) {
    rate = 22050;
    channels = 1;
    rateGiven = channelsGiven = true;
  }
  if (rateGiven) plan.SampleRate = rate;
  if (channelsGiven) plan.Impairments.Channels = channels;
  extras.Apply(plan);
  const std::vector<ProgramSpan> spans = WriteSide(plan, out, format);
  PrintSpans(stdout, spans, plan.SampleRate, "");
  return 0;
}

// --bursts OUT PROGRAM.P... [--rate HZ] and --tzx OUT PROGRAM.P...
int WriteOther(const std::vector<std::string>& args, bool tzx) {
  if (args.size() < 2) BadUsage(tzx ? "--tzx needs OUT.TZX PROGRAM.P..." : "--bursts needs OUT PROGRAM.P...");
  std::vector<Program> programs;
  unsigned rate = 44100;
  double tail = 0;
  for (size_t i = 1; i < args.size(); ++i) {
    // With --tzx neither --rate nor --tail is taken, since the image holds pulse lengths and no
    // samples; both then end as unknown options below.
    if (!tzx && args[i] == "--rate" && i + 1 < args.size()) {
      rate = Number(args[++i], "--rate");
      continue;
    }
    if (!tzx && args[i] == "--tail" && i + 1 < args.size()) {
      // Milliseconds on the command line, seconds for RenderSineBursts: 250 becomes 0.25. The
      // range is checked there, and its exception reaches the catch in main.
      tail = Real(args[++i], "--tail") / 1000;
      continue;
    }
    if (args[i].rfind("--", 0) == 0) BadUsage("unknown option " + args[i]);
    std::string path;
    programs.push_back(ReadProgram(args[i], path));
  }
  if (tzx) {
    const std::vector<uint8_t> image = TzxImage(programs);
    std::ofstream file(args[0], std::ios::binary);
    file.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    // Closing before the test flushes the buffer, so an error in the last bytes is seen too. The
    // incomplete file is then removed so that it cannot be mistaken for a tape image.
    file.close();
    if (!file) {
      std::remove(args[0].c_str());
      Fail(args[0] + ": cannot write the file");
    }
    return 0;
  }
  const Side side = RenderSineBursts(programs, rate, tail);
  WriteSide(side, args[0], FileFormat::Wav16);
  PrintSpans(stdout, side.Spans, rate, "");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Leaves out the program's own name, so args[0] is the mode or, for a plain side, the output
  // path.
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) BadUsage("nothing to do");
  if (args[0] == "--help") {
    std::fputs(UsageText, stdout);
    return 0;
  }
  if (args[0] == "--version") {
    std::printf("tolvane-impair %s\n", TOLVANE_VERSION);
    return 0;
  }
  // Exceptions from drawing, rendering or reading end as one line on stderr and status 1.
  try {
    if (args[0] == "--classes") {
      for (const std::string& name : CaseClasses()) std::printf("%s\n", name.c_str());
      return 0;
    }
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (args[0] == "--case") return WriteCase(rest);
    if (args[0] == "--long") return WriteLong(rest);
    if (args[0] == "--bursts") return WriteOther(rest, false);
    if (args[0] == "--tzx") return WriteOther(rest, true);
    // Must come after all the modes, and keeps a mistyped one from being taken for the output
    // path. WriteOne then gets args whole, because its first element is that path and not a mode
    // word.
    if (args[0].rfind("--", 0) == 0) BadUsage("unknown option " + args[0]);
    return WriteOne(args);
  } catch (const std::exception& error) {
    Fail(error.what());
  }
}
