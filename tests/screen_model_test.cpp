/*
 * Drives the screen model through its Model functions and reads back cells, cursor and row text.
 * Each test starts from a fresh ScreenModel, so none relies on another's state. Positions count
 * from 1, up to column 80 and row 25.
 */
#include <gtest/gtest.h>

#include "console/screen_model.h"

namespace {

// Turns a position counted from 1 into zero-based indexes without a range check; a column or row
// of 0 would wrap to a huge index.
const Cell& At(const ScreenModel& screen, int column, int row) {
  return screen.Cells[static_cast<size_t>(row - 1)][static_cast<size_t>(column - 1)];
}

TEST(ScreenModel, WritingColumn80MovesToTheNextRow) {
  ScreenModel screen;
  ModelPlaceCursor(screen, 79, 3);
  ModelWriteText(screen, "abc");
  EXPECT_EQ(At(screen, 79, 3).Char, U'a');
  EXPECT_EQ(At(screen, 80, 3).Char, U'b');
  EXPECT_EQ(At(screen, 1, 4).Char, U'c');
  EXPECT_EQ(screen.Column, 2);
  EXPECT_EQ(screen.Row, 4);
}

TEST(ScreenModel, PositionsOutsideTheScreenAreIgnored) {
  ScreenModel screen;
  ModelPlaceCursor(screen, 5, 6);
  // Each pair breaks a limit by one step and the last breaks both; the cursor must keep 5, 6
  // rather than move to the nearest edge.
  for (auto [column, row] : {std::pair{0, 1}, {81, 1}, {1, 0}, {1, 26}, {-3, -3}}) {
    ModelPlaceCursor(screen, column, row);
    EXPECT_EQ(screen.Column, 5);
    EXPECT_EQ(screen.Row, 6);
  }
  ModelPlaceCursor(screen, 80, 25);
  EXPECT_EQ(screen.Column, 80);
  EXPECT_EQ(screen.Row, 25);
}

TEST(ScreenModel, EndLineOnTheLastRowScrollsInTheCurrentColours) {
  ScreenModel screen;
  ModelWriteText(screen, "top");
  ModelPlaceCursor(screen, 1, 2);
  ModelWriteText(screen, "second");
  ModelPlaceCursor(screen, 1, 25);
  ModelWriteText(screen, "bottom");
  // Set after all the writing, so a 4 in row 25 can only come from the row scrolled in.
  ModelSetBackground(screen, 4);
  ModelEndLine(screen);
  EXPECT_EQ(ModelRowText(screen, 1), "second");
  EXPECT_EQ(ModelRowText(screen, 24), "bottom");
  EXPECT_EQ(ModelRowText(screen, 25), "");
  EXPECT_EQ(At(screen, 40, 25).Background, 4);
  EXPECT_EQ(screen.Row, 25);
  EXPECT_EQ(screen.Column, 1);
}

TEST(ScreenModel, WritingTheLastCellScrolls) {
  ScreenModel screen;
  ModelPlaceCursor(screen, 80, 25);
  ModelWriteText(screen, "x");
  EXPECT_EQ(At(screen, 80, 24).Char, U'x');
  EXPECT_EQ(screen.Row, 25);
  EXPECT_EQ(screen.Column, 1);
}

TEST(ScreenModel, ColourRules) {
  ScreenModel screen;
  ModelWriteText(screen, "a");
  EXPECT_EQ(At(screen, 1, 1).Foreground, TerminalColour);  // no colour chosen yet
  struct Case {
    int Asked;
    uint8_t Foreground;
    uint8_t Background;
  };
  // Foregrounds keep the asked value, while backgrounds above 7 lose 8: 14 gives 6 and 8 gives 0.
  for (const Case& c : {Case{14, 14, 6}, Case{8, 8, 0}, Case{7, 7, 7}, Case{15, 15, 7}, Case{0, 0, 0}}) {
    ModelSetForeground(screen, c.Asked);
    ModelSetBackground(screen, c.Asked);
    ModelWriteText(screen, "z");
    // Writing z moved the cursor on, so its cell is one column back.
    EXPECT_EQ(At(screen, screen.Column - 1, 1).Foreground, c.Foreground) << c.Asked;
    EXPECT_EQ(At(screen, screen.Column - 1, 1).Background, c.Background) << c.Asked;
  }
}

TEST(ScreenModel, ClearFillsWithTheBackgroundAndHomesTheCursor) {
  ScreenModel screen;
  ModelWriteText(screen, "text");
  ModelSetForeground(screen, 14);
  ModelSetBackground(screen, 8);
  ModelPlaceCursor(screen, 30, 20);
  ModelClear(screen);
  EXPECT_EQ(screen.Column, 1);
  EXPECT_EQ(screen.Row, 1);
  EXPECT_EQ(At(screen, 1, 1), (Cell{U' ', 14, 0}));
  EXPECT_EQ(At(screen, 80, 25), (Cell{U' ', 14, 0}));
}

TEST(ScreenModel, PlainTextKeepsNonBlankRowsTrimmedAndUtf8) {
  ScreenModel screen;
  ModelPlaceCursor(screen, 3, 2);
  ModelWriteText(screen, "\u00a3 5   ");
  ModelPlaceCursor(screen, 1, 9);
  ModelWriteText(screen, "end");
  EXPECT_EQ(At(screen, 3, 2).Char, U'\u00a3');
  // The leading blanks stay because the text began in column 3; the trailing ones and the empty
  // rows go.
  EXPECT_EQ(ModelPlainText(screen), "  \u00a3 5\nend\n");
}

}  // namespace
