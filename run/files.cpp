#include "run/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <ctime>
#include <vector>

#include "console/console.h"
#include "console/keyboard.h"
#include "run/endings.h"
#include "tape/sample_reader.h"

int SampleFile = -1;
int ImageFile = -1;

namespace {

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
  if (ImageBuffer.size() >= ImageWriteAt) [[unlikely]] WriteGatheredImage();
}

[[gnu::noinline]] void WriteGatheredImage() {
  if (ImageFile < 0 || ImageBuffer.empty()) return;
  if (!WriteImageBuffer()) ReportFatalIo(WriteErrorCode, "WriteImageByte");
  ImageWrittenMs = CoarseNowMs();
}

// A byte gathered since the last write has waited no longer than that.
void WriteGatheredImageIfDue() {
  if (!ImageBuffer.empty() && CoarseNowMs() - ImageWrittenMs >= ImageDueMs) WriteGatheredImage();
}

void BeforeSampleWait() {
  while (!WaitUntilReadable(SampleFile)) {
    if (ReadKeyCode() == EscapeKey) FinishCancelled();  // any other key is taken and ignored
  }
}

void CloseImageFile() {
  if (ImageFile < 0) return;
  const bool written = WriteImageBuffer();
  const bool closed = close(ImageFile) == 0;
  ImageFile = -1;
  if (!written || !closed) ReportFatalIo(WriteErrorCode, "CloseImageFile");
}

void CloseSampleFile() {
  StopSampleReader();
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
  StopSampleReader();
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
