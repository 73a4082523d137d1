// What the tape decoder may do to the run, and all it may do: the one way
// from tape/ up into run/. The decoder reads the recording that RunProgram
// opened, writes image bytes, fills in the decoding screen's fields, and
// ends the run in one of three ways or with the fatal I/O report.
#pragma once

#include <cstdint>

// ---- The recording and the image ----

extern int SampleFile;  // the recording's descriptor, opened by RunProgram; -1 when closed

// I/O error codes of the fatal report.
constexpr int ReadErrorCode = 100;   // a read failed, or found nothing
constexpr int WriteErrorCode = 101;  // a write, truncation or close of the image failed

// "Runtime error NNN at <where>." after the screen, then the run ends with
// status code (it throws RunEnded).
[[noreturn]] void ReportFatalIo(int code, const char* where);

void WriteImageByte(uint8_t value);
// Called by the sample reader as it takes each block: image bytes a quiet run
// has gathered are written once they have waited long enough.
void WriteGatheredImageIfDue();

// Called by the sample reader just before a read of the recording that may
// have to wait for data (a pipe, a device): when the data is not there yet,
// the image is written and the screen drawn, and Escape cancels the run while
// it waits.
void BeforeSampleWait();

// ---- The endings ----

void FinishDecoded();                   // returns; RunProgram then exits
[[noreturn]] void FinishEndOfTape();
[[noreturn]] void FinishCancelled();

// ---- The decoding screen's fields ----

struct FieldPosition {
  int Column;
  int Row;
};

// Each bracketed field starts just inside its opening bracket.
constexpr FieldPosition TapeNameField{18, 9};
constexpr FieldPosition StatusField{10, 11};
constexpr FieldPosition ExpectedSizeField{22, 13};
constexpr FieldPosition BytesWrittenField{17, 15};
constexpr FieldPosition SystemVariablesTitle{1, 17};
constexpr FieldPosition DFileField{1, 19};
constexpr FieldPosition VarsField{1, 20};
constexpr FieldPosition ELineField{1, 21};
constexpr FieldPosition StkBotField{40, 19};
constexpr FieldPosition StkEndField{40, 20};
constexpr FieldPosition FramesField{40, 21};
constexpr FieldPosition EndLineField{1, 23};

void PlaceAt(FieldPosition field);
// Overwrites a bracketed field with a number and "]", nothing erased first.
void WriteField(FieldPosition field, unsigned value);
