/*
 * Ends a run that has reached the decoding screen. Each ending stops the tone, closes both files
 * and restores the colours; the decoded one then returns, while the other two throw RunEnded with
 * their status.
 */
#include "run/endings.h"

#include "console/console.h"
#include "run/files.h"
#include "run/screens.h"
#include "tolvane.h"

namespace {

// Light grey on black, then a cleared screen.
void RestoreColours() {
  SetBackground(0);
  SetForeground(7);
  ClearScreen();
}

void ShowEndOfTape() {
  PlaceAt(EndLineField);
  WriteText("End Of Tape.");
  EndLine();
  if (!Settings.Batch) ReadKeyCode();
}

}  // namespace

void FinishDecoded() {
  StopTone();
  CloseImageFile();
  CloseSampleFile();
  PlaceAt(StatusField);
  WriteText("Decoded]   ");
  ShowEndOfTape();
  RestoreColours();
}

void FinishEndOfTape() {
  StopTone();
  CloseSampleFile();
  CloseImageFile();
  ShowEndOfTape();  // the status field keeps what it showed
  RestoreColours();
  throw RunEnded{StatusEndOfTape};
}

void FinishCancelled() {
  StopTone();
  // Emptying also drops the buffered bytes, which CloseImageFile would otherwise still write.
  EmptyImageFile();
  CloseImageFile();
  CloseSampleFile();
  RestoreColours();
  WriteText("Decoding cancelled.");
  EndLine();
  throw RunEnded{StatusCancelled};
}
