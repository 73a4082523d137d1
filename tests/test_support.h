// Helpers for tests that drive the program inside the test process: a
// scratch folder to run in, the console on memory files instead of a
// terminal, and ZX81 images and recordings built to order.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "console/screen_model.h"
#include "tape_synth.h"

// Makes a fresh folder and works inside it until destroyed (the program
// takes names of at most 12 characters, so tests use short relative ones).
class ScratchFolder {
 public:
  ScratchFolder();
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

 private:
  std::filesystem::path Previous;
  std::filesystem::path Folder;
};

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> ReadBytes(const std::string& path);
bool FileExists(const std::string& path);

// Console on memory files: keys from `keys` (read as the keyboard, batch
// runs too), the screen as plain text.
void OpenTestConsole(const std::string& keys = "");
// Closes it and returns everything that was written.
std::string CloseTestConsole();

struct RunOutcome {
  int Status = -1;
  std::string Log;      // the plain-text output: lines and screenfuls
  ScreenModel Screen;   // the screen as the run left it
};
// RunProgram with these parameters, the keys queued on its input.
RunOutcome RunTolvane(const std::vector<std::string>& parameters, const std::string& keys = "");
// The same, with the keys written to its input by another thread after delayMs.
RunOutcome RunTolvaneWithLateKeys(const std::vector<std::string>& parameters, const std::string& keys,
                                  int delayMs);

// A ZX81 program image: system variables at their places (little-endian
// words), the rest a mix of byte values. Its length is ELine - 16393 unless
// Length says otherwise.
struct ImageFields {
  uint16_t DFile = 16509;
  uint16_t Vars = 16700;
  uint16_t ELine = 16800;
  uint16_t StkBot = 16805;
  uint16_t StkEnd = 16805;
  uint16_t Frames = 0x7ABC;
  std::optional<size_t> Length;
};
std::vector<uint8_t> MakeImage(const ImageFields& fields);

// Hand-made signals for the bit decoder, one sample value at a time.
struct Signal {
  std::vector<uint8_t> Samples;
  Signal& Low(size_t count, uint8_t value = 128);
  Signal& High(size_t count, uint8_t value = 220);
  // `count` pulses of `high` high and `low` low samples.
  Signal& Pulses(unsigned count, size_t high = 3, size_t low = 3);
};

// The folder of real ZX81 programs beside the project, if it is there.
std::optional<std::filesystem::path> RealProgramsFolder();
