#include "cli/Tessaloc.h"

#include <new>
#include <string>

#include "Settings.h"
#include "engine/Kelve.h"
#include "platform/Console.h"
#include "platform/Files.h"
#include "screen/Output.h"
#include "screen/VerInfo.h"

namespace Tessaloc {

namespace {

constexpr const char* kSyntaxError = "The syntax of the command is incorrect!";
constexpr const char* kNoFile = "Please specify a file to be (un)kelved!";
constexpr const char* kBadMemorySize = "The memory size must be a decimal value from 10000 to 999999.";

constexpr const char* kMisplaced = "Options come before the file names: \"";

// An argument after the mask that most likely means the order was wrong.
// `/?` asks for the usage there too: taken as a path, it would name the
// files of one character in the root folder, and with `-r` every such file
// of the drive.
bool IsMisplacedOption(const std::string& argument) {
  const std::string lower = LowerCase(argument);
  return lower == "+k" || lower == "-k" || lower == "-t" || lower == "-r" || lower == "-v" || lower == "-l" ||
         lower.starts_with("-m=") || lower == "/?" || lower == "--help" || lower == "--version";
}

// The character at a 1-based position, or none past the end.
char At(const std::string& text, std::size_t position) { return position <= text.size() ? text[position - 1] : '\0'; }

Request Asking(Request::Kind kind) {
  Request request;
  request.kind = kind;
  return request;
}

// A command-line error; the usage screen follows it when `withUsage`.
Request Error(std::string message, bool withUsage = true) {
  Request request;
  request.kind = Request::Kind::Error;
  request.error = std::move(message);
  request.withUsage = withUsage;
  return request;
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

Request ParseCommandLine(const std::vector<std::string>& arguments) {
  auto argument = [&](std::size_t i) { return i < arguments.size() ? arguments[i] : std::string(); };
  // `/?` is how Windows users ask a program for its usage.
  if (arguments.size() <= 1 || argument(1) == "--help" || argument(1) == "/?") return Asking(Request::Kind::Usage);
  if (argument(1) == "--version") return Asking(Request::Kind::Version);
  // The options come first, in any order, each once: the operation, `-r`
  // and `-m=`. The first argument that is none of them begins the names;
  // `--` ends the options, so that the names after it may begin with a
  // dash.
  Request request;
  request.kind = Request::Kind::Run;
  bool operation = false;
  std::size_t i = 1;
  bool namesOnly = false;
  for (; i < arguments.size(); ++i) {
    const std::string lower = LowerCase(arguments[i]);
    if (arguments[i] == "--") {
      namesOnly = true;
      ++i;
      break;
    }
    if (lower == "+k" || lower == "-k" || lower == "-t") {
      if (operation) return Error(kSyntaxError);
      operation = true;
      request.operation = lower == "+k" ? Operation::Kelve : lower == "-k" ? Operation::Unkelve : Operation::Test;
    } else if (lower == "-r") {
      if (request.recursive) return Error(kSyntaxError);
      request.recursive = true;
    } else if (At(lower, 1) == '-' && At(lower, 2) == 'm') {
      std::size_t size = 0;
      if (At(lower, 3) != '=' || request.bufferSize) return Error(kSyntaxError);
      if (!ParseMemorySize(lower.substr(3), size)) return Error(kBadMemorySize);
      request.bufferSize = size;
    } else if (i == 1) {
      // A first argument that is no option: a switch, or a mistake.
      if (At(lower, 1) != '-' && At(lower, 1) != '+') return Error(kSyntaxError);
      if (At(lower, 2) == 'l') return Asking(Request::Kind::License);
      if (At(lower, 2) == 'v') return Asking(Request::Kind::Version);
      return Error("Invalid switch: \"" + Output::Shown(arguments[i]) + "\"");
    } else {
      break;
    }
  }
  if (!operation) return Error(kSyntaxError);
  // Every argument from here on is a mask or a name: what a shell hands
  // over for an unquoted mask, or the names a Windows user lists, since cmd
  // expands none. A later `--` lets the ones after it begin with a dash.
  for (; i < arguments.size(); ++i) {
    if (!namesOnly && arguments[i] == "--") {
      namesOnly = true;
      continue;
    }
    if (!namesOnly && IsMisplacedOption(arguments[i])) return Error(kMisplaced + Output::Shown(arguments[i]) + "\"");
    request.masks.push_back(arguments[i]);
  }
  if (request.masks.empty() || request.masks.front().empty()) return Error(kNoFile, false);
  return request;
}

int Main(const std::vector<std::string>& arguments, Kelve::FileEngine& engine, unsigned workers) {
  const Request request = ParseCommandLine(arguments);
  switch (request.kind) {
    case Request::Kind::Usage:
      Output::ShowUsage();
      return kExitOk;
    case Request::Kind::Version:
      Output::ShowVersion();
      return kExitOk;
    case Request::Kind::License:
      Output::ShowLicense();
      return kExitOk;
    case Request::Kind::Error:
      Output::ErrorLine(request.error);
      if (request.withUsage) Output::ShowUsage();
      return kExitUsage;
    case Request::Kind::Run:
      break;
  }
  if (request.bufferSize) engine.SetBufferSize(*request.bufferSize);
  return Run(request.operation, request.masks, request.recursive, engine, workers);
}

int Start(int argc, char** argv) {
  platform::CatchInterrupts();
  Output::Start();
  {
    const TVersionInfo version;
    Output::SetScreenTexts({"Version " + version.GetValue(TVersionInfo::kProductVersion),
                            version.GetValue(TVersionInfo::kComments), version.GetValue(TVersionInfo::kLegalCopyright),
                            std::string(settings::kCipherLibraryVersion)});
  }
  int status = kExitOk;
  try {
    Kelve::Engine engine;
    status = Main(platform::CommandLine(argc, argv), engine);
  } catch (const std::bad_alloc&) {
    // Every file in hand was finished or undone on the way out.
    Output::ErrorLine(Kelve::MessageOf(Kelve::Cause::NotEnoughMemory));
    status = kExitFailed;
  } catch (...) {
    Output::ErrorLine(Kelve::MessageOf(Kelve::Cause::FileAccess));
    status = kExitFailed;
  }
  // The file in hand is finished or undone, and the terminal is as it was.
  if (platform::Interrupted()) platform::EndByInterrupt();
  // Lines that could not be written are a failure, as for other tools; a
  // command-line error keeps its own status.
  if (const std::string failure = platform::OutputFailure(); !failure.empty()) {
    platform::WriteError(std::string(platform::ProgramName()) + ": standard output: " + failure);
    if (status == kExitOk) status = kExitFailed;
  }
  return status;
}

}  // namespace Tessaloc
