#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>

#include "console/console.h"
#include "test_support.h"

namespace {

double SecondsFor(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(Console, WaitsTakeTheirTimeAndDoNotDrift) {
  OpenTestConsole();
  const double ones = SecondsFor([] {
    for (int i = 0; i < 1000; ++i) WaitMs(1);
  });
  const double forties = SecondsFor([] {
    for (int i = 0; i < 25; ++i) WaitMs(40);
  });
  CloseTestConsole();
  std::printf("1000 x WaitMs(1): %.4f s; 25 x WaitMs(40): %.4f s\n", ones, forties);
  EXPECT_GE(ones, 1.00);
  EXPECT_LE(ones, 1.05);
  EXPECT_GE(forties, 1.00);
  EXPECT_LE(forties, 1.02);
}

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
