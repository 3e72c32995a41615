// The console on a POSIX terminal. Colours are ANSI SGR sequences mapped from
// the four attribute bits; the start-up attribute 0x07 stands for the
// terminal's own colours. When standard output is no terminal the lines go to
// it as plain text. Keys are read one at a time with canonical input and echo
// off for the whole prompt, and the terminal mode is put back after it, also
// when a signal ends the program while it waits.
#include "platform/Console.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr std::uint16_t kDefaultAttribute = 0x07;

bool outputIsTerminal = false;

// The terminal mode in force before the prompt, for the signal handler.
struct termios savedMode;
volatile sig_atomic_t modeSaved = 0;

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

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

// The file to delete when a signal ends the program at the prompt.
char interruptFile[4096] = "";

void RestoreModeAndDie(int signal) {
  if (modeSaved) ::tcsetattr(STDIN_FILENO, TCSANOW, &savedMode);
  if (interruptFile[0] != '\0') ::unlink(interruptFile);
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

}  // namespace

void ConsoleStart() { outputIsTerminal = ::isatty(STDOUT_FILENO) == 1; }

bool ReadScreenInfo(ScreenInfo& info) {
  struct winsize size {};
  if (!outputIsTerminal || ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) return false;
  info.width = size.ws_col;
  info.attribute = kDefaultAttribute;
  return true;
}

void SetTextAttribute(std::uint16_t attribute) {
  if (!outputIsTerminal) return;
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

namespace {
struct sigaction previousActions[std::size(kEndingSignals)];
}  // namespace

KeyInput::KeyInput() {
  struct termios mode;
  if (::tcgetattr(STDIN_FILENO, &mode) != 0) return;
  savedMode = mode;
  modeSaved = 1;
  struct sigaction ending {};
  ending.sa_handler = RestoreModeAndDie;
  sigemptyset(&ending.sa_mask);
  for (std::size_t i = 0; i < std::size(kEndingSignals); ++i)
    ::sigaction(kEndingSignals[i], &ending, &previousActions[i]);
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
  modeSaved = 0;
  for (std::size_t i = 0; i < std::size(kEndingSignals); ++i)
    ::sigaction(kEndingSignals[i], &previousActions[i], nullptr);
}

int KeyInput::ReadKey() {
  if (!active_) return -1;
  unsigned char byte = 0;
  ssize_t n;
  do {
    n = ::read(STDIN_FILENO, &byte, 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1) return -1;
  const int key = byte;
  const bool eraseKey = savedMode.c_cc[VERASE] != _POSIX_VDISABLE && key == savedMode.c_cc[VERASE];
  if (key == 127 || eraseKey) return kKeyBackspace;
  if (key == '\r' || key == '\n') return kKeyEnter;
  return key;
}

// Called only while no KeyInput lives, so the handler never sees half a name.
void DeleteOnInterrupt(const std::string& path) {
  const std::size_t length = path.size() < sizeof interruptFile ? path.size() : 0;
  path.copy(interruptFile, length);
  interruptFile[length] = '\0';
}

bool ReadInputLine(std::string& line) {
  line.clear();
  bool any = false;
  for (;;) {
    unsigned char byte = 0;
    ssize_t n = ::read(STDIN_FILENO, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) break;
    any = true;
    if (byte == '\n' || byte == '\r') break;
    line.push_back(static_cast<char>(byte));
  }
  return any;
}

}  // namespace platform
