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
constexpr uint8_t EnterKey = 13;

struct TerminalView {
  int Columns = ScreenColumns;
  int Rows = ScreenRows;
  ScreenModel Shown;                    // what the terminal shows now
  bool ShownValid = false;              // false: redraw every cell
};

int InputFd = 0;
int OutputFd = 1;
bool OutputIsTerminal = false;
bool InputIsTerminal = false;
void (*BeforeOutput)() = nullptr;
bool InputIsKeyboard = false;
bool Utf8Output = true;
bool HandlingSignals = false;
bool Opened = false;
bool SoundWanted = false;               // a sound device is to be opened at the first tone

termios SavedInputModes{};
termios ProgramInputModes{};
bool InputModesChanged = false;

ScreenModel Screen;
bool ScreenMode = false;                // from the first ClearScreen until the end

// A number given to WriteNumberAt and not yet written into Screen: it is
// written before anything else reads or changes the screen, unless a later
// one at the same place, as large or larger and with the same text after
// it, replaces it first.
struct LatestNumber {
  bool Waiting = false;
  int Column = 1;
  int Row = 1;
  unsigned Value = 0;
  char After[8] = {};
  size_t AfterLength = 0;
};
LatestNumber Latest;
bool ScreenDirty = false;               // the model changed since the last frame
TerminalView View;
std::string Pending;                    // output not yet written
int64_t LastFrameMs = 0;
bool OutputBroken = false;

KeyParser Keys;
bool InputEnded = false;
int64_t LastKeyPollMs = -KeyPollMs;

int WakePipe[2] = {-1, -1};             // written by signal handlers, polled by waits
volatile sig_atomic_t PendingSignal = 0;
volatile sig_atomic_t ResizePending = 0;
volatile sig_atomic_t TerminalStateChanged = 0;  // for the crash handler

// What a crash handler writes to give the terminal back: colours, autowrap, cursor.
constexpr char RestoreSequence[] = "\x1b[0m\x1b[?7h\x1b[?25h\r\n";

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
  while (!data.empty() && !OutputBroken) {
    const ssize_t n = write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      pollfd out{fd, POLLOUT, 0};
      poll(&out, 1, 100);
    } else {
      OutputBroken = true;  // a closed pipe: the screen is lost, the decode goes on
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
  WriteAll(OutputFd, Utf8Output ? std::string_view(Pending) : std::string_view(InLocale(Pending)));
  Pending.clear();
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
  if (ioctl(OutputFd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 && size.ws_row > 0) {
    columns = size.ws_col;
    rows = size.ws_row;
  }
  if (columns != View.Columns || rows != View.Rows) {
    View.Columns = columns;
    View.Rows = rows;
    View.ShownValid = false;
  }
}

// Sends the cells that differ from what the terminal shows, clipped to its
// size, then puts the terminal's cursor where the model's is.
void DrawFrame() {
  if (ResizePending) {
    ResizePending = 0;
    ReadTerminalSize();
    View.ShownValid = false;
  }
  std::string frame = "\x1b[?25l";
  const bool redrawAll = !View.ShownValid;
  if (redrawAll) {
    frame += "\x1b[?7l\x1b[0m\x1b[2J";  // no autowrap: a narrow terminal clips instead of garbling
    for (auto& row : View.Shown.Cells) row.fill(Cell{U'\0', 0, 0});
  }
  const int rows = std::min(ScreenRows, View.Rows);
  const int columns = std::min(ScreenColumns, View.Columns);
  int atColumn = -1;
  int atRow = -1;
  Cell colours{U' ', 0xFE, 0xFE};  // nothing sent yet
  for (int row = 1; row <= rows; ++row) {
    auto& shown = View.Shown.Cells[static_cast<size_t>(row - 1)];
    const auto& wanted = Screen.Cells[static_cast<size_t>(row - 1)];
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
  View.ShownValid = true;
  const bool cursorMoved = View.Shown.Column != Screen.Column || View.Shown.Row != Screen.Row;
  if (!redrawAll && atRow < 0 && !cursorMoved) return;  // nothing changed
  AppendMove(frame, std::min(Screen.Column, columns), std::min(Screen.Row, rows));
  AppendColours(frame, Screen.Foreground, Screen.Background);
  frame += "\x1b[?25h";
  View.Shown.Column = Screen.Column;
  View.Shown.Row = Screen.Row;
  Pending += frame;
  WritePending();
}

// Short texts compared in place (std::equal would call memcmp for a byte or two).
bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

void ApplyLatestNumber() {
  if (!Latest.Waiting) return;
  Latest.Waiting = false;
  char text[16 + sizeof Latest.After];
  char* end = std::to_chars(text, text + 16, Latest.Value).ptr;
  end = std::copy_n(Latest.After, Latest.AfterLength, end);
  ModelPlaceCursor(Screen, Latest.Column, Latest.Row);
  ModelWriteText(Screen, std::string_view(text, static_cast<size_t>(end - text)));
  ScreenDirty = true;
}

// Makes what has been drawn visible: a frame on a terminal, pending lines elsewhere.
void Flush() {
  if (BeforeOutput != nullptr) BeforeOutput();
  ApplyLatestNumber();
  if (ScreenMode && OutputIsTerminal && (ScreenDirty || ResizePending)) DrawFrame();
  ScreenDirty = false;
  LastFrameMs = CoarseMs();
  WritePending();
}

void Changed() {
  if (!ScreenMode) return;
  ScreenDirty = true;
  if (OutputIsTerminal && CoarseMs() - LastFrameMs >= FrameMs) Flush();
}

void DumpScreenAsText() {
  ApplyLatestNumber();
  Pending += ModelPlainText(Screen);
}

void SetInputModes();

void EnterScreenMode() {
  ScreenMode = true;
  SetInputModes();
  if (OutputIsTerminal) {
    WritePending();
    ReadTerminalSize();
    View.ShownValid = false;  // the first frame is drawn whole, autowrap off
    TerminalStateChanged = 1;
  }
}

// Leaves the screen as it stands and goes back to ordinary lines: the
// terminal's cursor moves to the model's cursor, or to the start of the row
// below it when more text is to follow.
void LeaveScreenMode(bool lineBelow) {
  if (!ScreenMode) return;
  if (BeforeOutput != nullptr) BeforeOutput();
  if (OutputIsTerminal) {
    ScreenDirty = true;
    Flush();
    const int rows = std::min(ScreenRows, View.Rows);
    if (lineBelow) {
      AppendMove(Pending, 1, std::min(Screen.Row, rows));
      Pending += "\x1b[0m\x1b[?7h\x1b[?25h\r\n";
    } else {
      AppendMove(Pending, std::min(Screen.Column, std::min(ScreenColumns, View.Columns)),
                 std::min(Screen.Row, rows));
      Pending += "\x1b[0m\x1b[?7h\x1b[?25h";
    }
  } else {
    DumpScreenAsText();
  }
  ScreenMode = false;
  WritePending();
}

// ---- Input ----

// Waits up to timeoutMs for input, then takes every byte that is there.
void ReadInput(int timeoutMs) {
  pollfd fds[2] = {{InputEnded ? -1 : InputFd, POLLIN, 0}, {WakePipe[0], POLLIN, 0}};
  const nfds_t count = WakePipe[0] >= 0 ? 2 : 1;
  for (int wait = timeoutMs; poll(fds, count, wait) > 0; wait = 0) {
    if (count == 2 && (fds[1].revents & POLLIN) != 0) {
      char drain[64];
      while (read(WakePipe[0], drain, sizeof drain) > 0) {
      }
    }
    if (fds[0].revents == 0) return;  // only a signal: the caller looks at it
    unsigned char bytes[256];
    const ssize_t n = (fds[0].revents & POLLNVAL) != 0 ? 0 : read(InputFd, bytes, sizeof bytes);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {
      InputEnded = true;  // end of a file or pipe, a hung-up terminal, a closed descriptor
      ParserEndOfInput(Keys);
      return;
    }
    const int64_t now = CoarseMs();
    for (ssize_t i = 0; i < n; ++i) ParserFeed(Keys, bytes[i], now);
  }
}

// Blocks until a key code is ready; at the end of the input, as if Enter were pressed.
uint8_t NextKey() {
  Flush();
  for (;;) {
    CheckInterruption();
    ParserTick(Keys, CoarseMs());
    if (!Keys.Keys.empty()) {
      const uint8_t code = Keys.Keys.front();
      Keys.Keys.pop_front();
      return code;
    }
    if (InputEnded) return EnterKey;
    ReadInput(static_cast<int>(ParserMsUntilDue(Keys, CoarseMs())));
    if (ResizePending) Flush();
  }
}

// ---- Terminal modes and signals ----

void RestoreInputModes() {
  if (InputModesChanged) {
    tcsetattr(InputFd, TCSADRAIN, &SavedInputModes);
    InputModesChanged = false;
  }
}

// Keys one at a time, unechoed; Ctrl-C still interrupts. Set when the
// program's own screen starts, so the usage text and file errors leave the
// terminal alone.
void SetInputModes() {
  if (!InputIsTerminal || InputModesChanged || tcgetattr(InputFd, &SavedInputModes) != 0) return;
  termios modes = SavedInputModes;
  modes.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  modes.c_iflag &= ~static_cast<tcflag_t>(ICRNL | IXON);  // Enter reads as 13, Ctrl-S as a key
  modes.c_cc[VMIN] = 1;
  modes.c_cc[VTIME] = 0;
  if (tcsetattr(InputFd, TCSANOW, &modes) == 0) {
    ProgramInputModes = modes;
    InputModesChanged = true;
  }
}

void OnInterruption(int signal) {
  const int saved = errno;
  PendingSignal = signal;
  if (WakePipe[1] >= 0) [[maybe_unused]] auto n = write(WakePipe[1], "!", 1);
  errno = saved;
}

void OnResize(int) {
  const int saved = errno;
  ResizePending = 1;
  if (WakePipe[1] >= 0) [[maybe_unused]] auto n = write(WakePipe[1], "~", 1);
  errno = saved;
}

// Gives the terminal back from a signal handler: async-signal-safe calls only.
void RestoreTerminalFromHandler() {
  if (InputModesChanged) tcsetattr(InputFd, TCSADRAIN, &SavedInputModes);
  if (TerminalStateChanged) [[maybe_unused]] auto n = write(OutputFd, RestoreSequence, sizeof RestoreSequence - 1);
}

// Ctrl-Z: the terminal is given back while the program is stopped, and
// taken again, with the screen redrawn, when it continues.
void OnSuspend(int) {
  const int saved = errno;
  RestoreTerminalFromHandler();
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
  if (InputModesChanged) tcsetattr(InputFd, TCSANOW, &ProgramInputModes);
  ResizePending = 1;
  if (WakePipe[1] >= 0) [[maybe_unused]] auto m = write(WakePipe[1], "~", 1);
  errno = saved;
}

// A crash: give the terminal back, then die as the signal says.
void OnCrash(int signal) {
  RestoreTerminalFromHandler();
  std::signal(signal, SIG_DFL);
  raise(signal);
}

void InstallSignalHandlers() {
  if (pipe2(WakePipe, O_NONBLOCK | O_CLOEXEC) != 0) WakePipe[0] = WakePipe[1] = -1;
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
  for (int& fd : WakePipe) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

}  // namespace

// ---- Screen ----

void PlaceCursor(int column, int row) {
  if (!ScreenMode) return;  // no screen of ours yet: the terminal's cursor is not ours to move
  ApplyLatestNumber();
  ModelPlaceCursor(Screen, column, row);
  Changed();
}

void ClearScreen() {
  ApplyLatestNumber();
  if (!ScreenMode) {
    EnterScreenMode();
  } else if (!OutputIsTerminal) {
    DumpScreenAsText();
  }
  ModelClear(Screen);
  Changed();
}

void SetForeground(int colour) {
  ApplyLatestNumber();
  ModelSetForeground(Screen, colour);
}

void SetBackground(int colour) {
  ApplyLatestNumber();
  ModelSetBackground(Screen, colour);
}

void WriteText(std::string_view text) {
  if (!ScreenMode) {
    Pending += text;
    return;
  }
  ApplyLatestNumber();
  ModelWriteText(Screen, text);
  Changed();
}

void WriteNumberAt(int column, int row, unsigned value, std::string_view after) {
  if (!ScreenMode || after.size() > sizeof Latest.After) {
    PlaceCursor(column, row);
    WriteNumber(value);
    WriteText(after);
    return;
  }
  // Written over the waiting one, this covers every cell that one would
  // write (a number at least as large has at least as many digits), so the
  // screen comes out the same without it.
  const bool covers = Latest.Column == column && Latest.Row == row && value >= Latest.Value &&
                      SameText(std::string_view(Latest.After, Latest.AfterLength), after);
  if (!covers) {
    ApplyLatestNumber();
    Latest.Column = column;
    Latest.Row = row;
    std::copy_n(after.data(), after.size(), Latest.After);
    Latest.AfterLength = after.size();
  }
  Latest.Waiting = true;
  Latest.Value = value;
  if (OutputIsTerminal && CoarseMs() - LastFrameMs >= FrameMs) Flush();
}

void WriteNumber(unsigned value) {
  char digits[12];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  WriteText(std::string_view(digits, static_cast<size_t>(end - digits)));
}

void EndLine() {
  if (!ScreenMode) {
    Pending += '\n';
    return;
  }
  ApplyLatestNumber();
  ModelEndLine(Screen);
  Changed();
}

const ScreenModel& ConsoleScreen() {
  ApplyLatestNumber();
  return Screen;
}

// ---- Keyboard ----

void CheckInterruption() {
  if (PendingSignal != 0) throw Interrupted{PendingSignal};
}

bool KeyAvailable() {
  CheckInterruption();
  if (!Keys.Keys.empty()) return true;
  if (InputEnded) return false;  // the parser was told, so nothing more can come
  const int64_t now = CoarseMs();
  if (now - LastKeyPollMs < KeyPollMs) return false;
  LastKeyPollMs = now;
  ReadInput(0);
  ParserTick(Keys, now);
  return !Keys.Keys.empty();
}

uint8_t ReadKeyCode() { return NextKey(); }

void BeforeScreenOutput(void (*hook)()) { BeforeOutput = hook; }

void ReadKeysOnlyFromTerminal() {
  if (!InputIsTerminal && !InputIsKeyboard) InputEnded = true;  // as if it had ended, unread
}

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

// ---- Speaker and waits ----

// The sound device is opened by the first tone, so a quiet run never loads ALSA's configuration.
void StartTone(unsigned hz) {
  if (SoundWanted) {
    SoundWanted = false;
    SpeakerOpen();
  }
  SpeakerSetTone(hz, MonotonicUs());
}
void StopTone() { SpeakerSetTone(0, MonotonicUs()); }

void WaitMs(unsigned ms) {
  Flush();
  CheckInterruption();
  int64_t now = MonotonicUs();
  const int64_t deadline = now + int64_t{ms} * 1000;
  while (now < deadline) {
    SpeakerFeed(now);
    // The kernel wakes a sleeper some tens of microseconds late: sleep to just
    // before the deadline and spin the rest, so a thousand short waits add up.
    const int64_t until = std::min(deadline - WakeLatencyUs, SpeakerPresent() ? now + SpeakerFeedUs : deadline);
    if (until > now) {
      timespec wake{static_cast<time_t>(until / 1000000), static_cast<long>(until % 1000000 * 1000)};
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr);
      CheckInterruption();
      if (ResizePending) Flush();
    }
    now = MonotonicUs();
  }
  SpeakerFeed(now);
}

// ---- Life of the console ----

void OpenConsole(const ConsoleOptions& options) {
  InputFd = options.InputFd;
  OutputFd = options.OutputFd;
  OutputIsTerminal = isatty(OutputFd) == 1 && !options.PlainText;
  InputIsTerminal = isatty(InputFd) == 1;
  InputIsKeyboard = options.InputIsKeyboard;
  BeforeOutput = nullptr;
  Utf8Output = options.Utf8;
  Screen = ScreenModel{};
  Latest = LatestNumber{};
  View = TerminalView{};
  ScreenMode = ScreenDirty = OutputBroken = InputEnded = false;
  Pending.clear();
  Keys = KeyParser{};
  LastKeyPollMs = -KeyPollMs;
  PendingSignal = 0;
  ResizePending = 0;
  TerminalStateChanged = 0;
  HandlingSignals = options.HandleSignals;
  if (HandlingSignals) InstallSignalHandlers();
  SoundWanted = options.Sound;
  Opened = true;
}

void CloseConsole() {
  if (!Opened) return;
  Opened = false;
  SpeakerClose();
  LeaveScreenMode(false);
  WritePending();
  RestoreInputModes();
  TerminalStateChanged = 0;
  if (HandlingSignals) RestoreSignalHandlers();
}

void FinishScreen() { LeaveScreenMode(true); }
