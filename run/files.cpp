#include "run/files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <vector>

#include "console/console.h"
#include "run/endings.h"

int SampleFile = -1;
int ImageFile = -1;
bool MapRecordings = true;

namespace {

// ---- The mapped recording ----

// The recording is mapped a window at a time. Windows start at multiples of
// 2 MiB in the file, where the system can map a whole 2 MiB of cached file
// with one entry instead of 512, and reach as far past the next multiple as
// the reader asks, so that a block starting anywhere in the first 2 MiB fits.
constexpr size_t WindowAlign = size_t{1} << 21;

struct SampleWindow {
  bool Mapped = false;       // the recording is read through windows
  size_t FileSize = 0;       // the recording's size when it was mapped
  uint8_t* Bytes = nullptr;  // the window, or null before the first
  size_t Start = 0;          // its place in the recording
  size_t Length = 0;
};
SampleWindow Window;

// A mapped file that shrinks takes its pages with it, and touching them
// raises SIGBUS. Within the recording's window the fault is caught: the
// window is replaced by zeros, so the read goes on, and the reader reports
// a read error; any other SIGBUS goes to whoever handled it before.
volatile sig_atomic_t MapFailed = 0;
struct sigaction BusActionBefore {};

void OnBusError(int, siginfo_t* info, void*) {
  const auto* at = static_cast<const uint8_t*>(info->si_addr);
  if (Window.Bytes != nullptr && at >= Window.Bytes && at < Window.Bytes + Window.Length) {
    mmap(Window.Bytes, Window.Length, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    MapFailed = 1;
    return;
  }
  // Not ours: as if this handler had never been there. Returning makes the
  // fault happen again, under the handler before.
  sigaction(SIGBUS, &BusActionBefore, nullptr);
}

void UnmapSampleFile() {
  if (!Window.Mapped) return;
  if (Window.Bytes != nullptr) munmap(Window.Bytes, Window.Length);
  Window = SampleWindow{};
  sigaction(SIGBUS, &BusActionBefore, nullptr);
}

// ---- The image ----

constexpr size_t ImageBufferSize = 1 << 16;
// Gathered bytes are written once the oldest has waited this long, well
// within the 20 ms in which the file is to hold every byte decoded.
constexpr int64_t ImageDueMs = 10;
std::vector<uint8_t> ImageBuffer;
size_t ImageWriteAt = 1;       // bytes gathered that are written at once: 1 unless gathering
int64_t ImageWrittenMs = 0;    // when gathered bytes were last written

int64_t CoarseNowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

// Writes the buffered image bytes; false when the disk took fewer of them.
bool WriteImageBuffer() {
  size_t done = 0;
  while (done < ImageBuffer.size()) {
    const ssize_t n = write(ImageFile, ImageBuffer.data() + done, ImageBuffer.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ImageBuffer.erase(ImageBuffer.begin(), ImageBuffer.begin() + static_cast<std::ptrdiff_t>(done));
      return false;
    }
    done += static_cast<size_t>(n);
  }
  ImageBuffer.clear();
  return true;
}

}  // namespace

bool OpenSampleFile(const std::string& path) {
  // A named pipe is opened for reading only: a descriptor of ours that could
  // write to it would count as a writer, and its end would never be seen.
  // Opening it waits, as it does for any reader, until something writes to it.
  struct stat named {};
  const bool pipe = stat(path.c_str(), &named) == 0 && S_ISFIFO(named.st_mode);
  SampleFile = open(path.c_str(), (pipe ? O_RDONLY : O_RDWR) | O_CLOEXEC);
  while (SampleFile < 0 && pipe && errno == EINTR) {
    CheckInterruption();
    SampleFile = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  }
  return SampleFile >= 0;
}

bool MapSampleFile() {
  UnmapSampleFile();
  MapFailed = 0;
  struct stat recording {};
  if (!MapRecordings || fstat(SampleFile, &recording) != 0 || !S_ISREG(recording.st_mode) || recording.st_size <= 0 ||
      static_cast<uintmax_t>(recording.st_size) > SIZE_MAX) {
    return false;
  }
  void* probe = mmap(nullptr, 1, PROT_READ, MAP_PRIVATE, SampleFile, 0);
  if (probe == MAP_FAILED) return false;  // read() will do
  munmap(probe, 1);
  struct sigaction onBusError {};
  onBusError.sa_sigaction = OnBusError;
  onBusError.sa_flags = SA_SIGINFO;
  sigemptyset(&onBusError.sa_mask);
  sigaction(SIGBUS, &onBusError, &BusActionBefore);
  Window.Mapped = true;
  Window.FileSize = static_cast<size_t>(recording.st_size);
  return true;
}

const uint8_t* MappedSamples(size_t offset, size_t least, size_t& available) {
  const size_t end = Window.Start + Window.Length;
  if (Window.Bytes == nullptr || offset < Window.Start || (offset + least > end && end < Window.FileSize)) {
    if (Window.Bytes != nullptr) munmap(Window.Bytes, Window.Length);
    Window.Bytes = nullptr;
    Window.Start = offset / WindowAlign * WindowAlign;
    Window.Length = std::min(WindowAlign + least, Window.FileSize - Window.Start);
    void* bytes = mmap(nullptr, Window.Length, PROT_READ, MAP_PRIVATE, SampleFile, static_cast<off_t>(Window.Start));
    if (bytes == MAP_FAILED) ReportFatalIo(ReadErrorCode, "ReadSample");
    madvise(bytes, Window.Length, MADV_SEQUENTIAL);
    Window.Bytes = static_cast<uint8_t*>(bytes);
  }
  available = Window.Start + Window.Length - offset;
  return Window.Bytes + (offset - Window.Start);
}

bool SampleMapFailed() { return MapFailed != 0; }

bool CreateImageFile(const std::string& path) {
  ImageBuffer.clear();
  ImageBuffer.reserve(ImageBufferSize);
  // Opened without O_TRUNC first, so that the recording under another name
  // (a link, a case-insensitive match) is recognised before it could be emptied.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  struct stat image {};
  struct stat recording {};
  const bool same = fstat(fd, &image) == 0 && fstat(SampleFile, &recording) == 0 &&
                    image.st_dev == recording.st_dev && image.st_ino == recording.st_ino;
  if (same || ftruncate(fd, 0) != 0) {
    close(fd);
    return false;
  }
  ImageFile = fd;
  return true;
}

void GatherImageBytes(bool gather) {
  ImageWriteAt = gather ? ImageBufferSize : 1;
  ImageWrittenMs = CoarseNowMs();
}

void WriteImageByte(uint8_t value) {
  ImageBuffer.push_back(value);
  if (ImageBuffer.size() >= ImageWriteAt) WriteGatheredImage();
}

void WriteGatheredImage() {
  if (ImageFile < 0 || ImageBuffer.empty()) return;
  if (!WriteImageBuffer()) ReportFatalIo(WriteErrorCode, "WriteImageByte");
  ImageWrittenMs = CoarseNowMs();
}

// A byte gathered since the last write has waited no longer than that.
void WriteGatheredImageIfDue() {
  if (!ImageBuffer.empty() && CoarseNowMs() - ImageWrittenMs >= ImageDueMs) WriteGatheredImage();
}

void CloseImageFile() {
  if (ImageFile < 0) return;
  const bool written = WriteImageBuffer();
  const bool closed = close(ImageFile) == 0;
  ImageFile = -1;
  if (!written || !closed) ReportFatalIo(WriteErrorCode, "CloseImageFile");
}

void CloseSampleFile() {
  UnmapSampleFile();
  if (SampleFile < 0) return;
  const bool closed = close(SampleFile) == 0;
  SampleFile = -1;
  if (!closed) ReportFatalIo(ReadErrorCode, "CloseSampleFile");
}

void EmptyImageFile() {
  ImageBuffer.clear();
  if (ftruncate(ImageFile, 0) != 0) ReportFatalIo(WriteErrorCode, "EmptyImageFile");
}

void CloseFilesQuietly(bool keepImage) {
  if (ImageFile >= 0) {
    if (keepImage) WriteImageBuffer();
    ImageBuffer.clear();
    close(ImageFile);
    ImageFile = -1;
  }
  UnmapSampleFile();
  if (SampleFile >= 0) {
    close(SampleFile);
    SampleFile = -1;
  }
}

void ReportFatalIo(int code, const char* where) {
  CloseFilesQuietly(true);
  char report[96];
  std::snprintf(report, sizeof report, "Runtime error %03d at %s.", code, where);
  FinishScreen();
  WriteText(report);
  EndLine();
  throw RunEnded{code};
}
