// Runs two commands alternately, each with its standard output sent to a
// file of its own, and prints their median wall times and the ratio of the
// first to the second.
// Usage: compare_runs RUNS OUTPUT_A OUTPUT_B -- COMMAND_A... -- COMMAND_B...
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

double RunOnce(const std::vector<char*>& command, const char* output) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child == 0) {
    const int out = open(output, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int in = open("/dev/null", O_RDONLY);
    dup2(out, 1);
    dup2(in, 0);
    execvp(command[0], command.data());
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr, "usage: compare_runs RUNS OUTPUT_A OUTPUT_B -- COMMAND_A... -- COMMAND_B...\n");
    return 2;
  }
  const int runs = std::atoi(argv[1]);
  const char* outputA = argv[2];
  const char* outputB = argv[3];
  std::vector<char*> a, b;
  std::vector<char*>* filling = nullptr;
  for (int i = 4; i < argc; ++i) {
    if (std::string(argv[i]) == "--") {
      filling = filling == nullptr ? &a : &b;
      continue;
    }
    if (filling != nullptr) filling->push_back(argv[i]);
  }
  a.push_back(nullptr);
  b.push_back(nullptr);
  std::vector<double> timesA, timesB;
  RunOnce(a, outputA);  // warm the page cache and the loader
  RunOnce(b, outputB);
  for (int i = 0; i < runs; ++i) {
    timesA.push_back(RunOnce(a, outputA));
    timesB.push_back(RunOnce(b, outputB));
  }
  const double ma = Median(timesA), mb = Median(timesB);
  std::printf("%s: %.2f ms   %s: %.2f ms   ratio %.2f\n", a[0], ma * 1000, b[0], mb * 1000, ma / mb);
  return 0;
}
