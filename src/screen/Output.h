// Console output: the line writer and its styles, the information screens and
// the masked password prompt.
//
// Rules of the interface: every line goes through WriteLine, which leaves the
// console in its start-up colour; errors are bright red, successes bright
// green, counts and summaries bright white after a blank line. The password
// prompt and the progress row are no lines: they are drawn in place, through
// the platform's key input and progress row.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace Output {

// Colour attributes as the console defines them.
namespace Colour {
inline constexpr std::uint16_t kStartup = 0;  // the attribute the console had at start-up
inline constexpr std::uint16_t kGreen = 0x02;
inline constexpr std::uint16_t kCyan = 0x03;
inline constexpr std::uint16_t kDarkYellow = 0x06;
inline constexpr std::uint16_t kGrey = 0x07;
inline constexpr std::uint16_t kBrightGreen = 0x0A;
inline constexpr std::uint16_t kBrightCyan = 0x0B;
inline constexpr std::uint16_t kBrightRed = 0x0C;
inline constexpr std::uint16_t kBrightYellow = 0x0E;
inline constexpr std::uint16_t kBrightWhite = 0x0F;
}  // namespace Colour

// Takes the console handles and reads the start-up screen information once.
void Start();

// The texts the screens show, read from the version data at start-up.
struct ScreenTexts {
  std::string versionLine;
  std::string comments;
  std::string copyright;
  std::string cipherVersion;
};
void SetScreenTexts(ScreenTexts texts);

// A file name or an argument as the screens show it (Text.h's Harmless, at
// a console when standard output is one), and the columns a shown text
// takes.
std::string Shown(std::string_view text);
std::size_t ShownColumns(std::string_view text);

void WriteLine(std::string_view text, std::uint16_t attribute);
void InfoLine(std::string_view text);
void ErrorLine(std::string_view text);
void OkLine(std::string_view text);

// A row that shows how far a long file has got, at a console only: `lead`
// (the name, padded) and `tail` (the share done), cut to the console's
// width so that it never wraps; the next line takes its place.
void ShowProgress(std::string_view lead, std::string_view tail);
void ClearProgress();

// The text centred in a screen `width` columns wide, as the screens show it.
std::string Centre(std::string_view text, int width);
void ShowBanner();
void ShowUsage();
void ShowLicense();
void ShowVersion();

// Asks for a password at a masked prompt; empty when none was typed. With
// `repeat`, at a console it is asked for a second time, and `matched` says
// whether the two were the same; from standard input it is read once.
// `passable` is false when the password holds a character that the console
// cannot pass on as bytes of its code page (typed, or read from standard
// input as bytes no text of that code page has); it is then asked for once.
std::string ReadPassword(char mask, bool repeat, bool& matched, bool& passable);

}  // namespace Output
