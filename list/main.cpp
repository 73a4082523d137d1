// tolvane-list: checks a ZX81 program image and lists it.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "list/image_check.h"
#include "list/listing.h"

namespace {

constexpr std::string_view Program = "tolvane-list";
// Anything longer cannot be an image, so no more than this is read.
constexpr size_t ReadLimit = 0x10000;

// The exit statuses promised at the end come from ExitStatus and from the plain 2s returned in
// this file, so a change to either has to be made here too.
constexpr std::string_view UsageText =
    "Usage: tolvane-list [options] IMAGE.P\n"
    "Checks a ZX81 program image and lists it: the verdict, then the BASIC lines\n"
    "as the ZX81 lists them, then the variables with their values.\n"
    "\n"
    "  --check      the verdict only\n"
    "  --screen     also show the display file as it was when the program was saved\n"
    "  --pager      on a terminal, show the output through $PAGER (less -R if unset)\n"
    "  --plain      no reverse video on a terminal: inverse characters in [brackets]\n"
    "  -h, --help     show this help\n"
    "  -V, --version  show the version\n"
    "\n"
    "Exit status: 0 sound (or sound as far as it can be checked), 1 damaged,\n"
    "2 not readable or not a program image.\n";

struct Options {
  bool CheckOnly = false;
  // Has no effect together with --check, since the listing is then not made at all.
  bool Screen = false;
  bool Pager = false;
  bool Plain = false;
  // Empty means that no image has been named yet; ParseOptions relies on that to spot a second
  // name or a missing one.
  std::string File;
};

void Complain(const std::string& message) {
  const std::string line = std::string(Program) + ": " + message + "\n";
  std::fputs(line.c_str(), stderr);
}

// Writes all of `text` to `fd`; false on a failure other than a closed pager.
bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // EPIPE is seen here only while SIGPIPE is ignored, as ShowInPager arranges; under the
      // signal's default action the process ends inside write.
      return errno == EPIPE;
    }
    // write may take only part of the text, so the rest goes out on the next round.
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads the image; false (after a message) when it cannot be read.
bool ReadImage(const std::string& path, std::vector<uint8_t>& bytes) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Complain(path + ": cannot open: " + std::strerror(errno));
    return false;
  }
  struct stat status {};
  // A folder can be opened read-only without an error, so it is caught here, before read fails
  // with a less helpful message.
  if (fstat(fd, &status) == 0 && S_ISDIR(status.st_mode)) {
    Complain(path + ": is a folder, not a program image");
    close(fd);
    return false;
  }
  // One byte over the limit keeps a longer file apart from one that just fits: 65536 bytes give a
  // size of 65536, anything longer gives 65537.
  bytes.resize(ReadLimit + 1);
  size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = read(fd, bytes.data() + filled, bytes.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The message is made before close, which could change errno.
      Complain(path + ": cannot read: " + std::strerror(errno));
      close(fd);
      return false;
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  close(fd);
  // Cut to what was read. An empty file leaves no bytes and still returns true, so judging it is
  // left to CheckImage.
  bytes.resize(filled);
  return true;
}

// Sends the text through the user's pager; false if it could not be started.
bool ShowInPager(const std::string& text) {
  const char* pager = std::getenv("PAGER");
  // An empty PAGER counts as unset. The shell runs the command, so it may carry arguments, as
  // "less -R" does.
  const std::string command = pager != nullptr && *pager != '\0' ? pager : "less -R";
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) return false;
  const pid_t child = fork();
  if (child < 0) {
    close(pipeEnds[0]);
    close(pipeEnds[1]);
    return false;
  }
  if (child == 0) {
    dup2(pipeEnds[0], STDIN_FILENO);
    close(pipeEnds[0]);
    // If the child kept its copy of the write end, the pager would never see the end of its input.
    close(pipeEnds[1]);
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    // The status a shell also gives for a command it cannot find, so both failures look alike to
    // the parent. _exit leaves the parent's copied stdio buffers unflushed.
    _exit(127);
  }
  // With no reader left in the parent, a pager that quits makes write fail instead of blocking on
  // a full pipe.
  close(pipeEnds[0]);
  // A pager left early closes the pipe: the rest is simply not wanted. Ctrl-C
  // and Ctrl-\ belong to the pager while it runs, which gives the terminal back.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous[3] {};
  const int signals[3] = {SIGPIPE, SIGINT, SIGQUIT};
  // Done after the fork because ignored signals stay ignored across exec, and the pager needs its
  // own Ctrl-C.
  for (int i = 0; i < 3; ++i) sigaction(signals[i], &ignore, &previous[i]);
  WriteAll(pipeEnds[1], text);
  // This ends the pager's input; it must come before waitpid, or each process could wait for the
  // other.
  close(pipeEnds[1]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  for (int i = 0; i < 3; ++i) sigaction(signals[i], &previous[i], nullptr);
  // Any other ending, even by a signal, counts as shown, so main does not print the text a second
  // time.
  return !(WIFEXITED(status) && WEXITSTATUS(status) == 127);
}

// Parses the command line; returns an exit status to stop with, or -1 to go on.
int ParseOptions(int argc, char** argv, Options& options) {
  bool filesOnly = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    // A lone "-" is taken as a file name, and so is anything after "--", such as "--" followed by
    // "-game.p".
    if (!filesOnly && argument.size() > 1 && argument[0] == '-') {
      if (argument == "-h" || argument == "--help") {
        return WriteAll(STDOUT_FILENO, UsageText) ? 0 : 2;
      }
      if (argument == "-V" || argument == "--version") {
        // The literals are joined at compile time, so TOLVANE_VERSION must be a string literal.
        return WriteAll(STDOUT_FILENO, std::string(Program) + " " TOLVANE_VERSION "\n") ? 0 : 2;
      }
      if (argument == "--check") {
        options.CheckOnly = true;
      } else if (argument == "--screen") {
        options.Screen = true;
      } else if (argument == "--pager") {
        options.Pager = true;
      } else if (argument == "--plain") {
        options.Plain = true;
      } else if (argument == "--") {
        filesOnly = true;
      } else {
        Complain("unknown option " + std::string(argument) + " (try --help)");
        return 2;
      }
      continue;
    }
    if (!options.File.empty()) {
      Complain("one image at a time (try --help)");
      return 2;
    }
    options.File = argument;
  }
  if (options.File.empty()) {
    Complain("no image given (try --help)");
    return 2;
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  // Help and version also stop here, with 0; only -1 goes on to the image.
  if (const int status = ParseOptions(argc, argv, options); status >= 0) return status;

  std::vector<uint8_t> image;
  if (!ReadImage(options.File, image)) return 2;
  // With no reading given, AsTheZx81 applies: a program with a layout of its own can pass as sound
  // as far as checked.
  const tolvane_list::CheckResult result = tolvane_list::CheckImage(image);
  std::string out = tolvane_list::VerdictLine(options.File, result) + "\n";

  const bool terminal = isatty(STDOUT_FILENO) == 1;
  // A terminal that knows no control sequences gets the plain form.
  const char* term = std::getenv("TERM");
  const bool reverseVideo = terminal && !options.Plain && term != nullptr && std::string_view(term) != "dumb";
  if (!options.CheckOnly && result.Outcome != tolvane_list::Verdict::NotAnImage) {
    tolvane_list::ListingOptions listing;
    listing.ReverseVideo = reverseVideo;
    listing.Screen = options.Screen;
    const std::string lines = tolvane_list::ListImage(image, result, listing);
    if (!lines.empty()) out += "\n" + lines;
  }
  // Evaluated left to right: the pager is tried only when asked for and on a terminal, and if it
  // could not start, the same text goes straight to standard output.
  if (!(options.Pager && terminal && ShowInPager(out)) && !WriteAll(STDOUT_FILENO, out)) {
    Complain(std::string("cannot write the output: ") + std::strerror(errno));
    // Failed output takes precedence over the verdict: even a sound image then ends with 2.
    return 2;
  }
  return tolvane_list::ExitStatus(result);
}
