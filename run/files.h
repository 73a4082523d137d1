// The two files of a run: the recording (SampleFile), read by the sample
// reader, and the program image (ImageFile), written a byte at a time through
// a buffer. Both are opened by RunProgram and closed by a run ending.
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
// Creates or empties the image. False when that fails, and when the path is the
// recording itself under any name (checked before anything is emptied).
bool CreateImageFile(const std::string& path);

void WriteImageByte(uint8_t value);
void CloseImageFile();       // writes what is buffered, then closes
void CloseSampleFile();
void EmptyImageFile();       // truncates the image to zero bytes and drops the buffer
// Closes what is still open without reporting failures (interruption, fatal report).
void CloseFilesQuietly(bool keepImage);

// "Runtime error NNN at <where>." after the screen, then the run ends with
// status code (it throws RunEnded).
[[noreturn]] void ReportFatalIo(int code, const char* where);
