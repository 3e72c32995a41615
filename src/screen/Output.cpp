#include "screen/Output.h"

#include <utility>
#include <vector>

#include "Settings.h"
#include "platform/Console.h"
#include "screen/Text.h"

namespace Output {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Whether standard output is a console, and whether texts are UTF-8, as
// read at start-up.
bool atConsole = false;
bool utf8 = true;

platform::ScreenInfo startup;
ScreenTexts texts;

std::uint16_t Resolve(std::uint16_t attribute) { return attribute == Colour::kStartup ? startup.attribute : attribute; }

constexpr std::string_view kPrompt = "Enter Password: ";
constexpr std::string_view kRepeatPrompt = "Repeat Password: ";

// One masked prompt at the console; the keys typed, without Enter.
// `passable` is false when a character typed, and not erased again, is one
// that the console could not pass on.
std::string ReadAtConsole(std::string_view prompt, char mask, bool& passable) {
  std::string password;
  // Echo goes off before the prompt shows, so that no key typed at it is
  // ever shown, and comes back after Enter.
  platform::KeyInput keys;
  std::size_t masks = 0;
  // The mask positions of the characters that could not be passed on: each
  // has its mask but no bytes.
  std::vector<std::size_t> unpassable;
  // The masks are drawn in the console's own colours. Where standard output
  // is no console its colours are unknown, and the prompt's console gets
  // its default ones.
  const std::uint16_t plain = startup.attribute != Colour::kStartup ? startup.attribute : Colour::kGrey;
  keys.SetAttribute(Colour::kBrightYellow);
  keys.Write(prompt);
  keys.SetAttribute(plain);
  keys.Showing(prompt, Colour::kBrightYellow, 0);
  auto eraseOne = [&] {
    // A whole character goes, with its one mask character.
    if (!unpassable.empty() && unpassable.back() == masks - 1) {
      unpassable.pop_back();
    } else {
      while (password.size() > 1 && keys.Continues(password)) password.pop_back();
      password.pop_back();
    }
    keys.EraseLeft();
    --masks;
  };
  auto showMask = [&] {
    keys.Write(std::string_view(&mask, 1));
    ++masks;
  };
  for (;;) {
    const int key = keys.ReadKey();
    if (key < 0 || key == platform::kKeyEnter) break;
    if (key == platform::kKeyIgnored) continue;
    if (key == platform::kKeyBackspace) {
      if (masks > 0) eraseOne();
      // Bytes that started no character of their own have no mask.
      if (masks == 0) password.clear();
    } else if (key == platform::kKeyClear) {
      while (masks > 0) eraseOne();
      password.clear();
    } else if (key == platform::kKeyUnpassable) {
      unpassable.push_back(masks);
      showMask();
    } else {
      password.push_back(static_cast<char>(key));
      if (!keys.Continues(password)) showMask();
    }
    keys.Showing(prompt, Colour::kBrightYellow, masks);
  }
  // The prompt's row ends in the console's own colours, whatever the lines
  // after it and wherever they go.
  keys.SetAttribute(plain);
  keys.EndLine();
  passable = unpassable.empty();
  return password;
}

void WipeText(std::string& text) {
  volatile char* bytes = text.data();
  for (std::size_t i = 0; i < text.size(); ++i) bytes[i] = 0;
  text.clear();
}

}  // namespace

void Start() {
  platform::ConsoleStart();
  startup = platform::ScreenInfo{};
  platform::ReadScreenInfo(startup);
  atConsole = platform::OutputIsConsole();
  utf8 = platform::TextIsUtf8();
}

std::string Shown(std::string_view text) { return Harmless(text, atConsole, utf8); }

std::size_t ShownColumns(std::string_view text) { return Columns(text, utf8); }

void SetScreenTexts(ScreenTexts newTexts) { texts = std::move(newTexts); }

void WriteLine(std::string_view text, std::uint16_t attribute) {
  platform::SetTextAttribute(Resolve(attribute));
  platform::WriteText(text);
  // The colour goes back before the line ends, so that nothing after the
  // line, not even a scrolled-in row, takes it.
  platform::SetTextAttribute(startup.attribute);
  platform::NextLine();
}

void InfoLine(std::string_view text) {
  WriteLine("", Colour::kStartup);
  WriteLine(text, Colour::kBrightWhite);
}

void ErrorLine(std::string_view text) { WriteLine(text, Colour::kBrightRed); }

void OkLine(std::string_view text) { WriteLine(text, Colour::kBrightGreen); }

void ShowProgress(std::string_view lead, std::string_view tail) {
  // The row must never wrap, or each redraw would leave a row behind: it
  // takes at most one column less than the terminal's width as it is now,
  // and the lead is cut first, so that the share done stays in sight.
  platform::ScreenInfo now = startup;
  static_cast<void>(platform::ReadScreenInfo(now));  // the width read at start-up, if no newer
  std::string row = std::string(lead) + std::string(tail);
  if (now.width > 0) {
    const std::size_t room = static_cast<std::size_t>(now.width) - 1;
    const std::size_t tailColumns = Columns(tail, utf8);
    if (Columns(row, utf8) > room)
      row = tailColumns + 1 < room ? Fit(lead, room - tailColumns - 1, utf8) + " " + std::string(tail)
                                   : Fit(row, room, utf8);
  }
  platform::SetTextAttribute(startup.attribute);
  platform::ShowProgress(row);
}

void ClearProgress() { platform::ClearProgress(); }

std::string Centre(std::string_view text, int width) {
  long long pad = (static_cast<long long>(width) - static_cast<long long>(text.size())) / 2 - 1;
  std::string line = pad >= 1 ? std::string(static_cast<std::size_t>(pad), ' ') : std::string();
  line += text;
  return line;
}

void ShowBanner() {
  const std::string spaces(15, ' ');
  WriteLine("", Colour::kStartup);
  WriteLine(Centre(TESSALOC_PRODUCT_NAME, startup.width), Colour::kDarkYellow);
  WriteLine(Centre(texts.copyright, startup.width), Colour::kDarkYellow);
  WriteLine(
      Centre(texts.versionLine + spaces + std::string(settings::kWebAddress) + spaces + texts.comments, startup.width),
      Colour::kDarkYellow);
}

void ShowUsage() {
  static constexpr std::pair<std::uint16_t, std::string_view> kLines[] = {
      {Colour::kStartup, ""},
      {Colour::kBrightCyan, "Syntax:"},
      {Colour::kGrey, ""},  // the syntax line, with the program's own name
      {Colour::kStartup, ""},
      {Colour::kBrightCyan, "Options:"},
      {Colour::kGrey, "  -v            Displays version number"},
      {Colour::kGrey, "  -l            Displays software license"},
      {Colour::kStartup, ""},
      {Colour::kBrightCyan, "Commands:"},
      {Colour::kGrey, "  +k            Kelves the specified file"},
      {Colour::kGrey, "  -k            Unkelves the specified kelved file"},
      {Colour::kGrey, "  -t            Tests the specified kelved file without changing it"},
      {Colour::kGrey, "  -r            Takes the files in the folders below as well"},
      {Colour::kGrey, "  -m=memsize    Sets the used memory size to `memsize'"},
      {Colour::kGrey, "  --            Ends the options: the names after it may begin with - or +"},
      {Colour::kGrey, "  file          File to (un)kelve"},
      {Colour::kStartup, ""},
      {Colour::kGreen, ""},
  };
  constexpr std::size_t kSyntaxLine = 2;
  const std::string syntax =
      "  " + std::string(platform::ProgramName()) + " [-vl] <+k|-k|-t> [-r] [-m=memsize] [--] file...";
  ShowBanner();
  for (std::size_t i = 0; i < std::size(kLines); ++i)
    WriteLine(i == kSyntaxLine ? std::string_view(syntax) : kLines[i].second, kLines[i].first);
}

void ShowLicense() {
  static constexpr std::string_view kIndent = "   ";
  // The notice in brief; LICENSE holds the licence's own text. An empty
  // entry is a blank line.
  static constexpr std::string_view kNotice[] = {
      "",
      "   Tessaloc is free software under the MIT licence: you may use, copy,",
      "   modify and distribute it, with or without changes, at no charge.",
      "",
      "   The copyright notice and the licence text must stay with every copy",
      "   or substantial part of the program.",
      "   The program comes without any warranty, express or implied; its",
      "   authors are not liable for any claim or damage arising from its use.",
      "",
      "   You should have received a copy of the licence (LICENSE) along",
      "   with this program.",
      "   If not, visit one of the following pages:",
  };
  ShowBanner();
  for (std::string_view line : kNotice) WriteLine(std::string(line), Colour::kStartup);
  WriteLine("", Colour::kStartup);
  WriteLine("       " + std::string(settings::kHomePage), Colour::kCyan);
  WriteLine("       " + std::string(settings::kProductsPage), Colour::kCyan);
  WriteLine("", Colour::kStartup);
  static constexpr std::string_view kSupportHeading = "   Technical Support Team       Online Feedback Form";
  WriteLine(kSupportHeading, Colour::kGreen);
  // The contact address starts in the column where "Online Feedback Form" does.
  const std::size_t column = kSupportHeading.find("Online");
  std::string line = std::string(kIndent) + "<" + std::string(settings::kSupportMail) + ">";
  if (line.size() < column) line.append(column - line.size(), ' ');
  line += "<" + std::string(settings::kContactPage) + ">";
  WriteLine(line, Colour::kGreen);
}

void ShowVersion() {
  WriteLine("", Colour::kStartup);
  WriteLine(std::string(TESSALOC_PRODUCT_NAME) + " - " + texts.versionLine, Colour::kStartup);
  WriteLine("Encryption Library Version " + texts.cipherVersion, Colour::kStartup);
  WriteLine(texts.copyright, Colour::kStartup);
  WriteLine("", Colour::kStartup);
  WriteLine("", Colour::kGreen);
}

std::string ReadPassword(char mask, bool repeat, bool& matched, bool& passable) {
  matched = true;
  passable = true;
  std::string password;
  if (!platform::InputIsConsole()) {
    platform::SetTextAttribute(Colour::kBrightYellow);
    platform::WriteStdout(kPrompt);
    platform::SetTextAttribute(startup.attribute);
    // Nobody types at a pipe or a file: the password is its first line.
    // An input that ends at once gives the empty password, refused as such.
    static_cast<void>(platform::ReadInputLine(password));
    // A file saved with a byte-order mark in front of its first line: the
    // mark is no part of the password (one mark only).
    if (password.starts_with(kByteOrderMark)) password.erase(0, kByteOrderMark.size());
    passable = platform::IsInputText(password);
    WriteLine("", Colour::kStartup);
    WriteLine("", Colour::kStartup);
    return password;
  }
  // With standard output elsewhere (a pipe to `tee`, a file), nothing is
  // written to it between the two prompts: a line that reached the terminal
  // through the pipe meanwhile would push the second prompt's stars down a
  // row. Standard output gets its blank lines after the prompts, in the same
  // order.
  const bool promptElsewhere = repeat && !atConsole;
  password = ReadAtConsole(kPrompt, mask, passable);
  if (!promptElsewhere) WriteLine("", Colour::kStartup);
  // One typo would lock the files under a password nobody knows. A password
  // that the console could not pass on is refused without a second typing.
  if (repeat && passable && !password.empty() && !platform::Interrupted()) {
    bool againPassable = true;
    std::string again = ReadAtConsole(kRepeatPrompt, mask, againPassable);
    WriteLine("", Colour::kStartup);
    matched = againPassable && again == password;
    WipeText(again);
  }
  if (promptElsewhere) WriteLine("", Colour::kStartup);
  return password;
}

}  // namespace Output
