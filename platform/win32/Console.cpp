// The console on Windows: coloured lines through the console functions, the
// cursor moved and the window scrolled by the program itself, and keys read
// one at a time with line input and echo off for the whole prompt. When standard output is no
// console (redirected to a file or a pipe) the lines go to it as plain text.
#include "platform/Console.h"

#include <cstdio>
#include <windows.h>

namespace platform {

namespace {

HANDLE output = INVALID_HANDLE_VALUE;
HANDLE input = INVALID_HANDLE_VALUE;
bool outputIsConsole = false;

// The input mode in force before the prompt, for the Ctrl+C handler.
DWORD savedMode = 0;
volatile LONG modeSaved = 0;

// The file to delete when Ctrl+C ends the program at the prompt.
std::string interruptFile;

// The console event that came, -1 for none.
volatile LONG caught = -1;
// Set once the program has undone or finished the file in hand, so that the
// handler of a closing console may return and let Windows end the process.
HANDLE settled = nullptr;
// How long a closing console waits for that: Windows gives about five seconds.
constexpr DWORD kCloseWait = 4500;

BOOL WINAPI OnConsoleEvent(DWORD event) {
  InterlockedCompareExchange(&caught, static_cast<LONG>(event), -1);
  // At the prompt the console ends the program as Ctrl+C always did; the
  // file has not been touched, only its backup made.
  if (modeSaved) {
    SetConsoleMode(input, savedMode);
    if (!interruptFile.empty()) DeleteFileA(interruptFile.c_str());
    ExitProcess(STATUS_CONTROL_C_EXIT);
  }
  // Windows ends the process as soon as the handler of these returns.
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)
    WaitForSingleObject(settled, kCloseWait);
  return TRUE;
}

void WriteBytes(HANDLE handle, std::string_view text) {
  while (!text.empty()) {
    DWORD written = 0;
    if (!WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) || written == 0) return;
    text.remove_prefix(written);
  }
}

}  // namespace

void ConsoleStart() {
  output = GetStdHandle(STD_OUTPUT_HANDLE);
  input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  outputIsConsole = GetConsoleMode(output, &mode) != 0;
}

bool ReadScreenInfo(ScreenInfo& info) {
  CONSOLE_SCREEN_BUFFER_INFO buffer;
  if (!GetConsoleScreenBufferInfo(output, &buffer)) return false;
  info.width = buffer.dwSize.X;
  info.attribute = buffer.wAttributes;
  return true;
}

void SetTextAttribute(std::uint16_t attribute) {
  if (outputIsConsole) SetConsoleTextAttribute(output, attribute);
}

void WriteText(std::string_view text) {
  if (!outputIsConsole) {
    WriteBytes(output, text);
    return;
  }
  DWORD written = 0;
  WriteConsoleA(output, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

void NextLine() {
  if (!outputIsConsole) {
    WriteBytes(output, "\r\n");
    return;
  }
  CONSOLE_SCREEN_BUFFER_INFO buffer;
  GetConsoleScreenBufferInfo(output, &buffer);
  if (buffer.dwCursorPosition.Y < buffer.dwSize.Y - 1) {
    SetConsoleCursorPosition(output, COORD{0, static_cast<SHORT>(buffer.dwCursorPosition.Y + 1)});
    return;
  }
  // On the buffer's last row: the window's rows move up by one and the freed
  // row is filled with black blanks.
  const SMALL_RECT window = buffer.srWindow;
  SMALL_RECT moved{window.Left, static_cast<SHORT>(window.Top + 1), window.Right, window.Bottom};
  CHAR_INFO fill;
  fill.Char.AsciiChar = ' ';
  fill.Attributes = 0;
  ScrollConsoleScreenBufferA(output, &moved, nullptr, COORD{window.Left, window.Top}, &fill);
  SetConsoleCursorPosition(output, COORD{0, window.Bottom});
}

void WriteStdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void CursorLeft() {
  CONSOLE_SCREEN_BUFFER_INFO buffer;
  if (!GetConsoleScreenBufferInfo(output, &buffer)) return;
  COORD at = buffer.dwCursorPosition;
  if (at.X > 0) {
    --at.X;
  } else if (at.Y > 0) {
    at.X = static_cast<SHORT>(buffer.dwSize.X - 1);
    --at.Y;
  }
  SetConsoleCursorPosition(output, at);
}

namespace {

// How many cells of the row the progress text took.
std::size_t progressShown = 0;

// Writes a text at the start of the cursor's row, with spaces over whatever
// longer text stood there, and leaves the cursor after it.
void WriteAtRowStart(std::string_view text, std::size_t cover) {
  CONSOLE_SCREEN_BUFFER_INFO buffer;
  if (!GetConsoleScreenBufferInfo(output, &buffer)) return;
  COORD start{0, buffer.dwCursorPosition.Y};
  SetConsoleCursorPosition(output, start);
  std::string line(text);
  if (line.size() < cover) line.append(cover - line.size(), ' ');
  DWORD written = 0;
  WriteConsoleA(output, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  COORD end{static_cast<SHORT>(text.size()), buffer.dwCursorPosition.Y};
  SetConsoleCursorPosition(output, end);
}

}  // namespace

void ShowProgress(std::string_view text) {
  if (!outputIsConsole) return;
  WriteAtRowStart(text, progressShown);
  progressShown = text.size();
}

void ClearProgress() {
  if (!outputIsConsole || progressShown == 0) return;
  WriteAtRowStart("", progressShown);
  progressShown = 0;
}

std::vector<std::string> CommandLine(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

std::string_view ProgramName() { return "Tessaloc.exe"; }

// Texts are in the ANSI code page: one column a character.
std::size_t TextWidth(std::string_view text) {
  if (text.empty()) return 0;
  const int characters =
      MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  return characters > 0 ? static_cast<std::size_t>(characters) : text.size();
}

bool InputIsConsole() {
  DWORD mode = 0;
  return GetConsoleMode(input, &mode) != 0;
}

KeyInput::KeyInput() {
  DWORD mode = 0;
  if (!GetConsoleMode(input, &mode)) return;
  savedMode = mode;
  modeSaved = 1;
  active_ = SetConsoleMode(input, mode & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT)) != 0;
}

KeyInput::~KeyInput() {
  if (!modeSaved) return;
  SetConsoleMode(input, savedMode);
  modeSaved = 0;
}

int KeyInput::ReadKey() {
  if (!active_) return -1;
  char key = 0;
  DWORD read = 0;
  if (!ReadConsoleA(input, &key, 1, &read, nullptr) || read != 1) return -1;
  return static_cast<unsigned char>(key);
}

void KeyInput::SetAttribute(std::uint16_t attribute) { SetTextAttribute(attribute); }

void KeyInput::Write(std::string_view text) { WriteStdout(text); }

void KeyInput::EraseLeft() {
  CursorLeft();
  WriteStdout(" ");
  CursorLeft();
}

void KeyInput::EndLine() { NextLine(); }

// The console gives one byte of the ANSI code page a character.
bool KeyInput::Utf8() const { return false; }

// The console redraws nothing of its own: there is no job control.
void KeyInput::Showing(std::string_view, std::uint16_t, std::size_t) {}

void DeleteOnInterrupt(const std::string& path) { interruptFile = path; }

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

// Console events reach a thread of their own on Windows.
std::thread StartQuietThread(std::function<void()> body) { return std::thread(std::move(body)); }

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
