#include <gtest/gtest.h>
#include <unistd.h>


#include "console/console.h"
#include "test_support.h"

namespace {

TEST(Console, KeysFromAFileThenItsEnd) {
  OpenTestConsole("a\x1b[Bb\x1b");
  EXPECT_TRUE(KeyAvailable());
  EXPECT_EQ(ReadKeyCode(), 'a');
  EXPECT_EQ(ReadKeyCode(), 'b');    // the arrow key is swallowed whole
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

}  // namespace
