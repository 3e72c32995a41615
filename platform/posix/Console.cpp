// The console on a POSIX terminal. Colours are ANSI SGR sequences mapped from
// the four attribute bits; the start-up attribute 0x07 stands for the
// terminal's own colours. When standard output is no terminal the lines go to
// it as plain text. Keys are read one at a time with canonical input and echo
// off for the whole prompt, and the terminal mode is put back after it. The
// signals that end a program are caught and only recorded: a read blocked at
// the prompt returns, and the program ends by the same signal once the file
// in hand is finished or undone.
#include "platform/Console.h"

#include "platform/posix/Signals.h"

#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <system_error>

namespace platform {

namespace {

bool Utf8Locale();

constexpr std::uint16_t kDefaultAttribute = 0x07;

bool outputIsTerminal = false;
bool colours = false;

// The terminal mode in force before the prompt.
struct termios savedMode;
bool modeSaved = false;

// SIGPIPE too: when standard output goes away, the file in hand is finished
// or undone before the program ends.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};

// The first ending signal that came, 0 for none. Set in the handler and
// read by every thread, so it must be lock-free.
std::atomic<int> caught{0};
static_assert(std::atomic<int>::is_always_lock_free);

void Record(int signal) {
  const int saved = errno;
  int none = 0;
  caught.compare_exchange_strong(none, signal);
  errno = saved;
}

// The first error of a write to standard output, 0 for none. A closed pipe
// is no such error: SIGPIPE makes it an interrupt.
int outputError = 0;

void WriteTo(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (fd == STDOUT_FILENO && outputError == 0 && errno != EPIPE) outputError = errno;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void WriteAll(std::string_view text) { WriteTo(STDOUT_FILENO, text); }

// The SGR sequence of a console attribute, built without allocating, since
// the stop and continue handlers use it too. Console bits are blue 1, green
// 2, red 4; ANSI numbers them red 1, green 2, blue 4.
void AttributeSequence(std::uint16_t attribute, char (&out)[16]) {
  if (attribute == kDefaultAttribute) {
    std::strcpy(out, "\x1b[0m");
    return;
  }
  const int colour = ((attribute & 0x04) ? 1 : 0) | (attribute & 0x02) | ((attribute & 0x01) ? 4 : 0);
  const int code = ((attribute & 0x08) ? 90 : 30) + colour;
  out[0] = '\x1b';
  out[1] = '[';
  out[2] = '0';
  out[3] = ';';
  out[4] = static_cast<char>('0' + code / 10);
  out[5] = static_cast<char>('0' + code % 10);
  out[6] = 'm';
  out[7] = '\0';
}

// At a terminal, NO_COLOR (set and not empty) and TERM=dumb ask for no colour.
// Read at start-up, before any other thread runs.
bool ColourWanted() {
  const char* noColour = std::getenv("NO_COLOR");  // NOLINT(concurrency-mt-unsafe)
  const char* term = std::getenv("TERM");          // NOLINT(concurrency-mt-unsafe)
  return !(noColour != nullptr && noColour[0] != '\0') && !(term != nullptr && std::strcmp(term, "dumb") == 0);
}

}  // namespace

sigset_t posix::EndingSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : kEndingSignals) sigaddset(&set, signal);
  return set;
}

void ConsoleStart() {
  std::setlocale(LC_CTYPE, "");  // NOLINT(concurrency-mt-unsafe): at start-up, on the only thread
  outputIsTerminal = ::isatty(STDOUT_FILENO) == 1;
  colours = outputIsTerminal && ColourWanted();
}

std::vector<std::string> CommandLine(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

std::string_view ProgramName() { return "tessaloc"; }

bool TextIsUtf8() { return Utf8Locale(); }

std::string OutputFailure() { return outputError == 0 ? std::string() : std::generic_category().message(outputError); }

void WriteError(std::string_view line) {
  WriteTo(STDERR_FILENO, line);
  WriteTo(STDERR_FILENO, "\n");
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
  char sequence[16];
  AttributeSequence(attribute, sequence);
  WriteAll(sequence);
}

void WriteText(std::string_view text) { WriteAll(text); }

void NextLine() { WriteAll("\n"); }

void WriteStdout(std::string_view text) { WriteAll(text); }

void ShowProgress(std::string_view text) {
  if (!outputIsTerminal) return;
  WriteAll("\r");
  WriteAll(text);
  WriteAll("\x1b[K");
}

void ClearProgress() {
  if (outputIsTerminal) WriteAll("\r\x1b[K");
}

bool OutputIsConsole() { return outputIsTerminal; }

bool InputIsConsole() { return ::isatty(STDIN_FILENO) == 1; }

namespace {

// The prompt's terminal while a KeyInput lives, and what it shows, for the
// stop and continue handlers.
int ttyIn = -1;
int ttyOut = -1;
bool ttyOpened = false;
struct termios keysMode;
// Read by the stop and continue handlers, which may run on any thread.
std::atomic<int> prompting{0};
char promptText[64] = "";
std::atomic<int> promptAttribute{0};
std::atomic<int> masksShown{0};
constexpr char kMaskShown = '*';
// How long the rest of an escape sequence may take to come.
constexpr int kEscapeWaitMs = 50;

bool promptColours = false;

void WriteAttribute(std::uint16_t attribute) {
  if (!promptColours) return;
  char sequence[16];
  AttributeSequence(attribute, sequence);
  WriteTo(ttyOut, sequence);
}

// Draws the prompt anew on its row, as it was when the program stopped.
void Redraw() {
  WriteTo(ttyOut, "\r\x1b[K");
  WriteAttribute(static_cast<std::uint16_t>(promptAttribute));
  WriteTo(ttyOut, std::string_view(promptText, std::strlen(promptText)));
  WriteAttribute(kDefaultAttribute);
  for (int i = 0, masks = masksShown; i < masks; ++i) WriteTo(ttyOut, std::string_view(&kMaskShown, 1));
}

// Ctrl+Z: the terminal gets its own mode back for the shell, then the
// program stops.
void OnStop(int) {
  const int saved = errno;
  if (prompting) ::tcsetattr(ttyIn, TCSANOW, &savedMode);
  ::kill(::getpid(), SIGSTOP);
  errno = saved;
}

// Back from a stop: in the foreground, echo goes off again and the prompt is
// drawn anew; in the background the terminal is not touched, which would
// stop the program again.
void OnContinue(int) {
  const int saved = errno;
  if (prompting && ::tcgetpgrp(ttyIn) == ::getpgrp()) {
    ::tcsetattr(ttyIn, TCSANOW, &keysMode);
    Redraw();
  }
  errno = saved;
}

struct sigaction previousStop;
struct sigaction previousContinue;

bool Utf8Locale() {
  // The locale is set once at start-up and never changed after.
  const char* codeset = ::nl_langinfo(CODESET);  // NOLINT(concurrency-mt-unsafe)
  return codeset != nullptr && (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0);
}

}  // namespace

KeyInput::KeyInput() {
  ttyIn = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  ttyOpened = ttyIn >= 0;
  if (!ttyOpened) ttyIn = STDIN_FILENO;
  ttyOut = ttyOpened ? ttyIn : STDOUT_FILENO;
  promptColours = ColourWanted() && ::isatty(ttyOut) == 1;
  struct termios mode;
  if (::tcgetattr(ttyIn, &mode) != 0) return;
  savedMode = mode;
  modeSaved = true;
  keysMode = mode;
  keysMode.c_lflag &= ~(ICANON | ECHO);
  keysMode.c_cc[VMIN] = 1;
  keysMode.c_cc[VTIME] = 0;
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  action.sa_handler = OnStop;
  ::sigaction(SIGTSTP, &action, &previousStop);
  action.sa_handler = OnContinue;
  ::sigaction(SIGCONT, &action, &previousContinue);
  // TCSAFLUSH: whatever was typed before the prompt is not taken as the password.
  active_ = ::tcsetattr(ttyIn, TCSAFLUSH, &keysMode) == 0;
  prompting = active_ ? 1 : 0;
}

KeyInput::~KeyInput() {
  prompting = 0;
  if (modeSaved) {
    ::sigaction(SIGTSTP, &previousStop, nullptr);
    ::sigaction(SIGCONT, &previousContinue, nullptr);
    ::tcsetattr(ttyIn, TCSANOW, &savedMode);
    modeSaved = false;
  }
  if (ttyOpened) static_cast<void>(::close(ttyIn));  // only read from: nothing to lose
  ttyOpened = false;
  ttyIn = ttyOut = -1;
}

namespace {

// One byte from the terminal; -1 when none can be read or an interrupt came,
// 0 when `waitMs` passed without one.
int ReadByte(int waitMs) {
  if (waitMs >= 0) {
    struct pollfd ready {
      ttyIn, POLLIN, 0
    };
    int n;
    do {
      n = ::poll(&ready, 1, waitMs);
    } while (n < 0 && errno == EINTR && caught == 0);
    if (n <= 0) return n < 0 ? -1 : 0;
  }
  unsigned char byte = 0;
  ssize_t n;
  do {
    n = ::read(ttyIn, &byte, 1);
  } while (n < 0 && errno == EINTR && caught == 0);
  return n == 1 ? byte : -1;
}

}  // namespace

int KeyInput::ReadKey() {
  if (!active_) return -1;
  const int key = ReadByte(-1);
  if (key < 0 || caught != 0) return -1;
  const bool eraseKey = savedMode.c_cc[VERASE] != _POSIX_VDISABLE && key == savedMode.c_cc[VERASE];
  const bool killKey = savedMode.c_cc[VKILL] != _POSIX_VDISABLE && key == savedMode.c_cc[VKILL];
  if (key == 127 || key == 8 || eraseKey) return kKeyBackspace;
  if (key == '\r' || key == '\n') return kKeyEnter;
  if (key == 0x15 || killKey) return kKeyClear;
  if (key == 0x1b) {
    // An escape sequence goes whole: CSI (ESC [ ... final byte) or SS3
    // (ESC O x). The Delete key's own (ESC [ 3 ~) acts as Backspace.
    const int next = ReadByte(kEscapeWaitMs);
    if (next == 'O') {
      ReadByte(kEscapeWaitMs);
    } else if (next == '[') {
      std::string parameters;
      for (int byte = ReadByte(kEscapeWaitMs); byte > 0; byte = ReadByte(kEscapeWaitMs)) {
        if (byte >= 0x40 && byte <= 0x7e) {
          if (byte == '~' && parameters == "3") return kKeyBackspace;
          break;
        }
        parameters.push_back(static_cast<char>(byte));
      }
    }
    return caught != 0 ? -1 : kKeyIgnored;
  }
  if (key < 0x20 && key != '\t') return kKeyIgnored;
  return key;
}

void KeyInput::SetAttribute(std::uint16_t attribute) { WriteAttribute(attribute); }

void KeyInput::Write(std::string_view text) { WriteTo(ttyOut, text); }

void KeyInput::EraseLeft() { WriteTo(ttyOut, "\b \b"); }

void KeyInput::EndLine() { WriteTo(ttyOut, "\n"); }

bool KeyInput::Continues(std::string_view typed) const {
  return Utf8Locale() && !typed.empty() && (static_cast<unsigned char>(typed.back()) & 0xC0) == 0x80;
}

void KeyInput::Showing(std::string_view prompt, std::uint16_t attribute, std::size_t masks) {
  const std::size_t length = std::min(prompt.size(), sizeof promptText - 1);
  std::memcpy(promptText, prompt.data(), length);
  promptText[length] = '\0';
  promptAttribute = attribute;
  masksShown = static_cast<int>(masks);
}

void CatchInterrupts() {
  struct sigaction action {};
  action.sa_handler = Record;
  // No SA_RESTART: a read blocked at the prompt returns with EINTR.
  action.sa_flags = 0;
  action.sa_mask = posix::EndingSignals();
  for (int signal : kEndingSignals) ::sigaction(signal, &action, nullptr);
  // A write past the file size limit then fails with EFBIG, and the file in
  // hand is undone like any other that cannot be written.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGXFSZ, &ignore, nullptr);
}

bool Interrupted() { return caught != 0; }

void EndByInterrupt() {
  const int came = caught;
  const int signal = came != 0 ? came : SIGTERM;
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

bool IsInputText(std::string_view) { return true; }

}  // namespace platform
