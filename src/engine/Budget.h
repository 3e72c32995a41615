// What a run has little of, in one object that the run makes: the workers
// it may start, the descriptors its files may hold, the address space that
// a large file's lanes take, the helpers and lanes of large files, and each
// directory's shared temporary name. A test makes a fresh one for each run.
//
// The rule for every shortage is the scheduler's (Scheduler.cpp): nothing
// here ever waits. What cannot be had now is refused, and the file that
// asked fails for a shortage, is rolled back and is tried again once the run
// has room, so that no file holds one thing while it waits for another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/Threads.h"

namespace Kelve {

class JobPool;

class Budget {
 public:
  // The limits of the process as they stand, and its CPUs.
  Budget();
  // Given limits and CPUs: for tests.
  Budget(platform::ProcessRoom room, unsigned cpus);
  ~Budget();
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  // What one more file in hand may take at most: its own descriptor, the
  // temporary file's, a copied backup's and a directory's flush.
  static constexpr std::uint64_t kHandlesPerFile = 4;
  // What a file waiting for its group's commit holds: its own descriptor,
  // the temporary file's and a copied backup's.
  static constexpr std::uint64_t kHandlesPerReadyFile = 3;

  // How many workers a run may have: `asked` when it is not 0; else one per
  // CPU, at most 8, and no more than the limits on open files and address
  // space leave room for. 0 where they leave room for none: the files then
  // run on the batch's own thread, which needs no thread, stack or group
  // of its own.
  unsigned Workers(unsigned asked) const;
  // How many files may wait for one commit: `most`, unless the limit on
  // open files leaves room for fewer beside the workers' own; at least 1.
  std::size_t GroupFiles(std::size_t workers, std::size_t most) const;
  // True when `inHand` files in hand and `waiting` files waiting for their
  // commit fit within the descriptors. One file always fits.
  bool HandlesFit(std::uint64_t inHand, std::uint64_t waiting) const;
  // The lanes of large files' jobs: one a CPU, the callers' among them.
  std::size_t Lanes() const;
  // How many lanes of `wanted` the address space has room for.
  std::size_t LanesRoom(std::size_t wanted) const;

  // The directory's shared temporary name, for one file at a time: false,
  // at once, while another file of the run holds it.
  [[nodiscard]] bool TakeSharedName(const std::string& directory);
  void GiveSharedName(const std::string& directory);

  // The helpers of large files' jobs, one for each CPU but the caller's,
  // started at the first use and joined when the budget goes.
  JobPool& Pool();

 private:
  std::uint64_t handles_ = platform::kUnlimited;
  std::uint64_t address_ = platform::kUnlimited;
  unsigned cpus_ = 1;
  std::mutex mutex_;  // guards names_ and pool_
  std::set<std::string> names_;
  std::unique_ptr<JobPool> pool_;
};

}  // namespace Kelve
