#include <gtest/gtest.h>
#include <unistd.h>


#include "console/console.h"
#include "test_support.h"

namespace {

TEST(Console, KeysFromAFileThenItsEnd) {
  OpenTestConsole("a\x1b[Bb\x1b");
  EXPECT_TRUE(KeyAvailable());
  EXPECT_EQ(ReadKeyCode(), 'a');
  EXPECT_EQ(ReadKeyCode(), 0);      // the arrow key is one key, with no character
  EXPECT_EQ(ReadKeyCode(), 'b');
  EXPECT_EQ(ReadKeyCode(), 27);     // a lone Escape at the end of the input
  EXPECT_FALSE(KeyAvailable());
  EXPECT_EQ(ReadKeyCode(), 13);     // the input has ended: a key wait does not hang
  ReadInputLine();
  CloseTestConsole();
}

TEST(Console, PlainTextOutputOfLinesAndScreens) {
  OpenTestConsole("typed\r");
  WriteText("before");
  EndLine();
  SetForeground(14);
  ClearScreen();
  WriteText("first screen");
  PlaceCursor(70, 3);
  WriteText("wraps onto row four");
  ReadInputLine();  // echoes, then ends the line
  ClearScreen();
  PlaceCursor(5, 5);
  WriteText("last");
  EXPECT_EQ(CloseTestConsole(),
            "before\n"
            "first screen\n"
            "                                                                     wraps onto\n"
            "row fourtyped\n"
            "    last\n");
}

TEST(Console, ANumberWrittenOftenEndsAsIfEachWereWritten) {
  // Only the latest of a run of numbers is put on the screen, but the screen
  // must come out as if every one had been written in turn.
  OpenTestConsole();
  ClearScreen();
  for (unsigned value = 1; value <= 100; ++value) WriteNumberAt(10, 2, value, "]");
  WriteNumberAt(10, 2, 99, "]");   // shorter: the "]" of 100] stays behind it
  WriteNumberAt(30, 2, 7, "]");    // elsewhere: the first is written before it
  WriteText("!");                  // goes after the cursor the last number left
  SetForeground(14);
  WriteNumberAt(1, 3, 5, " left");
  EXPECT_EQ(ModelRowText(ConsoleScreen(), 2), "         99]]                7]!");
  EXPECT_EQ(ModelRowText(ConsoleScreen(), 3), "5 left");
  EXPECT_EQ(ConsoleScreen().Cells[2][0].Foreground, 14);
  WriteNumberAt(1, 4, 123, "]");
  ClearScreen();                   // a cleared screen is logged with the number on it
  WriteNumberAt(1, 1, 8, "]");
  EXPECT_EQ(CloseTestConsole(),
            "         99]]                7]!\n"
            "5 left\n"
            "123]\n"
            "8]\n");
}

}  // namespace
