// The command front end: start-up, the command line, and the batch run over
// the files that match a mask.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/Kelve.h"

namespace Tessaloc {

// Exit statuses: the run did what was asked; a file failed, none was found or
// no password was given; the command line was wrong.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// The per-file operations the batch run calls.
struct FileOperations {
  std::function<Kelve::Outcome(const std::string&)> kelve;
  std::function<Kelve::Outcome(const std::string&)> unkelve;
  std::function<void(const std::string&)> rollback;
  std::function<void(std::size_t)> setBufferSize;
  // Where the file in hand reports how far it has got; none when empty.
  std::function<void(Kelve::Engine::ProgressReport)> setProgress;
  // Once this says so (the password is known), the files left may run side
  // by side, each worker with the operations that `forWorker` makes for it.
  // Neither set: one file after another.
  std::function<bool()> readyForWorkers;
  std::function<FileOperations()> forWorker;
  // What the operations of a worker need kept alive.
  std::shared_ptr<void> owner;
  // How many workers at most; 0 for one per hardware thread the process may
  // run on, at most 8.
  unsigned workers = 0;
};

// The operations of a kelve engine.
FileOperations EngineOperations(Kelve::Engine& engine);

enum class Operation { Kelve, Unkelve };

// Runs the operation over every file that one of the masks matches, each
// once, and returns the exit status.
int Run(Operation operation, const std::vector<std::string>& masks, const FileOperations& operations);

// Parses the command line (arguments[0] is the program) and carries it out.
int Main(const std::vector<std::string>& arguments, const FileOperations& operations);

// The whole program: start-up, then Main with the engine's operations.
int Start(int argc, char** argv);

// Lower-cases A-Z only; every other byte stays as it is.
std::string LowerCase(std::string text);

// Reads a memory size: leading spaces, an optional sign and decimal digits,
// nothing else, from 10000 to 999999.
[[nodiscard]] bool ParseMemorySize(const std::string& text, std::size_t& size);

}  // namespace Tessaloc
