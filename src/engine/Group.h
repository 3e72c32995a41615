// The commit of files whose procedures are ready for their replace: one file
// alone, or a group of them with their flushes shared.
//
// Each file keeps the order of its own transaction (Transaction.h): its data
// flushed, its directory flushed, its name replaced, its directory flushed
// again, its backup deleted. A group takes each step for all its files
// before the next step of any, so that one flush serves them all:
//
// 1. The data of every file of the group: one flush of their file system,
//    where the platform has one that reports every write error since it was
//    opened, which was before the group's first write; else each file's own
//    flush, made by the worker that wrote it. Where the shared flush fails,
//    for this run's files or another program's, each file is flushed alone,
//    and its own result decides its fate; no later group trusts the shared
//    flush again.
// 2. One flush of each directory that holds the group's new backups and
//    temporary files.
// 3. The replaces, one file after another. An interrupt no longer undoes a
//    file here: every file of the group is complete, and the run ends once
//    the group's flushes are over, with the files done.
// 4. One flush of each directory again: the replaces are durable.
// 5. The backups' deletes.
//
// A crash at any point leaves each file of the group at some step of its own
// transaction, where the rules after a crash hold as for a file alone. A
// file counts as done only once step 5 is over; each file that failed is
// rolled back as its transaction goes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "engine/Cause.h"
#include "platform/Files.h"

namespace Kelve {

class Transaction;

// A file whose procedure has done everything up to its replace.
struct ReadyFile {
  ReadyFile();
  ReadyFile(std::unique_ptr<Transaction> transaction, bool backupMustGo);
  ReadyFile(ReadyFile&&) noexcept;
  ReadyFile& operator=(ReadyFile&&) noexcept;
  ~ReadyFile();  // rolls the file back unless its commit is over

  std::unique_ptr<Transaction> transaction;
  bool backupMustGo = true;
  // The size of the file as read.
  std::uint64_t size() const;
};

// Commits one file alone, with flushes of its own; the cause of its failure,
// None if there was none. The file is rolled back when it fails.
[[nodiscard]] Cause CommitAlone(ReadyFile& file);

// The commits of one run's groups, one group at a time, in the order they
// come.
class GroupCommit {
 public:
  // Opens the shared flush of the file system that holds the directory
  // (given by its directory part) of the run's files, where there is one:
  // before any of the files that it covers is written.
  explicit GroupCommit(const std::string& directoryPart);
  GroupCommit(const GroupCommit&) = delete;
  GroupCommit& operator=(const GroupCommit&) = delete;

  // True while the files' data are flushed by the group: a procedure then
  // leaves its file's data flush to it. Otherwise each worker flushes its
  // own file before it gives it to the group.
  bool SharesDataFlush() const { return shared_; }

  // Commits the files, each to its own cause (None: done). The files that
  // failed are rolled back and gone; those done stay in `files`, still
  // open, for the caller to let go where it suits: the last close of a
  // replaced file's old form frees its blocks, and may wait for the disk.
  void Commit(std::span<ReadyFile> files, std::span<Cause> causes) noexcept;

 private:
  std::mutex mutex_;  // one group at a time, so that each flush covers its own
  platform::FileSystemFlush flush_;
  std::atomic<bool> shared_{false};
};

}  // namespace Kelve
