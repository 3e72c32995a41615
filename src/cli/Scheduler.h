// The scheduler: hands the files of a batch to workers, each with an engine
// of its own, and gives their outcomes back to the batch in file order, on
// the batch's own thread. It writes nothing to the screen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/FileEngine.h"

namespace Tessaloc {

// What a run does to each file: kelves it, unkelves it, or tests that it
// would unkelve, changing nothing.
enum class Operation { Kelve, Unkelve, Test };

// Runs one file's procedure; a failure is rolled back. A procedure that
// throws has failed like any other: for want of memory, or with a file
// access error.
Kelve::Outcome Process(Operation operation, Kelve::FileEngine& engine, const std::string& path) noexcept;

// How many workers a run may have: `asked` when it is not 0; else one per
// hardware thread that the process may run on, at most 8, and no more than
// the process's limits on open files and address space leave room for; 0
// when they leave room for none, and the batch's own thread runs the files.
// Keeps the allocator to the pools that the workers need.
unsigned WorkerCount(unsigned asked);

// What the scheduler tells the batch, always on the batch's thread.
struct ScheduledScreen {
  // A file's outcome, in file order; false when it ends the run.
  std::function<bool(std::size_t file, const Kelve::Outcome& outcome)> show;
  // How far the next file to be shown has got.
  std::function<void(std::size_t file, std::uint64_t done, std::uint64_t total)> progress;
};

enum class Scheduled {
  NoWorkers,  // none could be started: nothing was done
  Finished,   // every file was shown
  Ended,      // an interrupt or a fatal outcome ended the run
};

// Runs the files from `first` on, on up to `workers` workers made by
// `engine.ForWorker()`, each file whole on one of them, started in order. A
// file whose procedure is ready for its replace waits for the commit of its
// group (Groups.h, Group.h); its outcome is shown once that is over. A file
// that meets a shortage beside others is tried again, alone at last
// (Schedule.h). On an interrupt (or a fatal outcome, or a screen that is
// gone) no file starts any more, the files in hand end at their next piece,
// and the files complete are committed. Files whose procedures could take
// each other's names, names of one file, and two files kelved on the run's
// lanes are never in hand together. `succeeded` counts the files shown as
// done.
Scheduled RunOnWorkers(Operation operation, const std::vector<std::string>& paths, std::size_t first, unsigned workers,
                       const Kelve::FileEngine& engine, const ScheduledScreen& screen, std::size_t& succeeded);

}  // namespace Tessaloc
