// tolvane: decodes a ZX81 cassette recording into a ".P" program image.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "console/console.h"
#include "run/run_program.h"

namespace {

// A closed standard descriptor would be handed to the first file opened, and
// the recording would then be read as keys or written as screen output.
void KeepStandardDescriptorsOpen() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1) {
      const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (opened >= 0 && opened != fd) {
        dup2(opened, fd);
        close(opened);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  KeepStandardDescriptorsOpen();
  const std::vector<std::string> parameters(argv + 1, argv + argc);
  OpenConsole(ConsoleOptions{});
  const int status = RunProgram(parameters);
  CloseConsole();
  return status;
}
