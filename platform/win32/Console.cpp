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

// The code page in which the console passes keys on as bytes: the console's
// input code page, or the ANSI one where the process has no console.
UINT InputCodePage() {
  const UINT page = GetConsoleCP();
  return page != 0 ? page : GetACP();
}

// Code pages whose conversions take no flags, so that nothing tells a
// character held from one replaced by a default: only ASCII passes in them.
bool TakesNoFlags(UINT page) {
  return page == 42 || (page >= 50220 && page <= 50229) || page == 52936 || (page >= 57002 && page <= 57011) ||
         page == 65000;
}

// Code pages that hold every character, where only a broken surrogate pair
// fails.
bool HoldsEveryCharacter(UINT page) { return page == CP_UTF8 || page == 54936; }

// The bytes of one character (one UTF-16 unit, or a surrogate pair) in the
// code page, with no best fit: false when the code page cannot hold it.
bool CharacterBytes(UINT page, const wchar_t* units, int count, std::string& bytes) {
  bytes.clear();
  if (count == 1 && units[0] < 0x80) {
    bytes.push_back(static_cast<char>(units[0]));
    return true;
  }
  if (TakesNoFlags(page)) return false;
  char converted[16];
  BOOL usedDefault = FALSE;
  const int length =
      HoldsEveryCharacter(page)
          ? WideCharToMultiByte(page, WC_ERR_INVALID_CHARS, units, count, converted, sizeof converted, nullptr, nullptr)
          : WideCharToMultiByte(page, WC_NO_BEST_FIT_CHARS, units, count, converted, sizeof converted, nullptr,
                                &usedDefault);
  if (length <= 0 || usedDefault) return false;
  bytes.assign(converted, static_cast<std::size_t>(length));
  return true;
}

// The bytes of the character that the prompt reads byte by byte, those not
// yet given; a UTF-16 unit read after a high surrogate that it did not
// complete, to be taken next; and the code page of both.
std::string characterLeft;
int unitLeft = -1;
UINT promptPage = 0;

bool ReadUnit(wchar_t& unit) {
  if (unitLeft >= 0) {
    unit = static_cast<wchar_t>(unitLeft);
    unitLeft = -1;
    return true;
  }
  DWORD read = 0;
  return ReadConsoleW(input, &unit, 1, &read, nullptr) && read == 1 && caught == -1;
}

bool IsHighSurrogate(wchar_t unit) { return unit >= 0xD800 && unit < 0xDC00; }
bool IsLowSurrogate(wchar_t unit) { return unit >= 0xDC00 && unit < 0xE000; }

void Wipe(std::string& bytes) {
  volatile char* data = bytes.data();
  for (std::size_t i = 0; i < bytes.size(); ++i) data[i] = 0;
  bytes.clear();
}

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
  promptPage = InputCodePage();
}

KeyInput::~KeyInput() {
  if (promptScreen != INVALID_HANDLE_VALUE) static_cast<void>(CloseHandle(promptScreen));  // the prompt is drawn
  promptScreen = INVALID_HANDLE_VALUE;
  prompting = false;
  Wipe(characterLeft);
  unitLeft = -1;
  if (!modeSaved) return;
  SetConsoleMode(input, savedMode);
  modeSaved = false;
}

// The keys come as UTF-16 and go on as the bytes of the console's input
// code page, one at a time, as the console's own byte reads would give
// them; but a character that the code page cannot hold is never replaced by
// `?` or a look-alike, which would make another password of it.
int KeyInput::ReadKey() {
  if (!active_) return -1;
  if (characterLeft.empty()) {
    wchar_t units[2] = {};
    if (!ReadUnit(units[0])) return -1;
    int count = 1;
    if (IsHighSurrogate(units[0])) {
      if (!ReadUnit(units[1])) return -1;
      if (!IsLowSurrogate(units[1])) {
        unitLeft = units[1];
        return kKeyUnpassable;
      }
      count = 2;
    } else if (IsLowSurrogate(units[0])) {
      return kKeyUnpassable;
    }
    if (!CharacterBytes(promptPage, units, count, characterLeft)) return kKeyUnpassable;
  }
  const auto byte = static_cast<unsigned char>(characterLeft.front());
  characterLeft.front() = '\0';
  characterLeft.erase(0, 1);
  return byte;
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

// In a double-byte code page, a lead byte takes the byte after it; in
// GB18030, a lead byte followed by a digit byte starts a character of four.
bool KeyInput::Continues(std::string_view typed) const {
  if (typed.empty()) return false;
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(typed[at]); };
  if (promptPage == CP_UTF8) return (byte(typed.size() - 1) & 0xC0) == 0x80;
  const std::size_t last = typed.size() - 1;
  std::size_t at = 0;
  while (at < last) {
    if (promptPage == 54936 && byte(at) >= 0x81 && byte(at) <= 0xFE && byte(at + 1) >= 0x30 && byte(at + 1) <= 0x39)
      at += 4;
    else
      at += IsDBCSLeadByteEx(promptPage, byte(at)) ? 2 : 1;
  }
  return at != last;
}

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

bool IsInputText(std::string_view bytes) {
  if (bytes.empty()) return true;
  const UINT page = InputCodePage();
  if (TakesNoFlags(page))
    return std::all_of(bytes.begin(), bytes.end(), [](char byte) { return static_cast<unsigned char>(byte) < 0x80; });
  return MultiByteToWideChar(page, MB_ERR_INVALID_CHARS, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0) > 0;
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
