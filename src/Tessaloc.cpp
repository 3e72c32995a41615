#include "Tessaloc.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "Output.h"
#include "VerInfo.h"
#include "platform/Console.h"
#include "platform/Files.h"

namespace Tessaloc {

namespace {

constexpr const char* kCipherLibraryVersion = "1.01";
constexpr const char* kSyntaxError = "The syntax of the command is incorrect!";
constexpr const char* kNoFile = "Please specify a file to be (un)kelved!";
constexpr const char* kBadMemorySize = "The memory size must be a decimal value from 10000 to 999999.";

constexpr const char* kMisplaced = "Options come before the file names: \"";

// The status column: names are padded to 50 columns by their width on the
// console, and a longer one keeps one space before its status.
constexpr std::size_t kNameColumns = 50;

std::string StatusLine(const std::string& name, const std::string& status) {
  const std::size_t width = platform::TextWidth(name);
  return name + std::string(width < kNameColumns ? kNameColumns - width : 1, ' ') + status;
}

// The row of a long file at a console: its name and the share done, once
// its pass has run for half a second, at most ten times a second.
class ProgressRow {
 public:
  explicit ProgressRow(const std::string& name) : name_(name) {}
  void Report(std::uint64_t done, std::uint64_t total) {
    const auto now = std::chrono::steady_clock::now();
    if (!started_) {
      start_ = now;
      started_ = true;
      return;
    }
    if (now - start_ < kDelay || (shown_ && now - last_ < kInterval)) return;
    const std::uint64_t percent = total == 0 ? 100 : std::min<std::uint64_t>(done * 100 / total, 100);
    Output::ShowProgress(StatusLine(name_, std::to_string(percent) + "%"));
    shown_ = true;
    last_ = now;
  }
  // Gives the row back for the file's status line.
  void Clear() {
    if (shown_) Output::ClearProgress();
    shown_ = false;
  }

 private:
  static constexpr std::chrono::milliseconds kDelay{500};
  static constexpr std::chrono::milliseconds kInterval{100};
  const std::string& name_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_;
  bool started_ = false;
  bool shown_ = false;
};

// An argument after the mask that most likely means the order was wrong.
bool IsMisplacedOption(const std::string& argument) {
  const std::string lower = LowerCase(argument);
  return lower == "+k" || lower == "-k" || lower == "-v" || lower == "-l" || lower.starts_with("-m=");
}

// The character at a 1-based position, or none past the end.
char At(const std::string& text, std::size_t position) { return position <= text.size() ? text[position - 1] : '\0'; }

int UsageError(const std::string& message) {
  Output::ErrorLine(message);
  Output::ShowUsage();
  return kExitUsage;
}

}  // namespace

std::string LowerCase(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

bool ParseMemorySize(const std::string& text, std::size_t& size) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return false;
  // Digits past the largest size are still read to the end, without overflow.
  std::size_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + static_cast<std::size_t>(text[i] - '0');
    if (value > Kelve::kMaxBufferSize) value = Kelve::kMaxBufferSize + 1;
  }
  if (negative || value < Kelve::kMinBufferSize || value > Kelve::kMaxBufferSize) return false;
  size = value;
  return true;
}

FileOperations EngineOperations(Kelve::Engine& engine) {
  return {[&engine](const std::string& path) { return engine.KelveFile(path); },
          [&engine](const std::string& path) { return engine.UnkelveFile(path); },
          [&engine](const std::string& path) { engine.Rollback(path); },
          [&engine](std::size_t size) { engine.SetBufferSize(size); },
          [&engine](Kelve::Engine::ProgressReport report) { engine.SetProgress(std::move(report)); }};
}

int Run(Operation operation, const std::vector<std::string>& masks, const FileOperations& operations) {
  std::vector<platform::FoundEntry> files;
  for (const std::string& mask : masks) {
    std::vector<platform::FoundEntry> found;
    if (platform::FindFiles(mask, found))
      for (platform::FoundEntry& entry : found)
        if (!entry.name.starts_with(".") && !entry.directory) files.push_back(std::move(entry));
  }
  // Path order (by byte value) makes runs repeatable whatever order the
  // directory keeps; a file that several masks name is processed once.
  auto byPath = [](const platform::FoundEntry& a, const platform::FoundEntry& b) { return a.path < b.path; };
  std::sort(files.begin(), files.end(), byPath);
  files.erase(std::unique(files.begin(), files.end(),
                          [](const platform::FoundEntry& a, const platform::FoundEntry& b) { return a.path == b.path; }),
              files.end());
  // Files from more than one directory are shown by their paths.
  const bool severalDirectories =
      std::any_of(files.begin(), files.end(), [&](const platform::FoundEntry& entry) {
        return platform::DirectoryPart(entry.path) != platform::DirectoryPart(files.front().path);
      });

  if (files.empty()) {
    Output::WriteLine("", Output::Colour::kStartup);
    Output::ErrorLine("No files have been found!");
    return kExitFailed;
  }
  if (files.size() == 1) {
    Output::InfoLine("1 file has been found!");
  } else {
    char text[64];
    std::snprintf(text, sizeof text, "%zu files have been found!", files.size());
    Output::InfoLine(text);
  }
  Output::WriteLine("", Output::Colour::kStartup);

  std::size_t succeeded = 0;
  for (const platform::FoundEntry& file : files) {
    // An interrupt stops the run, like a fatal failure: no summary.
    if (platform::Interrupted()) return kExitFailed;
    const std::string& shown = severalDirectories ? file.path : file.name;
    ProgressRow progress(shown);
    if (operations.setProgress)
      operations.setProgress([&progress](std::uint64_t done, std::uint64_t total) { progress.Report(done, total); });
    const Kelve::Outcome outcome =
        operation == Operation::Kelve ? operations.kelve(file.path) : operations.unkelve(file.path);
    if (operations.setProgress) operations.setProgress(nullptr);
    progress.Clear();
    if (outcome.success) {
      Output::OkLine(StatusLine(shown, "OK"));
      ++succeeded;
      continue;
    }
    operations.rollback(file.path);
    if (outcome.fatal) {
      Output::ErrorLine(outcome.message);
      return kExitFailed;
    }
    Output::ErrorLine(StatusLine(shown, outcome.message));
  }
  if (platform::Interrupted()) return kExitFailed;

  std::string lead;
  if (succeeded == 0) {
    lead = "No files were ";
  } else if (succeeded == 1) {
    lead = "1 file was ";
  } else {
    char text[64];
    std::snprintf(text, sizeof text, "%zu of %zu files were ", succeeded, files.size());
    lead = text;
  }
  Output::InfoLine(lead + (operation == Operation::Unkelve ? "unkelved." : "kelved."));
  return succeeded == files.size() ? kExitOk : kExitFailed;
}

int Main(const std::vector<std::string>& arguments, const FileOperations& operations) {
  auto argument = [&](std::size_t i) { return i < arguments.size() ? arguments[i] : std::string(); };
  // `/?` is how Windows users ask a program for its usage.
  if (arguments.size() <= 1 || argument(1) == "--help" || argument(1) == "/?") {
    Output::ShowUsage();
    return kExitOk;
  }
  if (argument(1) == "--version") {
    Output::ShowVersion();
    return kExitOk;
  }
  const std::string a1 = LowerCase(argument(1));
  const std::string a2 = LowerCase(argument(2));
  if (At(a1, 1) != '-' && At(a1, 1) != '+') return UsageError(kSyntaxError);
  switch (At(a1, 2)) {
    case 'l':
      Output::ShowLicense();
      return kExitOk;
    case 'v':
      Output::ShowVersion();
      return kExitOk;
    case 'k':
      break;
    default:
      return UsageError("Invalid switch: \"" + argument(1) + "\"");
  }
  // A switch that begins like a command but names none (+kelve, -kx).
  if (a1 != "+k" && a1 != "-k") return UsageError("Invalid switch: \"" + argument(1) + "\"");
  const Operation operation = a1 == "+k" ? Operation::Kelve : Operation::Unkelve;
  if (a2.empty()) {
    Output::ErrorLine(kNoFile);
    return kExitUsage;
  }
  std::size_t first = 2;
  if (At(a2, 1) == '-' && At(a2, 2) == 'm') {
    std::size_t size = 0;
    if (At(a2, 3) != '=') return UsageError(kSyntaxError);
    if (!ParseMemorySize(a2.substr(3), size)) return UsageError(kBadMemorySize);
    if (operations.setBufferSize) operations.setBufferSize(size);
    first = 3;
  }
  std::vector<std::string> masks;
  if (platform::ShellExpandsMasks()) {
    // What a shell hands over for an unquoted mask: every argument from here
    // on is a name, and `--` lets the ones after it begin with a dash.
    bool namesOnly = false;
    for (std::size_t i = first; i < arguments.size(); ++i) {
      if (!namesOnly && arguments[i] == "--") {
        namesOnly = true;
        continue;
      }
      if (!namesOnly && IsMisplacedOption(arguments[i]))
        return UsageError(kMisplaced + arguments[i] + "\"");
      masks.push_back(arguments[i]);
    }
  } else {
    // Arguments past the third are ignored.
    masks.push_back(argument(first));
  }
  if (masks.empty() || masks.front().empty()) {
    Output::ErrorLine(kNoFile);
    return kExitUsage;
  }
  return Run(operation, masks, operations);
}

int Start(int argc, char** argv) {
  platform::CatchInterrupts();
  Output::Start();
  {
    const TVersionInfo version;
    Output::SetScreenTexts({"Version " + version.GetValue(TVersionInfo::kProductVersion),
                            version.GetValue(TVersionInfo::kComments),
                            version.GetValue(TVersionInfo::kLegalCopyright), kCipherLibraryVersion});
  }
  int status = kExitOk;
  {
    Kelve::Engine engine;
    status = Main(platform::CommandLine(argc, argv), EngineOperations(engine));
  }
  // The file in hand is finished or undone, and the terminal is as it was.
  if (platform::Interrupted()) platform::EndByInterrupt();
  return status;
}

}  // namespace Tessaloc
