// tolvane-prep: turns a sound card's recording of a ZX81 tape side into one
// clean raw recording per program, for tolvane to decode.
#include <iostream>
#include <string>
#include <vector>

#include "prep.h"

int main(int argc, char** argv) {
  std::vector<std::string> parameters(argv + 1, argv + argc);
  const int status = RunPrep(parameters, std::cout, std::cerr);
  // The report is the result (all of it with --list): a report that could not be written is a failure.
  if (!std::cout.flush()) {
    std::cerr << "tolvane-prep: cannot write the report to standard output\n";
    return PrepFailed;
  }
  return status;
}
