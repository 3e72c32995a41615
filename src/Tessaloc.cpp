#include "Tessaloc.h"

#include <algorithm>
#include <cstdio>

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

enum class Operation { None, Kelve, Unkelve };

std::string StatusLine(const std::string& name, const std::string& status) {
  std::string line = name;
  if (line.size() < 50) line.append(50 - line.size(), ' ');
  return line + status;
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
          [&engine](std::size_t size) { engine.SetBufferSize(size); }};
}

int Run(const std::string& switchArgument, const std::string& mask, const FileOperations& operations) {
  std::vector<platform::FoundEntry> found;
  std::vector<platform::FoundEntry> files;
  if (platform::FindFiles(mask, found))
    for (platform::FoundEntry& entry : found)
      if (!entry.name.starts_with(".") && !entry.directory) files.push_back(std::move(entry));
  // Name order (by byte value) makes runs repeatable whatever order the directory keeps.
  std::sort(files.begin(), files.end(),
            [](const platform::FoundEntry& a, const platform::FoundEntry& b) { return a.name < b.name; });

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

  const Operation operation = switchArgument == "-k"   ? Operation::Unkelve
                              : switchArgument == "+k" ? Operation::Kelve
                                                       : Operation::None;
  // A switch that passes the first test but names no operation processes nothing.
  if (operation == Operation::None) return kExitUsage;

  std::size_t succeeded = 0;
  for (const platform::FoundEntry& file : files) {
    // An interrupt stops the run, like a fatal failure: no summary.
    if (platform::Interrupted()) return kExitFailed;
    const Kelve::Outcome outcome =
        operation == Operation::Kelve ? operations.kelve(file.path) : operations.unkelve(file.path);
    if (outcome.success) {
      Output::OkLine(StatusLine(file.name, "OK"));
      ++succeeded;
      continue;
    }
    operations.rollback(file.path);
    if (outcome.fatal) {
      Output::ErrorLine(outcome.message);
      return kExitFailed;
    }
    Output::ErrorLine(StatusLine(file.name, outcome.message));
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
  if (arguments.size() <= 1) {
    Output::ShowUsage();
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
  if (a2.empty()) {
    Output::ErrorLine(kNoFile);
    return kExitUsage;
  }
  std::string mask;
  if (At(a2, 1) == '-') {
    mask = argument(3);
    if (At(a2, 2) == 'm') {
      std::size_t size = 0;
      if (At(a2, 3) != '=') return UsageError(kSyntaxError);
      if (!ParseMemorySize(a2.substr(3), size)) return UsageError(kBadMemorySize);
      if (operations.setBufferSize) operations.setBufferSize(size);
    } else {
      mask = argument(2);
    }
  } else {
    mask = argument(2);
  }
  if (mask.empty()) {
    Output::ErrorLine(kNoFile);
    return kExitUsage;
  }
  return Run(a1, mask, operations);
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
    std::vector<std::string> arguments(argv, argv + argc);
    status = Main(arguments, EngineOperations(engine));
  }
  // The file in hand is finished or undone, and the terminal is as it was.
  if (platform::Interrupted()) platform::EndByInterrupt();
  return status;
}

}  // namespace Tessaloc
