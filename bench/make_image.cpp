// Writes a ZX81 program image of the given length for measurements: a sound
// program as one holding machine code saves it, a REM of pseudo-random
// bytes (the same every time) and a display file. With --runs, a sound program
// made of long runs of one byte, as machine code and display files have
// them: a REM holding runs of 0x00, 0xFF, 0x55 and 0xAA of 8 to 160 bytes,
// a PRINT line, a full display file of spaces and solid blocks.
// Usage: make_image LENGTH OUT.P | make_image --runs OUT.P
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "corpus.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_image LENGTH OUT.P | make_image --runs OUT.P\n");
    return 2;
  }
  std::vector<uint8_t> image;
  if (std::string(argv[1]) == "--runs") {
    image = tape_impair::RunsProgram();
  } else {
    const auto length = static_cast<size_t>(std::atol(argv[1]));
    if (length < tape_impair::ShortestMachineCodeProgram() || length > 65535 - 16393) {
      std::fprintf(stderr, "make_image: LENGTH must be %zu to %d\n", tape_impair::ShortestMachineCodeProgram(), 65535 - 16393);
      return 2;
    }
    image = tape_impair::MachineCodeProgram(length);
  }
  FILE* out = std::fopen(argv[2], "wb");
  if (out == nullptr || std::fwrite(image.data(), 1, image.size(), out) != image.size() || std::fclose(out) != 0) {
    std::fprintf(stderr, "make_image: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
