// tolvane-prep: turns a sound card's recording of a ZX81 tape side into one
// clean raw recording per program, for tolvane to decode.
#include <iostream>
#include <string>
#include <vector>

#include "prep.h"

int main(int argc, char** argv) {
  std::vector<std::string> parameters(argv + 1, argv + argc);
  const int status = RunPrep(parameters, std::cout, std::cerr);
  std::cout.flush();
  return status;
}
