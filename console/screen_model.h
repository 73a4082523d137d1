// The 80x25 text screen as the program sees it: cells of character and
// colours, a cursor and the current colours. Pure data and rules; drawing it
// on a terminal is the job of terminal.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

constexpr int ScreenColumns = 80;
constexpr int ScreenRows = 25;

// The colour a cell has before the program chose one: the terminal's own.
constexpr uint8_t TerminalColour = 0xFF;

struct Cell {
  char32_t Char = U' ';
  uint8_t Foreground = TerminalColour;
  uint8_t Background = TerminalColour;
  bool operator==(const Cell&) const = default;
};

struct ScreenModel {
  std::array<std::array<Cell, ScreenColumns>, ScreenRows> Cells{};  // [row - 1][column - 1]
  int Column = 1;
  int Row = 1;
  uint8_t Foreground = TerminalColour;
  uint8_t Background = TerminalColour;
};

void ModelPlaceCursor(ScreenModel& screen, int column, int row);
void ModelClear(ScreenModel& screen);
void ModelSetForeground(ScreenModel& screen, int colour);
void ModelSetBackground(ScreenModel& screen, int colour);
void ModelWriteText(ScreenModel& screen, std::string_view utf8);
void ModelEndLine(ScreenModel& screen);

// One row as UTF-8 with its trailing blanks removed.
std::string ModelRowText(const ScreenModel& screen, int row);
// The non-blank rows, each ended by a newline: the screen as a plain-text log.
std::string ModelPlainText(const ScreenModel& screen);
// Appends one code point as UTF-8.
void AppendUtf8(std::string& out, char32_t c);
