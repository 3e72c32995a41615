// The batch run: finds, sorts and de-duplicates the files that the masks
// match, runs the operation over each (one after another until the password
// is known, then on the scheduler's workers), and writes the status lines,
// the progress row and the summary.
#pragma once

#include <string>
#include <vector>

#include "cli/Scheduler.h"
#include "engine/FileEngine.h"

namespace Tessaloc {

// Exit statuses: the run did what was asked; a file failed, none was found or
// no password was given; the command line was wrong.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// Runs the operation over every file that one of the masks matches (in the
// folders below as well when `recursive`), each once, on at most `workers`
// workers (0: as many as WorkerCount gives), and returns the exit status.
int Run(Operation operation, const std::vector<std::string>& masks, bool recursive, Kelve::FileEngine& engine,
        unsigned workers = 0);

}  // namespace Tessaloc
