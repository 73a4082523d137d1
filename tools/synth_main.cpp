// tolvane-synth: makes the raw recording a ZX81 would have saved of a ".P"
// image, for testing the decoder or for loading a program back onto tape.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "tape_synth.h"

namespace {

// The defaults in brackets are a hand-written copy of those in SynthOptions, so a default changed
// there has to be changed here too.
void Usage(std::FILE* to) {
  // The text is itself the format string and no arguments follow it, so a percent sign added to it
  // would have to be doubled.
  std::fprintf(to,
               "Usage: tolvane-synth IMAGE.P NAME OUT.RAW [options]\n"
               "Writes the raw recording (unsigned 8-bit mono) that a ZX81 would have saved\n"
               "of the program image IMAGE.P under the tape name NAME (\"#\" for the pound sign).\n"
               "\n"
               "Options:\n"
               "  --rate HZ          samples a second (22050)\n"
               "  --amplitude N      pulse swing around the middle 128 (100)\n"
               "  --offset N         DC offset added to every sample (0)\n"
               "  --noise N          random noise of up to N on every sample (0)\n"
               "  --speed F          tape speed, 1 is right (1)\n"
               "  --pulse-high US    high part of a pulse (150)\n"
               "  --pulse-low US     low part of a pulse (150)\n"
               "  --gap US           silence after each bit (1300)\n"
               "  --zero-pulses N    pulses for a 0 (4)\n"
               "  --one-pulses N     pulses for a 1 (9)\n"
               "  --leader MS        silence before the name (1000)\n"
               "  --trailer MS       silence after the data (500)\n"
               "  --seed N           seed of the noise (1)\n"
               "  --help             show this help and exit\n"
               "  --version          show the version and exit\n"
               "\n"
               "Exit status: 0 when the recording is written, 1 when a file cannot be read or\n"
               "written, 2 when the command line is wrong.\n");
}

// A wrong command line: what is wrong, then where to find the usage.
int UsageError(const char* what, const std::string& detail = {}) {
  // The detail follows the message directly, so a caller that passes one ends its message with a
  // space.
  std::fprintf(stderr, "tolvane-synth: %s%s\nTry 'tolvane-synth --help' for more information.\n", what,
               detail.c_str());
  // Returned rather than passed to exit, so that main can report and leave in one statement.
  return 2;
}

}  // namespace

// The whole command line is checked before a file is opened, and the output is opened only once
// the recording is complete in memory. A wrong option or an unreadable image therefore leaves an
// existing output file untouched.
int main(int argc, char** argv) {
  // Recognised only as the sole argument; next to others, "--help" counts as an operand or an
  // option like the rest.
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    Usage(stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("tolvane-synth %s\n", TOLVANE_VERSION);
    return 0;
  }
  // The program's own name counts in argc, so three operands make 4.
  if (argc < 4) return UsageError("needs an image, a tape name and an output file");
  SynthOptions options;
  // Options come in pairs after the three operands; when one is repeated, the last value wins.
  for (int i = 4; i < argc; ++i) {
    const std::string option = argv[i];
    // Tested before the option's name is looked at, so an unknown option at the very end is
    // reported as lacking a value.
    if (i + 1 >= argc) return UsageError("a value is missing after ", option);
    // Stepping past the value here lets it begin with a dash, as in "--offset -20".
    const char* value = argv[++i];
    // Text that is no number reads as 0, so "--rate abc" ends at the rate check below.
    if (option == "--rate") options.SampleRate = static_cast<unsigned>(std::atoi(value));
    else if (option == "--amplitude") options.Amplitude = std::atoi(value);
    else if (option == "--offset") options.Offset = std::atoi(value);
    else if (option == "--noise") options.Noise = std::atoi(value);
    else if (option == "--speed") options.Speed = std::atof(value);
    else if (option == "--pulse-high") options.PulseHighUs = std::atof(value);
    else if (option == "--pulse-low") options.PulseLowUs = std::atof(value);
    else if (option == "--gap") options.GapUs = std::atof(value);
    else if (option == "--zero-pulses") options.ZeroPulses = static_cast<unsigned>(std::atoi(value));
    else if (option == "--one-pulses") options.OnePulses = static_cast<unsigned>(std::atoi(value));
    else if (option == "--leader") options.LeaderMs = std::atof(value);
    else if (option == "--trailer") options.TrailerMs = std::atof(value);
    else if (option == "--seed") options.Seed = static_cast<unsigned>(std::atoi(value));
    else return UsageError("unknown option ", option);
  }
  if (options.SampleRate == 0) return UsageError("the rate must be a positive number of samples a second");
  // SynthesiseBytes divides its time scale by the speed: 0 has no finite scale, and a negative one
  // would make time run backwards.
  if (options.Speed <= 0) return UsageError("the speed must be above 0");
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "tolvane-synth: cannot read %s\n", argv[1]);
    return 1;
  }
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration. Stream buffer iterators take every byte, including those that formatted input
  // would skip as white space.
  const std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::vector<uint8_t> recording = SynthesiseRecording(image, argv[2], options);
  std::ofstream out(argv[3], std::ios::binary);
  out.write(reinterpret_cast<const char*>(recording.data()), static_cast<std::streamsize>(recording.size()));
  // Closing flushes what is still buffered, so a write that fails only now is caught by the test
  // below, as is a failed open.
  out.close();
  if (!out) {
    std::fprintf(stderr, "tolvane-synth: cannot write %s\n", argv[3]);
    return 1;
  }
  return 0;
}
