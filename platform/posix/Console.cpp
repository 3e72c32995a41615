// The console on a POSIX terminal. Colours are ANSI SGR sequences mapped from
// the four attribute bits; the start-up attribute 0x07 stands for the
// terminal's own colours. When standard output is no terminal the lines go to
// it as plain text. Keys are read one at a time with canonical input and echo
// off for the whole prompt, and the terminal mode is put back after it. The
// signals that end a program are caught and only recorded: a read blocked at
// the prompt returns, and the program ends by the same signal once the file
// in hand is finished or undone.
#include "platform/Console.h"

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <pthread.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr std::uint16_t kDefaultAttribute = 0x07;

bool outputIsTerminal = false;
bool colours = false;

// The terminal mode in force before the prompt.
struct termios savedMode;
bool modeSaved = false;

// SIGPIPE too: when standard output goes away, the file in hand is finished
// or undone before the program ends.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};

// The first ending signal that came, 0 for none.
volatile sig_atomic_t caught = 0;

void Record(int signal) {
  if (caught == 0) caught = signal;
}

sigset_t EndingSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : kEndingSignals) sigaddset(&set, signal);
  return set;
}

void WriteAll(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// At a terminal, NO_COLOR (set and not empty) and TERM=dumb ask for no colour.
bool ColourWanted() {
  const char* noColour = std::getenv("NO_COLOR");
  const char* term = std::getenv("TERM");
  return !(noColour != nullptr && noColour[0] != '\0') && !(term != nullptr && std::strcmp(term, "dumb") == 0);
}

}  // namespace

void ConsoleStart() {
  std::setlocale(LC_CTYPE, "");
  outputIsTerminal = ::isatty(STDOUT_FILENO) == 1;
  colours = outputIsTerminal && ColourWanted();
}

std::string_view ProgramName() { return "tessaloc"; }

std::size_t TextWidth(std::string_view text) {
  std::size_t width = 0;
  std::mbstate_t state{};
  while (!text.empty()) {
    wchar_t character = 0;
    const std::size_t length = std::mbrtowc(&character, text.data(), text.size(), &state);
    if (length == 0 || length > text.size()) {
      // Not a character of the locale: one column for the byte.
      state = std::mbstate_t{};
      ++width;
      text.remove_prefix(1);
      continue;
    }
    const int columns = ::wcwidth(character);
    width += columns < 0 ? 1 : static_cast<std::size_t>(columns);
    text.remove_prefix(length);
  }
  return width;
}

bool ReadScreenInfo(ScreenInfo& info) {
  struct winsize size {};
  if (!outputIsTerminal || ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) return false;
  info.width = size.ws_col;
  info.attribute = kDefaultAttribute;
  return true;
}

void SetTextAttribute(std::uint16_t attribute) {
  if (!colours) return;
  if (attribute == kDefaultAttribute) {
    WriteAll("\x1b[0m");
    return;
  }
  // Console bits are blue 1, green 2, red 4; ANSI numbers them red 1, green 2, blue 4.
  int colour = ((attribute & 0x04) ? 1 : 0) | (attribute & 0x02) | ((attribute & 0x01) ? 4 : 0);
  int base = (attribute & 0x08) ? 90 : 30;
  WriteAll("\x1b[0;" + std::to_string(base + colour) + "m");
}

void WriteText(std::string_view text) { WriteAll(text); }

void NextLine() { WriteAll("\n"); }

void WriteStdout(std::string_view text) { WriteAll(text); }

void CursorLeft() { WriteAll("\b"); }

bool InputIsConsole() { return ::isatty(STDIN_FILENO) == 1; }

KeyInput::KeyInput() {
  struct termios mode;
  if (::tcgetattr(STDIN_FILENO, &mode) != 0) return;
  savedMode = mode;
  modeSaved = true;
  struct termios keys = mode;
  keys.c_lflag &= ~(ICANON | ECHO);
  keys.c_cc[VMIN] = 1;
  keys.c_cc[VTIME] = 0;
  // TCSAFLUSH: whatever was typed before the prompt is not taken as the password.
  active_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &keys) == 0;
}

KeyInput::~KeyInput() {
  if (!modeSaved) return;
  ::tcsetattr(STDIN_FILENO, TCSANOW, &savedMode);
  modeSaved = false;
}

int KeyInput::ReadKey() {
  if (!active_) return -1;
  unsigned char byte = 0;
  ssize_t n;
  do {
    n = ::read(STDIN_FILENO, &byte, 1);
  } while (n < 0 && errno == EINTR && caught == 0);
  if (n != 1) return -1;
  const int key = byte;
  const bool eraseKey = savedMode.c_cc[VERASE] != _POSIX_VDISABLE && key == savedMode.c_cc[VERASE];
  if (key == 127 || eraseKey) return kKeyBackspace;
  if (key == '\r' || key == '\n') return kKeyEnter;
  return key;
}

// The program itself undoes the file in hand on a signal here.
void DeleteOnInterrupt(const std::string&) {}

void CatchInterrupts() {
  struct sigaction action {};
  action.sa_handler = Record;
  // No SA_RESTART: a read blocked at the prompt returns with EINTR.
  action.sa_flags = 0;
  action.sa_mask = EndingSignals();
  for (int signal : kEndingSignals) ::sigaction(signal, &action, nullptr);
}

bool Interrupted() { return caught != 0; }

void EndByInterrupt() {
  const int signal = caught != 0 ? caught : SIGTERM;
  // A core file would hold the password and plain text.
  if (signal == SIGQUIT) {
    struct rlimit none {};
    ::setrlimit(RLIMIT_CORE, &none);
  }
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal, &action, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(signal);
  ::_exit(128 + signal);
}

std::thread StartQuietThread(std::function<void()> body) {
  // The new thread takes the creating thread's mask: blocked from its first
  // instruction on.
  const sigset_t ending = EndingSignals();
  sigset_t previous;
  ::pthread_sigmask(SIG_BLOCK, &ending, &previous);
  std::thread thread(std::move(body));
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return thread;
}

bool ReadInputLine(std::string& line) {
  line.clear();
  bool any = false;
  for (;;) {
    unsigned char byte = 0;
    ssize_t n = ::read(STDIN_FILENO, &byte, 1);
    if (n < 0 && errno == EINTR && caught == 0) continue;
    if (caught != 0) return false;
    if (n != 1) break;
    any = true;
    if (byte == '\n' || byte == '\r') break;
    line.push_back(static_cast<char>(byte));
  }
  return any;
}

}  // namespace platform
