// The console as the program sees it: coloured lines, the cursor, and single
// keystrokes for the password prompt. One back end per platform implements it;
// nothing here names an operating-system type.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// What the program keeps of the output screen buffer: its width in character
// cells and the colour attribute it had when the program started. All zero
// when standard output is no console (or the read failed); on Windows, with
// standard output redirected and standard input the console, those of the
// console itself, where the prompt is drawn.
struct ScreenInfo {
  int width = 0;
  std::uint16_t attribute = 0;
};

// Takes the standard output and input handles, and on POSIX the locale's
// character type. Called once at start-up.
void ConsoleStart();

// The command line as the program was given it, the program first, each
// argument in UTF-8 on Windows and as the bytes given on POSIX.
std::vector<std::string> CommandLine(int argc, char** argv);

// How the program is named on its usage screen.
std::string_view ProgramName();

// True when the texts the program shows are UTF-8: on POSIX when the
// locale's character type is, on Windows always (names are converted from
// UTF-16).
bool TextIsUtf8();

// Reads the output buffer's current information; false (and info left as it
// was) when standard output is no console (on Windows: and the keys come
// from none either).
bool ReadScreenInfo(ScreenInfo& info);

// Sets the colour used by the next console writes.
void SetTextAttribute(std::uint16_t attribute);

// Writes text at the cursor without any line end.
void WriteText(std::string_view text);

// Moves the cursor to column 0 of the next row; on the buffer's last row the
// window scrolls up by one row first.
void NextLine();

// Why a write to standard output failed, in a few words; empty while none
// has (a closed pipe is an interrupt, not such a failure).
std::string OutputFailure();

// Writes one line to standard error.
void WriteError(std::string_view line);

// Writes text to the standard output stream and flushes it. The password
// prompt uses this stream rather than the console writer.
void WriteStdout(std::string_view text);

// Shows a text on the current row in place of the one shown before, without
// ending the row; only when standard output is a console.
void ShowProgress(std::string_view text);
// Takes the shown text away again, leaving the cursor at the row's start.
void ClearProgress();

// True when standard output is the console (a terminal on POSIX).
bool OutputIsConsole();

// True when standard input is an interactive console.
bool InputIsConsole();

// Key codes that ReadKey reports for the keys the prompt acts on, whatever
// the platform's own codes for them are.
inline constexpr int kKeyBackspace = 8;
inline constexpr int kKeyEnter = 13;
inline constexpr int kKeyClear = 21;     // clears what was typed (Ctrl+U, POSIX)
inline constexpr int kKeyIgnored = 256;  // a key the prompt passes over
// A character typed that the console cannot pass on as bytes of its input
// code page (Windows): it is no part of any password.
inline constexpr int kKeyUnpassable = 257;

// While it lives, console input comes as single keys with line editing and
// echo off, so that nothing typed, however fast, is shown. The previous input
// mode comes back when it goes, and also when Ctrl+C ends the program
// meanwhile. Only one exists at a time.
//
// On POSIX the keys come from the terminal itself (/dev/tty), and the prompt
// is written there too, so that standard output may be redirected. Control
// keys other than Tab, Enter, Backspace, Delete and Ctrl+U, and whole escape
// sequences, are passed over. Ctrl+Z gives the terminal its mode back while
// the program is stopped; when it comes back to the foreground, echo goes off
// again and the prompt is drawn anew.
class KeyInput {
 public:
  KeyInput();
  ~KeyInput();
  KeyInput(const KeyInput&) = delete;
  KeyInput& operator=(const KeyInput&) = delete;

  // Reads one key. Returns the byte or one of the codes above, or -1 when no
  // key can be read any more or an interrupt came.
  int ReadKey();

  // The prompt's own output, where the keys come from.
  void SetAttribute(std::uint16_t attribute);
  void Write(std::string_view text);
  // Erases the character left of the cursor.
  void EraseLeft();
  // Ends the prompt's row.
  void EndLine();

  // True when the last byte of `typed`, the keys' bytes so far, continues
  // the character before it rather than starting one: a character may take
  // several bytes (UTF-8, a double-byte code page), and each is read alone.
  bool Continues(std::string_view typed) const;

  // What the prompt shows now, for drawing it anew: its text in `attribute`
  // and the count of mask characters after it.
  void Showing(std::string_view prompt, std::uint16_t attribute, std::size_t masks);

 private:
  bool active_ = false;
};

// Interrupts: Ctrl+C, and on POSIX also SIGTERM, SIGHUP, SIGQUIT and SIGPIPE,
// on Windows Ctrl+Break and closing the console. From CatchInterrupts on,
// one only records that it came; a read from the keyboard or standard input
// then returns, and the program looks between its steps, finishes or undoes
// the file in hand, and ends by EndByInterrupt.
void CatchInterrupts();
bool Interrupted();
// Ends the program as the interrupt would have ended it, so that a shell or
// a script sees an interrupted program. Never writes a core file.
[[noreturn]] void EndByInterrupt();

// Reads one line from standard input when it is no console: up to LF, CR or
// the end of input, without the line end. False when the input ended before
// any byte, or an interrupt came.
[[nodiscard]] bool ReadInputLine(std::string& line);

// True when bytes read from standard input are text of the code page that
// the console's input uses, so that the same password typed at the console
// would give the same bytes. Always on POSIX, where bytes pass as they are.
bool IsInputText(std::string_view bytes);

}  // namespace platform
