// The two files of a run: the recording (SampleFile), read by the sample
// reader, and the program image (ImageFile), written as it is decoded. Both
// are opened by RunProgram and closed by a run ending.
#pragma once

#include <cstdint>
#include <string>

extern int SampleFile;  // descriptor, -1 when closed
extern int ImageFile;   // descriptor, -1 when closed

// I/O error codes of the fatal report.
constexpr int ReadErrorCode = 100;   // a read failed, or found nothing
constexpr int WriteErrorCode = 101;  // a write, truncation or close of the image failed

// Opens the recording with read and write access; false when that fails.
bool OpenSampleFile(const std::string& path);

// The recording as memory, so that it is sliced where it lies instead of
// being copied: a window of it is mapped at a time, so a long recording
// costs no more memory than a short one. A recording that is not a file that
// can be mapped (a pipe, a device) is read with read() instead.
// Maps SampleFile, if it can be.
bool MapSampleFile();
// False: every recording is read with read(), as if it could not be mapped.
extern bool MapRecordings;
// The mapped recording from `offset` on, and in `available` how many bytes of
// it are there: `least` or more (at most a window's worth), or all that are left.
const uint8_t* MappedSamples(size_t offset, size_t least, size_t& available);
// True once the recording has shrunk under the mapping: from then on the
// mapping reads as zeros, and nothing read from it is to be trusted.
bool SampleMapFailed();
// Creates or empties the image. False when that fails, and when the path is the
// recording itself under any name (checked before anything is emptied).
bool CreateImageFile(const std::string& path);

// The image is written as it is decoded. A quiet run gathers its bytes and
// writes them in one go: whenever the screen is drawn, before a read that may
// block, and once the oldest has waited 10 ms (WriteGatheredImageIfDue is
// asked often enough to see that); any other run writes each byte at once.
// A write that fails ends the run with the fatal report.
void GatherImageBytes(bool gather);
void WriteImageByte(uint8_t value);
void WriteGatheredImage();
void WriteGatheredImageIfDue();
void CloseImageFile();       // writes what is buffered, then closes
void CloseSampleFile();
void EmptyImageFile();       // truncates the image to zero bytes and drops the buffer
// Closes what is still open without reporting failures (interruption, fatal report).
void CloseFilesQuietly(bool keepImage);

// "Runtime error NNN at <where>." after the screen, then the run ends with
// status code (it throws RunEnded).
[[noreturn]] void ReportFatalIo(int code, const char* where);
