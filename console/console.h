// Console services: the text screen, the keyboard and the speaker, as the
// rest of the program uses them. Screen positions are (column, row) from
// (1, 1) at the top left of an 80x25 screen; colours are 0..15 in the PC's
// order (7 light grey, 14 yellow).
//
// Where the output goes is decided by OpenConsole: a terminal gets the screen
// drawn with control sequences from the first ClearScreen on; anything else
// (a pipe, a file) gets plain text, each screenful as its non-blank rows when
// it is cleared or the process ends. Before the first ClearScreen, text is
// written as ordinary lines wherever the terminal's cursor stands.
#pragma once

#include <cstdint>
#include <string_view>

#include "console/screen_model.h"

void PlaceCursor(int column, int row);
void ClearScreen();
void SetForeground(int colour);
void SetBackground(int colour);
void WriteText(std::string_view text);
void WriteNumber(unsigned value);
void EndLine();
// PlaceCursor, WriteNumber, then WriteText of `after`.
void WriteNumberAt(int column, int row, unsigned value, std::string_view after);

// A batch run waits for no key: from now on, input that is not a terminal is
// never read, so what a script feeds its standard input stays the script's.
void ReadKeysOnlyFromTerminal();
void ReadInputLine();     // waits for Enter, echoing what is typed
bool KeyAvailable();      // never waits, and costs next to nothing when asked between samples
uint8_t ReadKeyCode();    // waits for a key; Escape is 27

// For a read of fd that may have to wait: true at once when fd has data (or
// has ended). Otherwise the screen is drawn and the wait begins, the keyboard
// read meanwhile and the speaker kept sounding: true once fd has data, false
// as soon as a key is waiting.
bool WaitUntilReadable(int fd);

void StartTone(unsigned hz);
void StopTone();
void WaitMs(unsigned ms);

struct ConsoleOptions {
  int InputFd = 0;           // keys: a terminal, or any file whose bytes are read as keys
  int OutputFd = 1;          // the screen: a terminal, or any file that gets plain text
  bool Sound = true;         // false keeps the speaker silent
  bool HandleSignals = true; // restore the terminal on signals and crashes
  bool InputIsKeyboard = false;  // input that is not a terminal stands for the keyboard even in batch runs (tests)
  bool PlainText = false;    // plain text even on a terminal: one that cannot show the screen
  bool Utf8 = true;          // false: characters beyond ASCII in the locale's own set, "?" where it has none
};

void OpenConsole(const ConsoleOptions& options);
// Draws the last frame and gives the terminal back as it was found.
void CloseConsole();
// Leaves the screen as drawn and puts the terminal's cursor at the start of
// the row below the cursor's; later text goes out as ordinary lines again.
void FinishScreen();

// Thrown by the waiting and polling operations once SIGINT, SIGTERM, SIGHUP
// or SIGQUIT has arrived; CheckInterruption lets long loops ask as well.
struct Interrupted {
  int Signal;
};
void CheckInterruption();

// Called before the screen goes out (a frame drawn on the terminal, a
// screenful of plain text written), so that what it shows is true by then;
// null for nothing. OpenConsole sets it to null.
void BeforeScreenOutput(void (*hook)());

// The screen as the program has drawn it, for tests.
const ScreenModel& ConsoleScreen();
