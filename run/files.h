// The two files of a run: the recording (SampleFile), read by the sample
// reader, and the program image (ImageFile), written as it is decoded. Both
// are opened by RunProgram and closed by a run ending.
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

// The image is written as it is decoded (WriteImageByte, decoder_seam.h).
// A quiet run gathers its bytes and writes them in one go: whenever the
// screen is drawn, before a read that may block, and once they have waited
// 10 ms (the reader asks at every block); any other run writes each byte at
// once. A write that fails ends the run with the fatal report.
void GatherImageBytes(bool gather);
void WriteGatheredImage();
void CloseImageFile();       // writes what is buffered, then closes
void CloseSampleFile();
void EmptyImageFile();       // truncates the image to zero bytes and drops the buffer
// Closes what is still open without reporting failures (interruption, fatal report).
void CloseFilesQuietly(bool keepImage);
