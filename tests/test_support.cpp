/*
 * Runs the program inside the test process with its console on in-memory files, and builds the
 * files, images and signals that tests feed it. A run opens the console, calls RunProgram, copies
 * the screen, then closes the console and reads the log back. The console's descriptors are shared
 * by the whole file, so only one test console may be open at a time.
 */
#include "test_support.h"

#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "console/console.h"
#include "run/run_program.h"

namespace {

// These hold meaningful descriptors only while a test console is open; closing leaves the old
// numbers in place.
int InputFile = -1;
int OutputFile = -1;

int MemoryFile(const char* name) {
  const int fd = memfd_create(name, 0);
  if (fd < 0) throw std::runtime_error("memfd_create failed");
  return fd;
}

std::string ReadAll(int fd) {
  std::string text;
  // Writing left the offset at the end of the file, where a read would return nothing.
  lseek(fd, 0, SEEK_SET);
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  return text;
}

}  // namespace

ScratchFolder::ScratchFolder() : Previous(std::filesystem::current_path()) {
  // mkdtemp replaces the six X in place, so the string must be writable and end in them.
  std::string pattern = (std::filesystem::temp_directory_path() / "tolvane-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  Folder = pattern;
  std::filesystem::current_path(Folder);
}

ScratchFolder::~ScratchFolder() {
  std::filesystem::current_path(Previous);
  std::error_code ignored;
  // A test may have taken away rights on the folder, without which its entries could not be
  // deleted.
  std::filesystem::permissions(Folder, std::filesystem::perms::owner_all, ignored);
  std::filesystem::remove_all(Folder, ignored);
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

// A file that cannot be opened gives an empty vector, just as an empty file does; FileExists tells
// them apart.
std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool FileExists(const std::string& path) { return std::filesystem::exists(path); }

void OpenTestConsole(const std::string& keys) {
  InputFile = MemoryFile("keys");
  OutputFile = MemoryFile("screen");
  if (!keys.empty() && write(InputFile, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) {
    throw std::runtime_error("cannot queue keys");
  }
  // The console reads through this same descriptor, so its offset must go back to the first key.
  lseek(InputFile, 0, SEEK_SET);
  OpenConsole(ConsoleOptions{InputFile, OutputFile, false, false, true});
}

std::string CloseTestConsole() {
  CloseConsole();
  std::string log = ReadAll(OutputFile);
  close(InputFile);
  close(OutputFile);
  return log;
}

RunOutcome RunTolvane(const std::vector<std::string>& parameters, const std::string& keys) {
  OpenTestConsole(keys);
  RunOutcome outcome;
  outcome.Status = RunProgram(parameters);
  outcome.Screen = ConsoleScreen();
  outcome.Log = CloseTestConsole();
  return outcome;
}

RunOutcome RunTolvaneWithLateKeys(const std::vector<std::string>& parameters, const std::string& keys,
                                  int delayMs) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) throw std::runtime_error("pipe failed");
  OutputFile = MemoryFile("screen");
  OpenConsole(ConsoleOptions{pipeFds[0], OutputFile, false, false, true});
  std::thread typist([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    [[maybe_unused]] auto n = write(pipeFds[1], keys.data(), keys.size());
    // Closing the write end lets the reader see end of file after the last key.
    close(pipeFds[1]);
  });
  RunOutcome outcome;
  outcome.Status = RunProgram(parameters);
  outcome.Screen = ConsoleScreen();
  // The thread uses keys, delayMs and pipeFds by reference, so it must finish before they go. The
  // pipe's read end is still open here, so a late write has a reader.
  typist.join();
  CloseConsole();
  outcome.Log = ReadAll(OutputFile);
  close(pipeFds[0]);
  close(OutputFile);
  return outcome;
}

std::vector<uint8_t> MakeImage(const ImageFields& fields) {
  // The defaults give 16800 - 16393 = 407 bytes. An ELine below 16393 wraps to a huge size, so
  // such a test must set Length.
  const size_t length = fields.Length.value_or(fields.ELine - size_t{16393});
  // Room up to Frames at offsets 43 and 44 even for a shorter image; the resize at the end cuts it
  // to length.
  std::vector<uint8_t> image(std::max<size_t>(length, 46));
  // 37 is odd, so the bytes (11, 48, 85 and so on) run through all 256 values before repeating.
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 37 + 11);
  auto word = [&](size_t offset, uint16_t value) {
    image[offset] = static_cast<uint8_t>(value & 0xFF);
    image[offset + 1] = static_cast<uint8_t>(value >> 8);
  };
  image[0] = 0;  // VERSN
  word(3, fields.DFile);
  word(7, fields.Vars);
  word(11, fields.ELine);
  word(17, fields.StkBot);
  word(19, fields.StkEnd);
  word(43, fields.Frames);
  image.resize(length);
  return image;
}

Signal& Signal::Low(size_t count, uint8_t value) {
  Samples.insert(Samples.end(), count, value);
  return *this;
}

Signal& Signal::High(size_t count, uint8_t value) {
  Samples.insert(Samples.end(), count, value);
  return *this;
}

Signal& Signal::Pulses(unsigned count, size_t high, size_t low) {
  for (unsigned i = 0; i < count; ++i) High(high).Low(low);
  return *this;
}

std::optional<std::filesystem::path> RealProgramsFolder() {
  for (const char* candidate : {TOLVANE_SOURCE_DIR "/../shared/zx81-programs"}) {
    if (std::filesystem::is_directory(candidate)) return std::filesystem::canonical(candidate);
  }
  return std::nullopt;
}
