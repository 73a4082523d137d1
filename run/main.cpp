// tolvane: decodes a ZX81 cassette recording into a ".P" program image.
#include <fcntl.h>
#include <langinfo.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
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

// Whether the locale's characters are UTF-8. Its name says so for nearly
// every locale that is; only another one is loaded to ask it (loading costs
// more than a quiet run of a short recording).
bool LocaleIsUtf8() {
  const char* name = nullptr;
  for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    name = std::getenv(variable);
    if (name != nullptr && *name != '\0') break;
    name = nullptr;
  }
  if (name == nullptr || std::strcmp(name, "C") == 0 || std::strcmp(name, "POSIX") == 0) return false;
  if (strcasestr(name, "UTF-8") != nullptr || strcasestr(name, "utf8") != nullptr) return true;
  return std::setlocale(LC_CTYPE, "") != nullptr && std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
}

}  // namespace

int main(int argc, char** argv) {
  KeepStandardDescriptorsOpen();
  const std::vector<std::string> parameters(argv + 1, argv + argc);
  ConsoleOptions console;
  const char* terminal = std::getenv("TERM");
  console.PlainText = terminal != nullptr && std::strcmp(terminal, "dumb") == 0;  // no cursor to move
  console.Utf8 = LocaleIsUtf8();
  OpenConsole(console);
  const int status = RunProgram(parameters);
  CloseConsole();
  return status;
}
