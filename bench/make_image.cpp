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

namespace {

void Put(std::vector<uint8_t>& image, size_t offset, size_t value) {
  image[offset] = static_cast<uint8_t>(value & 0xFF);
  image[offset + 1] = static_cast<uint8_t>(value >> 8);
}

std::vector<uint8_t> RunsImage() {
  std::vector<uint8_t> image(116, 0);  // the system variables, up to 16509
  // A REM at line 0 whose body is runs of one byte, each pattern after each.
  std::vector<uint8_t> body = {0xEA};
  constexpr uint8_t Patterns[] = {0x00, 0xFF, 0x55, 0xAA};
  constexpr size_t Lengths[] = {16, 160, 48, 96};
  size_t k = 0;
  for (size_t length : Lengths) {
    for (uint8_t a : Patterns) {
      const uint8_t b = Patterns[(k++ * 3 + 1) % 4];
      body.insert(body.end(), length, a);
      if (b != a) body.insert(body.end(), length / 2, b);
    }
  }
  body.push_back(0x76);
  auto line = [&image](unsigned number, const std::vector<uint8_t>& text) {
    image.push_back(static_cast<uint8_t>(number >> 8));
    image.push_back(static_cast<uint8_t>(number & 0xFF));
    image.push_back(static_cast<uint8_t>(text.size() & 0xFF));
    image.push_back(static_cast<uint8_t>(text.size() >> 8));
    image.insert(image.end(), text.begin(), text.end());
  };
  line(0, body);
  line(10, {0xF5, 0x0B, 0x37, 0x3A, 0x33, 0x38, 0x0B, 0x76});  // PRINT "RUNS"
  const size_t dFile = image.size();
  image.push_back(0x76);
  for (int row = 0; row < 24; ++row) {
    image.insert(image.end(), 32, row % 3 == 1 ? 0x80 : 0x00);  // spaces, and now and then solid blocks
    image.push_back(0x76);
  }
  const size_t vars = image.size();
  image.push_back(0x80);
  const size_t eLine = 16393 + image.size();
  Put(image, 3, 16393 + dFile);     // D_FILE
  Put(image, 5, 16393 + dFile + 1);  // DF_CC
  Put(image, 7, 16393 + vars);      // VARS
  Put(image, 11, eLine);            // E_LINE
  Put(image, 13, eLine - 1);        // CH_ADD
  Put(image, 17, eLine + 1);        // STKBOT
  Put(image, 19, eLine + 1);        // STKEND
  Put(image, 22, 16477);            // MEM: the calculator's memory
  image[25] = 2;                    // DF_SZ
  Put(image, 28, 0xFFFF);           // LAST_K
  image[31] = 55;                   // MARGIN
  Put(image, 32, 16393 + dFile);    // NXTLIN: nothing runs after LOAD
  Put(image, 43, 0xFFFF);           // FRAMES
  image[47] = 0xBC;                 // PR_CC
  image[48] = 0x21;                 // S_POSN
  image[49] = 0x18;
  image[50] = 0x40;                 // CDFLAG
  image[51 + 32] = 0x76;            // the printer buffer's NEWLINE
  return image;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--runs") {
    const std::vector<uint8_t> image = RunsImage();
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
