// libFuzzer target: the whole run of the program on an arbitrary recording,
// in process. The first byte picks the options; the rest is the recording.
// Without keys, the run must end as the sample-by-sample decoder says, with
// the same image.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "console/console.h"
#include "reference_decoder.h"
#include "run/run_program.h"

namespace {

// The program takes short names relative to where it runs: each run goes into
// a folder of the fuzzer's own, and back, so libFuzzer's paths stay valid.
const std::filesystem::path& ScratchFolder() {
  static const std::filesystem::path folder = [] {
    std::string name = (std::filesystem::temp_directory_path() / "tolvane-fuzz-XXXXXX").string();
    if (mkdtemp(name.data()) == nullptr) std::abort();
    return std::filesystem::path(name);
  }();
  return folder;
}

// The image the run left, F.P, empty when there is none.
std::vector<uint8_t> Image() {
  std::vector<uint8_t> bytes;
  const int fd = open("F.P", O_RDONLY);
  if (fd < 0) return bytes;
  uint8_t buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
  close(fd);
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::filesystem::path home = std::filesystem::current_path();
  std::filesystem::current_path(ScratchFolder());
  const uint8_t choice = size > 0 ? data[0] : 0;
  const int recording = memfd_create("recording", 0);
  if (size > 1 && write(recording, data + 1, size - 1) != static_cast<ssize_t>(size - 1)) std::abort();
  // The program opens its recording by name: this one is the memory file.
  std::filesystem::remove("F.RAW");
  std::filesystem::remove("F.P");
  std::filesystem::create_symlink("/proc/self/fd/" + std::to_string(recording), "F.RAW");

  std::vector<std::string> parameters = {"F.RAW", "-b", "-q"};
  if ((choice & 1) != 0) parameters.push_back("-p");
  const int keys = memfd_create("keys", 0);
  if ((choice & 2) != 0 && write(keys, "a\x1b", 2) != 2) std::abort();
  lseek(keys, 0, SEEK_SET);
  const int screen = open("/dev/null", O_WRONLY);
  OpenConsole(ConsoleOptions{keys, screen, false, false, true});
  const int status = RunProgram(parameters);
  CloseConsole();
  close(screen);
  close(keys);
  close(recording);
  const std::vector<uint8_t> image = Image();
  std::filesystem::current_path(home);
  if (status != 0 && status != 2 && status != 3 && status != 100) std::abort();
  if ((choice & 2) == 0) {
    const std::vector<uint8_t> samples(data + std::min<size_t>(size, 1), data + size);
    const ReferenceRun expected = ReferenceDecode(samples, (choice & 1) != 0 ? 4 : 5);
    if (status != expected.Status || image != expected.Image) std::abort();
  }
  return 0;
}
