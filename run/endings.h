// The three ways a run that reached the decoding screen ends, and the exit
// statuses that tell the user which one it was.
#pragma once

#include "run/decoder_seam.h"  // FinishDecoded, FinishEndOfTape, FinishCancelled

constexpr int StatusDecoded = 0;     // the image is complete (also: the usage screen)
constexpr int StatusFileError = 1;   // the recording could not be opened, or the image created
constexpr int StatusEndOfTape = 2;   // the recording ended before the image was complete
constexpr int StatusCancelled = 3;   // Escape was pressed; the image is empty
// An interruption by a signal exits with 128 + its number, a fatal I/O
// failure with its error code.

// Thrown to end the run from wherever it stands; RunProgram catches it and
// returns the status, so a whole run can also be driven inside one process.
struct RunEnded {
  int Status;
};
