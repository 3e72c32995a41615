// The console on Windows: coloured lines through the console functions, the
// cursor moved and the window scrolled by the program itself, and keys read
// one at a time with line input and echo off for the whole prompt. Text goes
// to the console as UTF-16 (WriteConsoleW), so that every name shows as it
// is whatever the console's code page. When standard output is no console
// (redirected to a file or a pipe) the lines go to it as plain UTF-8 text,
// and the prompt goes to the console itself (CONOUT$) when the keys come
// from it.
#include "platform/Console.h"

#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <system_error>

#include "platform/win32/Text.h"

namespace platform {

namespace {

HANDLE output = INVALID_HANDLE_VALUE;
HANDLE input = INVALID_HANDLE_VALUE;
bool outputIsConsole = false;
bool colours = true;

// The input mode in force before the prompt.
DWORD savedMode = 0;
bool modeSaved = false;
// Set while a prompt reads keys, for the console event handler, which runs
// on a thread of its own.
std::atomic<bool> prompting{false};

// The console event that came, -1 for none. Set by the handler's thread and
// read by every thread, so it must be lock-free.
std::atomic<LONG> caught{-1};
static_assert(std::atomic<LONG>::is_always_lock_free);
// Set once the program has undone or finished the files in hand, so that the
// handler of a closing console may return and let Windows end the process.
HANDLE settled = nullptr;
// How long a closing console waits for that: Windows gives about five seconds.
constexpr DWORD kCloseWait = 4500;

// Puts an Enter key into the console's input, so that a prompt waiting in
// ReadConsole returns and sees the event.
void WakePrompt() {
  INPUT_RECORD record{};
  record.EventType = KEY_EVENT;
  record.Event.KeyEvent.bKeyDown = TRUE;
  record.Event.KeyEvent.wRepeatCount = 1;
  record.Event.KeyEvent.wVirtualKeyCode = VK_RETURN;
  record.Event.KeyEvent.uChar.UnicodeChar = L'\r';
  DWORD written = 0;
  static_cast<void>(WriteConsoleInputW(input, &record, 1, &written));  // a prompt reads on regardless
}

// Only records the event and wakes the prompt: the main thread and the
// workers undo or finish the files in hand, through their own steps, as on
// any other failure.
BOOL WINAPI OnConsoleEvent(DWORD event) {
  LONG none = -1;
  caught.compare_exchange_strong(none, static_cast<LONG>(event));
  if (prompting) WakePrompt();
  // Windows ends the process as soon as the handler of these returns.
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)
    WaitForSingleObject(settled, kCloseWait);
  return TRUE;
}

// The first error of a write to standard output, 0 for none; a closed pipe
// is none, as on POSIX.
DWORD outputError = 0;

void WriteBytes(HANDLE handle, std::string_view text) {
  while (!text.empty()) {
    DWORD written = 0;
    if (!WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) || written == 0) {
      const DWORD error = written == 0 && GetLastError() == ERROR_SUCCESS ? ERROR_WRITE_FAULT : GetLastError();
      if (handle == output && outputError == 0 && error != ERROR_NO_DATA && error != ERROR_BROKEN_PIPE)
        outputError = error;
      return;
    }
    text.remove_prefix(written);
  }
}

// The most UTF-16 code units one console write is given.
constexpr std::size_t kConsolePiece = 8192;

// Writes UTF-8 text to a console as UTF-16.
void WriteConsoleText(HANDLE console, std::string_view text) {
  const std::wstring wide = win32::Utf16(text);
  std::wstring_view left = wide;
  while (!left.empty()) {
    DWORD written = 0;
    const DWORD want = static_cast<DWORD>(std::min(left.size(), kConsolePiece));
    if (!WriteConsoleW(console, left.data(), want, &written, nullptr) || written == 0) return;
    left.remove_prefix(written);
  }
}

// The console's own screen buffer, whatever standard output is.
HANDLE OpenConsoleScreen() {
  return CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                     OPEN_EXISTING, 0, nullptr);
}

bool ReadScreenInfoOf(HANDLE console, ScreenInfo& info) {
  CONSOLE_SCREEN_BUFFER_INFO buffer;
  if (!GetConsoleScreenBufferInfo(console, &buffer)) return false;
  info.width = buffer.dwSize.X;
  info.attribute = buffer.wAttributes;
  return true;
}

void NextLineOf(HANDLE console) {
  CONSOLE_SCREEN_BUFFER_INFO buffer;
  if (!GetConsoleScreenBufferInfo(console, &buffer)) return;
  if (buffer.dwCursorPosition.Y < buffer.dwSize.Y - 1) {
    SetConsoleCursorPosition(console, COORD{0, static_cast<SHORT>(buffer.dwCursorPosition.Y + 1)});
    return;
  }
  // On the buffer's last row: the window's rows move up by one and the freed
  // row is filled with black blanks.
  const SMALL_RECT window = buffer.srWindow;
  SMALL_RECT moved{window.Left, static_cast<SHORT>(window.Top + 1), window.Right, window.Bottom};
  CHAR_INFO fill;
  fill.Char.UnicodeChar = L' ';
  fill.Attributes = 0;
  ScrollConsoleScreenBufferW(console, &moved, nullptr, COORD{window.Left, window.Top}, &fill);
  SetConsoleCursorPosition(console, COORD{0, window.Bottom});
}

void CursorLeftOf(HANDLE console) {
  CONSOLE_SCREEN_BUFFER_INFO buffer;
  if (!GetConsoleScreenBufferInfo(console, &buffer)) return;
  COORD at = buffer.dwCursorPosition;
  if (at.X > 0) {
    --at.X;
  } else if (at.Y > 0) {
    at.X = static_cast<SHORT>(buffer.dwSize.X - 1);
    --at.Y;
  }
  SetConsoleCursorPosition(console, at);
}

}  // namespace

// NO_COLOR, set and not empty, asks for no colour, as on POSIX.
bool ColourWanted() {
  wchar_t value[2] = L"";
  return GetEnvironmentVariableW(L"NO_COLOR", value, 2) == 0 || value[0] == L'\0';
}

void ConsoleStart() {
  output = GetStdHandle(STD_OUTPUT_HANDLE);
  input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  outputIsConsole = GetConsoleMode(output, &mode) != 0;
  colours = ColourWanted();
}

// With standard output redirected and the keys coming from the console, the
// prompt is drawn on the console: its colours and width are the console's.
bool ReadScreenInfo(ScreenInfo& info) {
  if (outputIsConsole) return ReadScreenInfoOf(output, info);
  if (!InputIsConsole()) return false;
  HANDLE screen = OpenConsoleScreen();
  if (screen == INVALID_HANDLE_VALUE) return false;
  const bool read = ReadScreenInfoOf(screen, info);
  static_cast<void>(CloseHandle(screen));  // only read from
  return read;
}

void SetTextAttribute(std::uint16_t attribute) {
  if (outputIsConsole && colours) SetConsoleTextAttribute(output, attribute);
}

void WriteText(std::string_view text) {
  if (!outputIsConsole) {
    WriteBytes(output, text);
    return;
  }
  WriteConsoleText(output, text);
}

void NextLine() {
  if (!outputIsConsole) {
    WriteBytes(output, "\r\n");
    return;
  }
  NextLineOf(output);
}

void WriteStdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

namespace {

// How many cells of the row the progress text took.
std::size_t progressShown = 0;

// Writes a text at the start of the cursor's row, with spaces over whatever
// longer text stood there, and leaves the cursor after it; the cells the text
// took.
std::size_t WriteAtRowStart(std::string_view text, std::size_t cover) {
  CONSOLE_SCREEN_BUFFER_INFO buffer;
  if (!GetConsoleScreenBufferInfo(output, &buffer)) return 0;
  const COORD start{0, buffer.dwCursorPosition.Y};
  SetConsoleCursorPosition(output, start);
  WriteConsoleText(output, text);
  // Where the text ended, as the console counts its cells.
  COORD end = start;
  if (GetConsoleScreenBufferInfo(output, &buffer) && buffer.dwCursorPosition.Y == start.Y)
    end = buffer.dwCursorPosition;
  const std::size_t shown = static_cast<std::size_t>(end.X);
  if (shown < cover) {
    WriteConsoleText(output, std::string(cover - shown, ' '));
    SetConsoleCursorPosition(output, end);
  }
  return shown;
}

}  // namespace

void ShowProgress(std::string_view text) {
  if (!outputIsConsole) return;
  progressShown = WriteAtRowStart(text, progressShown);
}

void ClearProgress() {
  if (!outputIsConsole || progressShown == 0) return;
  WriteAtRowStart("", progressShown);
  progressShown = 0;
}

// The C runtime's argv holds the ANSI code page's best fit for each
// argument; the wide command line holds what the user typed.
std::vector<std::string> CommandLine(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> arguments;
  arguments.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) arguments.push_back(win32::Utf8(wide[i]));
  LocalFree(wide);
  return arguments;
}

std::string_view ProgramName() { return "Tessaloc.exe"; }

bool TextIsUtf8() { return true; }

std::string OutputFailure() {
  if (outputError == 0) return {};
  std::string text = std::system_category().message(static_cast<int>(outputError));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  return text;
}

void WriteError(std::string_view line) {
  WriteBytes(GetStdHandle(STD_ERROR_HANDLE), line);
  WriteBytes(GetStdHandle(STD_ERROR_HANDLE), "\r\n");
}

bool OutputIsConsole() { return outputIsConsole; }

bool InputIsConsole() {
  DWORD mode = 0;
  return GetConsoleMode(input, &mode) != 0;
}

namespace {

// The console itself, opened for the prompt while a KeyInput lives when
// standard output is no console; else none, and the prompt goes to
// standard output.
HANDLE promptScreen = INVALID_HANDLE_VALUE;

HANDLE PromptOutput() { return promptScreen != INVALID_HANDLE_VALUE ? promptScreen : output; }

}  // namespace

KeyInput::KeyInput() {
  DWORD mode = 0;
  if (!GetConsoleMode(input, &mode)) return;
  savedMode = mode;
  modeSaved = true;
  active_ = SetConsoleMode(input, mode & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT)) != 0;
  // Keys typed before the prompt shows are no part of the password.
  FlushConsoleInputBuffer(input);
  prompting = true;
  // An event that came before the prompt began finds it awake.
  if (caught != -1) WakePrompt();
  if (!outputIsConsole) promptScreen = OpenConsoleScreen();
}

KeyInput::~KeyInput() {
  if (promptScreen != INVALID_HANDLE_VALUE) static_cast<void>(CloseHandle(promptScreen));  // the prompt is drawn
  promptScreen = INVALID_HANDLE_VALUE;
  prompting = false;
  if (!modeSaved) return;
  SetConsoleMode(input, savedMode);
  modeSaved = false;
}

int KeyInput::ReadKey() {
  if (!active_) return -1;
  char key = 0;
  DWORD read = 0;
  if (!ReadConsoleA(input, &key, 1, &read, nullptr) || read != 1 || caught != -1) return -1;
  return static_cast<unsigned char>(key);
}

void KeyInput::SetAttribute(std::uint16_t attribute) {
  if (promptScreen == INVALID_HANDLE_VALUE) {
    SetTextAttribute(attribute);
    return;
  }
  if (colours) SetConsoleTextAttribute(promptScreen, attribute);
}

void KeyInput::Write(std::string_view text) {
  if (promptScreen == INVALID_HANDLE_VALUE) {
    WriteStdout(text);
    return;
  }
  WriteConsoleText(promptScreen, text);
}

void KeyInput::EraseLeft() {
  CursorLeftOf(PromptOutput());
  Write(" ");
  CursorLeftOf(PromptOutput());
}

void KeyInput::EndLine() {
  if (promptScreen == INVALID_HANDLE_VALUE) {
    NextLine();
    return;
  }
  NextLineOf(promptScreen);
}

// The console gives one byte of the ANSI code page a character.
bool KeyInput::Utf8() const { return false; }

// The console redraws nothing of its own: there is no job control.
void KeyInput::Showing(std::string_view, std::uint16_t, std::size_t) {}

void CatchInterrupts() {
  settled = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

bool Interrupted() { return caught != -1; }

void EndByInterrupt() {
  if (settled != nullptr) SetEvent(settled);
  // The status a console program ended by Ctrl+C has; the C runtime's
  // raise() would exit with 3.
  ExitProcess(STATUS_CONTROL_C_EXIT);
}

bool ReadInputLine(std::string& line) {
  line.clear();
  bool any = false;
  for (;;) {
    char byte = 0;
    DWORD read = 0;
    if (!ReadFile(input, &byte, 1, &read, nullptr) || read != 1) break;
    if (caught != -1) return false;
    any = true;
    if (byte == '\n' || byte == '\r') break;
    line.push_back(byte);
  }
  return any;
}

}  // namespace platform
