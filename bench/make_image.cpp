// Writes a ZX81 program image of the given length for measurements: system
// variables in their places, E_LINE saying that length, the rest made of
// pseudo-random bytes (the same every time). With --runs, a sound program
// made of long runs of one byte, as machine code and display files have
// them: a REM holding runs of 0x00, 0xFF, 0x55 and 0xAA of 8 to 160 bytes,
// a PRINT line, a full display file of spaces and solid blocks.
// Usage: make_image LENGTH OUT.P | make_image --runs OUT.P
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "corpus.h"

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--runs") {
    const std::vector<uint8_t> image = tape_impair::RunsProgram();
    FILE* out = std::fopen(argv[2], "wb");
    if (out == nullptr || std::fwrite(image.data(), 1, image.size(), out) != image.size() || std::fclose(out) != 0) {
      std::fprintf(stderr, "make_image: cannot write %s\n", argv[2]);
      return 1;
    }
    return 0;
  }
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_image LENGTH OUT.P | make_image --runs OUT.P\n");
    return 2;
  }
  const auto length = static_cast<size_t>(std::atol(argv[1]));
  if (length < 46 || length > 65535 - 16393) {
    std::fprintf(stderr, "make_image: LENGTH must be 46 to %d\n", 65535 - 16393);
    return 2;
  }
  std::vector<uint8_t> image(length);
  std::mt19937 random(81);
  for (uint8_t& byte : image) byte = static_cast<uint8_t>(random());
  auto word = [&](size_t offset, size_t value) {
    image[offset] = static_cast<uint8_t>(value & 0xFF);
    image[offset + 1] = static_cast<uint8_t>(value >> 8);
  };
  const size_t eLine = 16393 + length;
  image[0] = 0;
  word(3, 16509);       // D_FILE
  word(7, eLine - 1);   // VARS
  word(11, eLine);      // E_LINE
  word(17, eLine + 5);  // STKBOT
  word(19, eLine + 5);  // STKEND
  image[length - 1] = 0x80;
  FILE* out = std::fopen(argv[2], "wb");
  if (out == nullptr || std::fwrite(image.data(), 1, length, out) != length || std::fclose(out) != 0) {
    std::fprintf(stderr, "make_image: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
