// The command front end: the command line turned into one plain request,
// then carried out: a screen, a command-line error, or a batch run.
//
// main -> Start -> Main -> ParseCommandLine, then Run (Batch.h) -> the
// scheduler (Scheduler.h) -> the engine (engine/FileEngine.h).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "cli/Batch.h"
#include "engine/FileEngine.h"

namespace Tessaloc {

// What the command line asks for.
struct Request {
  enum class Kind { Usage, Version, License, Error, Run };
  Kind kind = Kind::Usage;
  // For Error: the message, and whether the usage screen follows it.
  std::string error;
  bool withUsage = true;
  // For Run.
  Operation operation = Operation::Kelve;
  std::vector<std::string> masks;
  bool recursive = false;  // the folders below the masks' folders as well
  std::optional<std::size_t> bufferSize;
};

// Reads the command line (arguments[0] is the program).
Request ParseCommandLine(const std::vector<std::string>& arguments);

// Parses the command line and carries it out with `engine`, on at most
// `workers` workers (0: as many as the machine and the limits give); the
// exit status.
int Main(const std::vector<std::string>& arguments, Kelve::FileEngine& engine, unsigned workers = 0);

// The whole program: start-up, then Main with the kelve engine.
int Start(int argc, char** argv);

// Lower-cases A-Z only; every other byte stays as it is.
std::string LowerCase(std::string text);

// Reads a memory size: leading spaces, an optional sign and decimal digits,
// nothing else, from 10000 to 999999.
[[nodiscard]] bool ParseMemorySize(const std::string& text, std::size_t& size);

}  // namespace Tessaloc
