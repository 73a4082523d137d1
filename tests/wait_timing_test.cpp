// How long waits take, in real time. Built and run on its own, one test at
// a time, so that other tests do not load the machine while it measures.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>

#include "console/console.h"
#include "test_support.h"

namespace {

// The shortest of three runs, or of up to ten while none is within `within`
// seconds: a loaded machine (or a virtual one whose host is busy for a few
// seconds) can only make a run longer, so the shortest is the waits' own
// time, and one that drifts drifts in all.
double SecondsFor(const std::function<void()>& work, double within) {
  double shortest = 1e9;
  for (int run = 0; run < 10 && (run < 3 || shortest > within); ++run) {
    const auto start = std::chrono::steady_clock::now();
    work();
    shortest = std::min(shortest, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return shortest;
}

TEST(Console, WaitsTakeTheirTimeAndDoNotDrift) {
  OpenTestConsole();
  const double ones = SecondsFor(
      [] {
        for (int i = 0; i < 1000; ++i) WaitMs(1);
      },
      1.05);
  const double forties = SecondsFor(
      [] {
        for (int i = 0; i < 25; ++i) WaitMs(40);
      },
      1.02);
  CloseTestConsole();
  std::printf("1000 x WaitMs(1): %.4f s; 25 x WaitMs(40): %.4f s\n", ones, forties);
  // (A run may begin where the wait before it should have ended, a
  // wake-up's lateness before the clock here started.)
  EXPECT_GE(ones, 0.995);
  EXPECT_LE(ones, 1.05);
  EXPECT_GE(forties, 0.995);
  EXPECT_LE(forties, 1.02);
}

}  // namespace
