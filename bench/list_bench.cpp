// tolvane-list on the largest image E_LINE allows (49142 bytes: a machine-code
// REM, lines of BASIC full of numbers, the full display file, variables of
// every kind): the check and the listing against their budget of 10 ms, in
// process and as the whole program, each printed as a ratio to the budget.
// Usage: list_bench TOLVANE-LIST [RUNS]
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "image_builder.h"
#include "list/image_check.h"
#include "list/listing.h"
#include "zx81/zx81.h"

namespace {

using namespace listtest;
using Clock = std::chrono::steady_clock;
constexpr double BudgetMs = 10.0;
// 65535 - 16393 = 49142 bytes, the length the image must have exactly.
constexpr size_t Largest = 0xFFFF - zx81::ImageStart;

// Lines of BASIC until the image is as large as it can be, then padding in
// the machine-code REM to make it exact.
Bytes LargestImage() {
  Program program;
  program.Expanded = true;
  program.Screen = {"THE LARGEST PROGRAM", "  SCORE 0000"};
  program.Variables = {NumberVariable("A", 1), NumberVariable("TOTAL", 123.5), StringVariable('A', "HELLO"),
                       NumberArray('B', {10, 10}), CharacterArray('C', {4, 32}), ForVariable('I', 1, 100, 1, 20)};
  // This line must stay first, because the padding step below reaches it as Lines[0].
  program.Lines.push_back({0, Body({Keyword("REM"), Bytes(1024, 0xC9)})});
  // The loop has no end condition of its own: it stops at the first line that takes the built
  // image past Largest. The whole program is built again for each line added, which is slow but
  // happens before any clock starts.
  for (uint16_t n = 1;; ++n) {
    const std::string number = std::to_string(n);
    program.Lines.push_back(
        {n, Body({Keyword("IF"), Text("A"), Keyword(">="), Number(number), Keyword("THEN"), Keyword("PRINT"),
                  Keyword("AT"), Number(std::to_string(n % 22)), Text(","), Number("3.25"), Text(";\"LINE\";"),
                  Keyword("INT"), Text("(A*"), Number("1.5E3"), Text(")")})});
    // A line that fits exactly is kept; only one that overshoots is taken off again.
    if (Build(program).Image.size() > Largest) {
      program.Lines.pop_back();
      break;
    }
  }
  const size_t size = Build(program).Image.size();
  // The size is at most Largest here, so the unsigned subtraction cannot wrap. An image of 49100
  // bytes would get 42 more bytes of 0xC9.
  program.Lines[0].second.resize(program.Lines[0].second.size() + (Largest - size), 0xC9);
  return Build(program).Image;
}

// Takes its own copy, so sorting leaves the caller's order alone. The list must not be empty. With
// 101 times it returns index 50, the middle one; with 20 it returns index 10, the upper of the two
// middle ones.
double MedianMs(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "Usage: list_bench TOLVANE-LIST [RUNS]\n");
    return 2;
  }
  // Text that is no number reads as 0 and is raised to 1, so there is at least one time to take
  // the median of.
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 101;
  const Bytes image = LargestImage();
  const tolvane_list::CheckResult check = tolvane_list::CheckImage(image);
  // Ratios are only worth printing for an image of the full length that passes the check, so
  // anything else ends the run here.
  if (image.size() != Largest || check.Outcome != tolvane_list::Verdict::Sound) {
    std::fprintf(stderr, "the image is not what it should be: %s\n", tolvane_list::VerdictLine("BIG.P", check).c_str());
    return 1;
  }
  std::printf("image: %zu bytes, %zu lines\n", image.size(), check.Lines.size());

  std::vector<double> inProcess;
  size_t listed = 0;
  for (int run = 0; run < runs; ++run) {
    const auto start = Clock::now();
    // Checked afresh in each run, since the budget covers the check as well as the listing.
    const tolvane_list::CheckResult result = tolvane_list::CheckImage(image);
    const std::string listing = tolvane_list::ListImage(image, result, {false, true});
    inProcess.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    listed = listing.size();
  }
  const double inside = MedianMs(inProcess);
  std::printf("check and listing in process (%zu bytes of text): median of %d runs against the 10 ms budget: %.3f\n",
              listed, runs, inside / BudgetMs);

  const std::string path = "list_bench_largest.p";
  // The stream is a temporary, destroyed at the end of this statement, so the file is flushed and
  // closed before a child opens it.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(image.data()),
                                              static_cast<std::streamsize>(image.size()));
  std::vector<double> whole;
  // A fifth of the runs, but no fewer than 11: 101 runs give 20 processes, 50 give 11.
  for (int run = 0; run < std::max(11, runs / 5); ++run) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    char* args[] = {argv[1], const_cast<char*>("--screen"), const_cast<char*>(path.c_str()), nullptr};
    // Started after the file actions are set up, so only the spawn, the run and the wait for its
    // end are timed.
    const auto start = Clock::now();
    pid_t child = 0;
    int status = 0;
    // The order matters: the child is waited for only if it was spawned, and status is read only
    // once waitpid has filled it.
    if (posix_spawn(&child, argv[1], &actions, nullptr, args, environ) != 0 || waitpid(child, &status, 0) < 0 ||
        !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "%s did not run as it should\n", argv[1]);
      return 1;
    }
    whole.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    posix_spawn_file_actions_destroy(&actions);
  }
  std::remove(path.c_str());
  std::printf("tolvane-list --screen as a process, start to exit: median of %zu runs against the 10 ms budget: %.3f\n",
              whole.size(), MedianMs(whole) / BudgetMs);
  return 0;
}
