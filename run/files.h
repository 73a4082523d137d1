// The two files of a run: the recording (SampleFile), read by the sample
// reader, and the program image (ImageFile), written a byte at a time through
// a buffer. Both are opened by RunProgram and closed by a run ending.
#pragma once

#include <cstdint>
#include <string>

#include "run/decoder_seam.h"  // SampleFile, the error codes, ReportFatalIo, WriteImageByte

extern int ImageFile;   // descriptor, -1 when closed

// Opens the recording with read and write access; false when that fails.
bool OpenSampleFile(const std::string& path);

// Creates or empties the image. False when that fails, and when the path is the
// recording itself under any name (checked before anything is emptied).
bool CreateImageFile(const std::string& path);

void CloseImageFile();       // writes what is buffered, then closes
void CloseSampleFile();
void EmptyImageFile();       // truncates the image to zero bytes and drops the buffer
// Closes what is still open without reporting failures (interruption, fatal report).
void CloseFilesQuietly(bool keepImage);
