// The console on a Linux terminal (ECMA-48 control sequences, termios), or as
// plain text when the output is not a terminal; the keyboard from standard
// input; the speaker through speaker.cpp.
#include "console/console.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <cwchar>
#include <string>

#include "console/keyboard.h"
#include "console/speaker.h"

namespace {

constexpr int64_t FrameMs = 20;         // the terminal is redrawn at most this often
constexpr int64_t KeyPollMs = 1;        // KeyAvailable asks the input at most this often
constexpr int64_t SpeakerFeedUs = 5000; // a wait tops up the sound this often
constexpr int64_t WakeLatencyUs = 150;  // the end of a wait is spun, not slept
constexpr int64_t FollowOnUs = 5000;    // a wait begun this soon after the last one's end follows on from it
constexpr uint8_t EnterKey = 13;

struct TerminalView {
  int Columns = ScreenColumns;
  int Rows = ScreenRows;
  ScreenModel Shown;                    // what the terminal shows now
  bool ShownValid = false;              // false: redraw every cell
};

// KeyAvailable is asked between samples, millions of times a second: it
// looks at the input (and for a signal) only every KeyLookCalls calls,
// unless the program has waited, taken a key or been signalled since it last
// looked, and at the input at most once a KeyPollMs.
constexpr int KeyLookCalls = 64;

// Everything the console knows, reset as a whole when it is opened.
struct ConsoleState {
  int InputFd = 0;
  int OutputFd = 1;
  bool OutputIsTerminal = false;
  bool InputIsTerminal = false;
  bool HandlingSignals = false;
  bool Opened = false;
  bool SoundWanted = false;             // a sound device is to be opened at the first tone
  bool InputIsKeyboard = false;         // read as keys in batch runs too, though not a terminal
  bool Utf8 = true;                     // false: written in the locale's own characters
  void (*BeforeOutput)() = nullptr;     // see BeforeScreenOutput

  termios SavedInputModes{};
  termios ProgramInputModes{};
  bool InputModesChanged = false;

  ScreenModel Screen;
  bool ScreenMode = false;              // from the first ClearScreen until the end
  bool ScreenDirty = false;             // the model changed since the last frame
  TerminalView View;
  std::string Pending;                  // output not yet written
  int64_t LastFrameMs = 0;
  bool OutputBroken = false;

  KeyParser Keys;
  bool InputEnded = false;
  int64_t LastKeyPollMs = -KeyPollMs;
  volatile sig_atomic_t CallsUntilKeyLook = 1;  // the first call looks; so does the first after a signal
  int64_t WaitEndUs = 0;  // where the last wait should have ended (see WaitMs)

  int WakePipe[2] = {-1, -1};           // written by signal handlers, polled by waits
  volatile sig_atomic_t PendingSignal = 0;
  volatile sig_atomic_t ResizePending = 0;
  volatile sig_atomic_t TerminalStateChanged = 0;  // the terminal's output modes are ours
};
ConsoleState Console;

// What gives the terminal back its colours, autowrap and cursor: written by
// every way out, the crash and stop handlers included.
constexpr std::string_view RestoreSequence = "\x1b[0m\x1b[?7h\x1b[?25h";

int64_t MonotonicUs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000000 + now.tv_nsec / 1000;
}

int64_t CoarseMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty() && !Console.OutputBroken) {
    const ssize_t n = write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      pollfd out{fd, POLLOUT, 0};
      poll(&out, 1, 100);
    } else {
      Console.OutputBroken = true;  // a closed pipe: the screen is lost, the decode goes on
    }
  }
}

// UTF-8 text in the locale's character set: each character it has no sign
// for, and each byte that is no part of a character, becomes "?".
std::string InLocale(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  mbstate_t state{};
  for (size_t i = 0; i < utf8.size();) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    if (lead < 0x80) {
      out += static_cast<char>(lead);
      ++i;
      continue;
    }
    const size_t length = lead >= 0xF0 && lead < 0xF8 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
    char32_t code = length == 4 ? lead & 0x07u : length == 3 ? lead & 0x0Fu : lead & 0x1Fu;
    size_t taken = 1;
    while (taken < length && i + taken < utf8.size() &&
           (static_cast<unsigned char>(utf8[i + taken]) & 0xC0) == 0x80) {
      code = code << 6 | (static_cast<unsigned char>(utf8[i + taken]) & 0x3Fu);
      ++taken;
    }
    i += taken;
    char bytes[MB_LEN_MAX];
    const size_t made = taken == length ? wcrtomb(bytes, static_cast<wchar_t>(code), &state) : static_cast<size_t>(-1);
    if (made == static_cast<size_t>(-1)) {
      out += '?';
      state = mbstate_t{};
    } else {
      out.append(bytes, made);
    }
  }
  return out;
}

void WritePending() {
  if (Console.Utf8) {
    WriteAll(Console.OutputFd, Console.Pending);
  } else {
    WriteAll(Console.OutputFd, InLocale(Console.Pending));
  }
  Console.Pending.clear();
}

// ---- Drawing the model on a terminal ----

// PC colour order (black, blue, green, cyan, red, magenta, brown, grey) to ECMA-48's.
constexpr int PcToAnsi[8] = {0, 4, 2, 6, 1, 5, 3, 7};

void AppendNumber(std::string& out, int value) {
  char digits[12];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

void AppendColours(std::string& out, uint8_t foreground, uint8_t background) {
  out += "\x1b[0;";
  if (foreground == TerminalColour) {
    out += "39";
  } else {
    AppendNumber(out, (foreground < 8 ? 30 : 90) + PcToAnsi[foreground & 7]);
  }
  out += ';';
  AppendNumber(out, background == TerminalColour ? 49 : 40 + PcToAnsi[background & 7]);
  out += 'm';
}

void AppendMove(std::string& out, int column, int row) {
  out += "\x1b[";
  AppendNumber(out, row);
  out += ';';
  AppendNumber(out, column);
  out += 'H';
}

void ReadTerminalSize() {
  winsize size{};
  int columns = ScreenColumns;
  int rows = ScreenRows;
  if (ioctl(Console.OutputFd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 && size.ws_row > 0) {
    columns = size.ws_col;
    rows = size.ws_row;
  }
  if (columns != Console.View.Columns || rows != Console.View.Rows) {
    Console.View.Columns = columns;
    Console.View.Rows = rows;
    Console.View.ShownValid = false;
  }
}

// Sends the cells that differ from what the terminal shows, clipped to its
// size, then puts the terminal's cursor where the model's is.
void DrawFrame() {
  if (Console.ResizePending) {
    Console.ResizePending = 0;
    ReadTerminalSize();
    Console.View.ShownValid = false;
  }
  std::string frame = "\x1b[?25l";
  const bool redrawAll = !Console.View.ShownValid;
  if (redrawAll) {
    frame += "\x1b[?7l\x1b[0m\x1b[2J";  // no autowrap: a narrow terminal clips instead of garbling
    for (auto& row : Console.View.Shown.Cells) row.fill(Cell{U'\0', 0, 0});
  }
  const int rows = std::min(ScreenRows, Console.View.Rows);
  const int columns = std::min(ScreenColumns, Console.View.Columns);
  int atColumn = -1;
  int atRow = -1;
  Cell colours{U' ', 0xFE, 0xFE};  // nothing sent yet
  for (int row = 1; row <= rows; ++row) {
    auto& shown = Console.View.Shown.Cells[static_cast<size_t>(row - 1)];
    const auto& wanted = Console.Screen.Cells[static_cast<size_t>(row - 1)];
    for (int column = 1; column <= columns; ++column) {
      const Cell& cell = wanted[static_cast<size_t>(column - 1)];
      if (shown[static_cast<size_t>(column - 1)] == cell) continue;
      if (atRow != row || atColumn != column) AppendMove(frame, column, row);
      if (colours.Foreground != cell.Foreground || colours.Background != cell.Background) {
        AppendColours(frame, cell.Foreground, cell.Background);
        colours = cell;
      }
      AppendUtf8(frame, cell.Char);
      shown[static_cast<size_t>(column - 1)] = cell;
      atRow = row;
      atColumn = column + 1;
    }
  }
  Console.View.ShownValid = true;
  const bool cursorMoved =
      Console.View.Shown.Column != Console.Screen.Column || Console.View.Shown.Row != Console.Screen.Row;
  if (!redrawAll && atRow < 0 && !cursorMoved) return;  // nothing changed
  AppendMove(frame, std::min(Console.Screen.Column, columns), std::min(Console.Screen.Row, rows));
  AppendColours(frame, Console.Screen.Foreground, Console.Screen.Background);
  frame += "\x1b[?25h";
  Console.View.Shown.Column = Console.Screen.Column;
  Console.View.Shown.Row = Console.Screen.Row;
  Console.Pending += frame;
  WritePending();
}

// Makes what has been drawn visible: a frame on a terminal, pending lines elsewhere.
void Flush() {
  if (Console.BeforeOutput != nullptr) Console.BeforeOutput();
  if (Console.ScreenMode && Console.OutputIsTerminal && (Console.ScreenDirty || Console.ResizePending)) DrawFrame();
  Console.ScreenDirty = false;
  Console.LastFrameMs = CoarseMs();
  WritePending();
}

void Changed() {
  if (!Console.ScreenMode) return;
  Console.ScreenDirty = true;
  if (Console.OutputIsTerminal && CoarseMs() - Console.LastFrameMs >= FrameMs) Flush();
}

void DumpScreenAsText() { Console.Pending += ModelPlainText(Console.Screen); }

void SetInputModes();

void EnterScreenMode() {
  Console.ScreenMode = true;
  SetInputModes();
  if (Console.OutputIsTerminal) {
    WritePending();
    ReadTerminalSize();
    Console.View.ShownValid = false;  // the first frame is drawn whole, autowrap off
    Console.TerminalStateChanged = 1;
  }
}

// Gives the terminal back as it was found: its input modes, then its
// colours, autowrap and cursor, with a line end after them where more text
// is to follow. Async-signal-safe: the crash and stop handlers use it too.
void GiveTerminalBack(bool lineEnd) {
  if (Console.InputModesChanged) tcsetattr(Console.InputFd, TCSADRAIN, &Console.SavedInputModes);
  if (Console.TerminalStateChanged) {
    [[maybe_unused]] auto n = write(Console.OutputFd, RestoreSequence.data(), RestoreSequence.size());
    if (lineEnd) [[maybe_unused]] auto m = write(Console.OutputFd, "\r\n", 2);
  }
}

// Leaves the screen as it stands and goes back to ordinary lines: the
// terminal's cursor moves to the model's cursor, or to the start of the row
// below it when more text is to follow.
void LeaveScreenMode(bool lineBelow) {
  if (!Console.ScreenMode) return;
  if (Console.BeforeOutput != nullptr) Console.BeforeOutput();
  if (Console.OutputIsTerminal) {
    Console.ScreenDirty = true;
    Flush();
    const int rows = std::min(ScreenRows, Console.View.Rows);
    const int column = lineBelow ? 1 : std::min(Console.Screen.Column, std::min(ScreenColumns, Console.View.Columns));
    AppendMove(Console.Pending, column, std::min(Console.Screen.Row, rows));
  } else {
    DumpScreenAsText();
  }
  WritePending();
  GiveTerminalBack(lineBelow);
  Console.InputModesChanged = false;
  Console.TerminalStateChanged = 0;
  Console.ScreenMode = false;
}

// ---- Input ----

// Waits up to timeoutMs for input, then takes every byte that is there.
void ReadInput(int timeoutMs) {
  pollfd fds[2] = {{Console.InputEnded ? -1 : Console.InputFd, POLLIN, 0}, {Console.WakePipe[0], POLLIN, 0}};
  const nfds_t count = Console.WakePipe[0] >= 0 ? 2 : 1;
  for (int wait = timeoutMs; poll(fds, count, wait) > 0; wait = 0) {
    if (count == 2 && (fds[1].revents & POLLIN) != 0) {
      char drain[64];
      while (read(Console.WakePipe[0], drain, sizeof drain) > 0) {
      }
    }
    if (fds[0].revents == 0) return;  // only a signal: the caller looks at it
    unsigned char bytes[256];
    const ssize_t n = (fds[0].revents & POLLNVAL) != 0 ? 0 : read(Console.InputFd, bytes, sizeof bytes);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {
      Console.InputEnded = true;  // end of a file or pipe, a hung-up terminal, a closed descriptor
      ParserEndOfInput(Console.Keys);
      return;
    }
    const int64_t now = CoarseMs();
    for (ssize_t i = 0; i < n; ++i) ParserFeed(Console.Keys, bytes[i], now);
  }
}

// Blocks until a key code is ready; at the end of the input, as if Enter were pressed.
uint8_t NextKey() {
  Flush();
  for (;;) {
    CheckInterruption();
    ParserTick(Console.Keys, CoarseMs());
    if (!Console.Keys.Keys.empty()) {
      const uint8_t code = Console.Keys.Keys.front();
      Console.Keys.Keys.pop_front();
      Console.CallsUntilKeyLook = 1;
      return code;
    }
    if (Console.InputEnded) return EnterKey;
    ReadInput(static_cast<int>(ParserMsUntilDue(Console.Keys, CoarseMs())));
    if (Console.ResizePending) Flush();
  }
}

// ---- Terminal modes and signals ----

// Keys one at a time, unechoed; Ctrl-C still interrupts. Set when the
// program's own screen starts, so the usage text and file errors leave the
// terminal alone.
void SetInputModes() {
  if (!Console.InputIsTerminal || Console.InputModesChanged ||
      tcgetattr(Console.InputFd, &Console.SavedInputModes) != 0) {
    return;
  }
  termios modes = Console.SavedInputModes;
  modes.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  modes.c_iflag &= ~static_cast<tcflag_t>(ICRNL | IXON);  // Enter reads as 13, Ctrl-S as a key
  modes.c_cc[VMIN] = 1;
  modes.c_cc[VTIME] = 0;
  if (tcsetattr(Console.InputFd, TCSANOW, &modes) == 0) {
    Console.ProgramInputModes = modes;
    Console.InputModesChanged = true;
  }
}

void OnInterruption(int signal) {
  const int saved = errno;
  Console.PendingSignal = signal;
  Console.CallsUntilKeyLook = 1;
  if (Console.WakePipe[1] >= 0) [[maybe_unused]] auto n = write(Console.WakePipe[1], "!", 1);
  errno = saved;
}

void OnResize(int) {
  const int saved = errno;
  Console.ResizePending = 1;
  if (Console.WakePipe[1] >= 0) [[maybe_unused]] auto n = write(Console.WakePipe[1], "~", 1);
  errno = saved;
}

// Ctrl-Z: the terminal is given back while the program is stopped, and
// taken again, with the screen redrawn, when it continues.
void OnSuspend(int) {
  const int saved = errno;
  GiveTerminalBack(true);
  std::signal(SIGTSTP, SIG_DFL);
  sigset_t suspend;
  sigemptyset(&suspend);
  sigaddset(&suspend, SIGTSTP);
  sigprocmask(SIG_UNBLOCK, &suspend, nullptr);
  raise(SIGTSTP);  // stopped here until SIGCONT
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  action.sa_handler = OnSuspend;
  sigaction(SIGTSTP, &action, nullptr);
  if (Console.InputModesChanged) tcsetattr(Console.InputFd, TCSANOW, &Console.ProgramInputModes);
  Console.ResizePending = 1;
  if (Console.WakePipe[1] >= 0) [[maybe_unused]] auto m = write(Console.WakePipe[1], "~", 1);
  errno = saved;
}

// A crash: give the terminal back, then die as the signal says.
void OnCrash(int signal) {
  GiveTerminalBack(true);
  std::signal(signal, SIG_DFL);
  raise(signal);
}

void InstallSignalHandlers() {
  if (pipe2(Console.WakePipe, O_NONBLOCK | O_CLOEXEC) != 0) Console.WakePipe[0] = Console.WakePipe[1] = -1;
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  action.sa_handler = OnInterruption;
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(signal, &action, nullptr);
  action.sa_handler = OnResize;
  action.sa_flags = SA_RESTART;
  sigaction(SIGWINCH, &action, nullptr);
  sigaction(SIGCONT, &action, nullptr);  // continued after a stop: redraw what others drew over
  action.sa_handler = OnSuspend;
  action.sa_flags = 0;
  sigaction(SIGTSTP, &action, nullptr);
  action.sa_handler = OnCrash;
  action.sa_flags = static_cast<int>(SA_RESETHAND);
  for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(signal, &action, nullptr);
  action.sa_handler = SIG_IGN;
  action.sa_flags = 0;
  sigaction(SIGPIPE, &action, nullptr);
}

void RestoreSignalHandlers() {
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGWINCH, SIGCONT, SIGTSTP, SIGSEGV, SIGBUS, SIGFPE, SIGILL,
                     SIGABRT, SIGPIPE}) {
    std::signal(signal, SIG_DFL);
  }
  for (int& fd : Console.WakePipe) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

}  // namespace

// ---- Screen ----

void PlaceCursor(int column, int row) {
  if (!Console.ScreenMode) return;  // no screen of ours yet: the terminal's cursor is not ours to move
  ModelPlaceCursor(Console.Screen, column, row);
  Changed();
}

void ClearScreen() {
  if (!Console.ScreenMode) {
    EnterScreenMode();
  } else if (!Console.OutputIsTerminal) {
    DumpScreenAsText();
  }
  ModelClear(Console.Screen);
  Changed();
}

void SetForeground(int colour) {
  ModelSetForeground(Console.Screen, colour);
}

void SetBackground(int colour) {
  ModelSetBackground(Console.Screen, colour);
}

void WriteText(std::string_view text) {
  if (!Console.ScreenMode) {
    Console.Pending += text;
    return;
  }
  ModelWriteText(Console.Screen, text);
  Changed();
}

// "00" to "99", for writing numbers two digits at a time.
constexpr char DigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

void WriteNumberAt(int column, int row, unsigned value, std::string_view after) {
  // This runs after every byte decoded: a number that stays on its row goes
  // straight into the cells, as ModelWriteText would put it there.
  int digits = 1;
  for (unsigned rest = value; rest >= 10; rest /= 10) ++digits;
  const int length = digits + static_cast<int>(after.size());
  const bool ascii =
      std::all_of(after.begin(), after.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  const bool plain = Console.ScreenMode && ascii && row >= 1 && row <= ScreenRows && column >= 1 &&
                     column - 1 + length < ScreenColumns;
  if (!plain) {
    PlaceCursor(column, row);
    WriteNumber(value);
    WriteText(after);
    return;
  }
  ScreenModel& screen = Console.Screen;
  const uint8_t foreground = screen.Foreground;
  const uint8_t background = screen.Background;
  Cell* cell = &screen.Cells[static_cast<size_t>(row - 1)][static_cast<size_t>(column - 1)];
  Cell* digit = cell + digits;
  unsigned rest = value;
  for (; rest >= 100; rest /= 100) {
    const char* pair = DigitPairs + 2 * (rest % 100);
    *--digit = Cell{static_cast<unsigned char>(pair[1]), foreground, background};
    *--digit = Cell{static_cast<unsigned char>(pair[0]), foreground, background};
  }
  if (rest >= 10) {
    *--digit = Cell{static_cast<unsigned char>(DigitPairs[2 * rest + 1]), foreground, background};
    rest /= 10;
  }
  *--digit = Cell{static_cast<char32_t>(U'0' + rest), foreground, background};
  cell += digits;
  for (const char c : after) *cell++ = Cell{static_cast<unsigned char>(c), foreground, background};
  screen.Column = column + length;
  screen.Row = row;
  Changed();
}

void WriteNumber(unsigned value) {
  char digits[12];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  WriteText(std::string_view(digits, static_cast<size_t>(end - digits)));
}

void EndLine() {
  if (!Console.ScreenMode) {
    Console.Pending += '\n';
    return;
  }
  ModelEndLine(Console.Screen);
  Changed();
}

const ScreenModel& ConsoleScreen() {
  return Console.Screen;
}

// ---- Keyboard ----

void CheckInterruption() {
  if (Console.PendingSignal != 0) throw Interrupted{Console.PendingSignal};
}

namespace {

// KeyAvailable when it looks at the input.
[[gnu::noinline]] bool LookForKeys() {
  CheckInterruption();
  Console.CallsUntilKeyLook = KeyLookCalls;
  if (Console.Keys.Keys.empty() && !Console.InputEnded) {  // at the input's end the parser was told
    const int64_t now = CoarseMs();
    if (now - Console.LastKeyPollMs >= KeyPollMs) {
      Console.LastKeyPollMs = now;
      ReadInput(0);
      ParserTick(Console.Keys, now);
    }
  }
  if (Console.Keys.Keys.empty()) return false;
  Console.CallsUntilKeyLook = 1;  // the keys already there are not kept waiting
  return true;
}

}  // namespace

bool KeyAvailable() {
  // A signal makes the next call look, and LookForKeys throws for it.
  const int calls = Console.CallsUntilKeyLook - 1;
  Console.CallsUntilKeyLook = calls;
  return calls > 0 ? false : LookForKeys();
}

uint8_t ReadKeyCode() { return NextKey(); }

void ReadKeysOnlyFromTerminal() {
  if (!Console.InputIsTerminal && !Console.InputIsKeyboard) Console.InputEnded = true;  // as if it had ended, unread
}

void BeforeScreenOutput(void (*hook)()) { Console.BeforeOutput = hook; }

void ReadInputLine() {
  for (;;) {
    const uint8_t code = NextKey();
    if (code == EnterKey || code == '\n') break;
    if (code >= 32 && code < 127) {
      const char echo = static_cast<char>(code);
      WriteText(std::string_view(&echo, 1));
    }
  }
  EndLine();
}

bool WaitUntilReadable(int fd) {
  pollfd data{fd, POLLIN, 0};
  if (poll(&data, 1, 0) > 0) return true;
  Flush();
  for (;;) {
    CheckInterruption();
    ParserTick(Console.Keys, CoarseMs());
    if (!Console.Keys.Keys.empty()) return false;
    if (Console.ResizePending) Flush();
    pollfd fds[3] = {
        {fd, POLLIN, 0}, {Console.InputEnded ? -1 : Console.InputFd, POLLIN, 0}, {Console.WakePipe[0], POLLIN, 0}};
    int wait = static_cast<int>(ParserMsUntilDue(Console.Keys, CoarseMs()));
    if (SpeakerPresent()) wait = wait < 0 ? SpeakerFeedUs / 1000 : std::min<int>(wait, SpeakerFeedUs / 1000);
    const int ready = poll(fds, 3, wait);
    SpeakerFeed(MonotonicUs());
    if (ready <= 0) continue;
    if (fds[0].revents != 0) return true;
    ReadInput(0);  // the keys, or the signal that woke the wait
  }
}

// ---- Speaker and waits ----

// The sound device is opened by the first tone, so a quiet run never loads ALSA's configuration.
void StartTone(unsigned hz) {
  if (Console.SoundWanted) {
    Console.SoundWanted = false;
    SpeakerOpen();
  }
  SpeakerSetTone(hz, MonotonicUs());
}
void StopTone() { SpeakerSetTone(0, MonotonicUs()); }

void WaitMs(unsigned ms) {
  Flush();
  CheckInterruption();
  int64_t now = MonotonicUs();
  // A wait that follows on from the last one is timed from where that one
  // should have ended: a run of short waits then adds up to its time even
  // where the kernel (or a busy host) wakes a sleeper later than the spin
  // allows for.
  const bool followsOn = Console.WaitEndUs > 0 && now - Console.WaitEndUs < FollowOnUs;
  const int64_t deadline = (followsOn ? Console.WaitEndUs : now) + int64_t{ms} * 1000;
  Console.WaitEndUs = deadline;
  while (now < deadline) {
    SpeakerFeed(now);
    // The kernel wakes a sleeper some tens of microseconds late: sleep to just
    // before the deadline and spin the rest, so a thousand short waits add up.
    const int64_t until = std::min(deadline - WakeLatencyUs, SpeakerPresent() ? now + SpeakerFeedUs : deadline);
    if (until > now) {
      // Keys typed meanwhile are read as they come, so that each byte is
      // timed when it came: Escape and a key after it are told apart.
      const int64_t left = std::max<int64_t>(until - MonotonicUs(), 0);  // the sound was fed since `now`
      const timespec span{static_cast<time_t>(left / 1000000), static_cast<long>(left % 1000000 * 1000)};
      pollfd fds[2] = {{Console.InputEnded ? -1 : Console.InputFd, POLLIN, 0}, {Console.WakePipe[0], POLLIN, 0}};
      if (ppoll(fds, 2, &span, nullptr) > 0) ReadInput(0);
      CheckInterruption();
      if (Console.ResizePending) Flush();
    }
    now = MonotonicUs();
  }
  SpeakerFeed(now);
  Console.CallsUntilKeyLook = 1;  // keys typed during the wait are looked for at once
}

// ---- Life of the console ----

void OpenConsole(const ConsoleOptions& options) {
  Console = ConsoleState{};
  Console.InputFd = options.InputFd;
  Console.OutputFd = options.OutputFd;
  Console.OutputIsTerminal = isatty(options.OutputFd) == 1 && !options.PlainText;
  Console.InputIsTerminal = isatty(options.InputFd) == 1;
  Console.InputIsKeyboard = options.InputIsKeyboard;
  Console.Utf8 = options.Utf8;
  Console.SoundWanted = options.Sound;
  Console.HandlingSignals = options.HandleSignals;
  if (Console.HandlingSignals) InstallSignalHandlers();
  Console.Opened = true;
}

void CloseConsole() {
  if (!Console.Opened) return;
  Console.Opened = false;
  SpeakerClose();
  LeaveScreenMode(false);
  WritePending();
  if (Console.HandlingSignals) RestoreSignalHandlers();
}

void FinishScreen() { LeaveScreenMode(true); }
