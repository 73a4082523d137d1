/*
 * Applies cursor moves, colour changes and text to a ScreenModel held by the caller, and reads the
 * result back as UTF-8; nothing is kept between calls except in that model. ModelWriteText puts
 * one code point in each cell, in the colours current at that moment, and wrapping and scrolling
 * both go through ModelEndLine. Cells are indexed straight from Column and Row, so these must stay
 * within 1..80 and 1..25.
 */
#include "console/screen_model.h"

#include <algorithm>

namespace {

Cell Blank(const ScreenModel& screen) {
  return Cell{U' ', screen.Foreground, screen.Background};
}

void ScrollUp(ScreenModel& screen) {
  for (int row = 1; row < ScreenRows; ++row) {
    screen.Cells[static_cast<size_t>(row - 1)] = screen.Cells[static_cast<size_t>(row)];
  }
  // The new bottom row takes the current colours, not those of the row above it.
  screen.Cells[ScreenRows - 1].fill(Blank(screen));
}

// Filling column 80 wraps at once, so a character written at (80, 25) scrolls the screen.
void PutChar(ScreenModel& screen, char32_t c) {
  screen.Cells[static_cast<size_t>(screen.Row - 1)][static_cast<size_t>(screen.Column - 1)] =
      Cell{c, screen.Foreground, screen.Background};
  if (screen.Column < ScreenColumns) {
    ++screen.Column;
  } else {
    ModelEndLine(screen);
  }
}

// Decodes one UTF-8 sequence at text[i], advancing i; a malformed byte stands for itself.
char32_t NextCodePoint(std::string_view text, size_t& i) {
  const auto lead = static_cast<unsigned char>(text[i++]);
  int extra = 0;
  char32_t c = lead;
  if (lead >= 0xF0 && lead < 0xF8) {
    extra = 3;
    c = lead & 0x07u;
  } else if (lead >= 0xE0) {
    extra = 2;
    c = lead & 0x0Fu;
  } else if (lead >= 0xC0) {
    extra = 1;
    c = lead & 0x1Fu;
  }
  // Only the lead byte has been consumed here, so after a bad or cut-off sequence the bytes that
  // follow are decoded afresh.
  if (lead >= 0xF8 || i + static_cast<size_t>(extra) > text.size()) return lead;
  for (int k = 0; k < extra; ++k) {
    const auto next = static_cast<unsigned char>(text[i + static_cast<size_t>(k)]);
    if ((next & 0xC0u) != 0x80u) return lead;
    // E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    c = (c << 6) | (next & 0x3Fu);
  }
  i += static_cast<size_t>(extra);
  return c;
}

}  // namespace

void ModelPlaceCursor(ScreenModel& screen, int column, int row) {
  // A position off the screen is ignored and the cursor stays put.
  if (column < 1 || column > ScreenColumns || row < 1 || row > ScreenRows) return;
  screen.Column = column;
  screen.Row = row;
}

void ModelClear(ScreenModel& screen) {
  for (auto& row : screen.Cells) row.fill(Blank(screen));
  screen.Column = 1;
  screen.Row = 1;
}

void ModelSetForeground(ScreenModel& screen, int colour) {
  screen.Foreground = static_cast<uint8_t>(colour & 0x0F);
}

void ModelSetBackground(ScreenModel& screen, int colour) {
  // Backgrounds keep three bits, so 12 becomes 4.
  screen.Background = static_cast<uint8_t>(colour & 0x07);
}

void ModelWriteText(ScreenModel& screen, std::string_view utf8) {
  size_t i = 0;
  while (i < utf8.size()) {
    // Plain ASCII that stays on the row goes straight into the cells (the
    // colours and place in locals: a store to a cell could be to any field).
    auto& row = screen.Cells[static_cast<size_t>(screen.Row - 1)];
    auto column = static_cast<size_t>(screen.Column - 1);
    const uint8_t foreground = screen.Foreground;
    const uint8_t background = screen.Background;
    // Stops short of the last column, which PutChar must fill because it wraps: from index 75, at
    // most four characters go in here.
    const size_t stop = std::min(utf8.size(), i + (ScreenColumns - 1 - column));
    while (i < stop && static_cast<unsigned char>(utf8[i]) < 0x80) {
      row[column++] = Cell{static_cast<unsigned char>(utf8[i++]), foreground, background};
    }
    // PutChar reads the cursor from the model, so it is stored back first.
    screen.Column = static_cast<int>(column + 1);
    if (i == utf8.size()) break;
    const auto byte = static_cast<unsigned char>(utf8[i]);
    // Control characters land here too: a newline byte fills a cell and does not end the line.
    if (byte < 0x80) {
      ++i;
      PutChar(screen, byte);
    } else {
      PutChar(screen, NextCodePoint(utf8, i));
    }
  }
}

void ModelEndLine(ScreenModel& screen) {
  screen.Column = 1;
  if (screen.Row < ScreenRows) {
    ++screen.Row;
  } else {
    ScrollUp(screen);
  }
}

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The row must be 1..25. Colours don't count, so a row of coloured spaces comes back empty.
std::string ModelRowText(const ScreenModel& screen, int row) {
  const auto& cells = screen.Cells[static_cast<size_t>(row - 1)];
  size_t length = cells.size();
  while (length > 0 && cells[length - 1].Char == U' ') --length;
  std::string text;
  for (size_t i = 0; i < length; ++i) AppendUtf8(text, cells[i].Char);
  return text;
}

std::string ModelPlainText(const ScreenModel& screen) {
  std::string text;
  for (int row = 1; row <= ScreenRows; ++row) {
    std::string line = ModelRowText(screen, row);
    // Skipped rows leave no gap, so a line's place in the result does not tell its screen row.
    if (line.empty()) continue;
    text += line;
    text += '\n';
  }
  return text;
}
