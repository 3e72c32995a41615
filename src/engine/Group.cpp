#include "engine/Group.h"

#include <algorithm>
#include <new>
#include <utility>
#include <vector>

#include "engine/Transaction.h"
#include "platform/Fault.h"

namespace Kelve {

namespace {

// One file's step: its cause. A step that throws fails its file only, as a
// procedure that throws does: for want of memory, or with a file access
// error.
template <typename Step>
Cause Try(Step step) noexcept {
  try {
    return step();
  } catch (const std::bad_alloc&) {
    return Cause::NotEnoughMemory;
  } catch (...) {
    return Cause::FileAccess;
  }
}

// One step of one file, its operations counted as the file's own.
template <typename Step>
Cause OfFile(Transaction& transaction, Step step) noexcept {
  return Try([&] {
    const platform::FaultScope scope(transaction.faults());
    return step(transaction);
  });
}

// A flush that serves several files counts as an operation of each of them,
// as it would for a file alone, so that a test that makes any one file's
// operation fail fails that file only: `failure` if the seam fails it.
Cause Counted(Transaction& transaction, platform::FileOperation operation, Cause failure) noexcept {
  return OfFile(transaction,
                [&](Transaction&) { return platform::FileOperationFails(operation) ? failure : Cause::None; });
}

Cause OwnFlush(Transaction& transaction) noexcept {
  return OfFile(transaction, [](Transaction& file) { return file.FlushData(); });
}

// Flushes each directory that holds a file of the group still going, once;
// a directory that cannot be flushed fails its files. `directories` holds
// each file's directory part.
void FlushDirectories(std::span<ReadyFile> files, const std::vector<std::string>& directories,
                      std::span<Cause> causes) {
  std::vector<bool> seen(files.size(), false);
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (seen[i] || causes[i] != Cause::None) continue;
    auto inThisDirectory = [&](std::size_t j) { return causes[j] == Cause::None && directories[j] == directories[i]; };
    bool any = false;
    for (std::size_t j = i; j < files.size(); ++j) {
      if (!inThisDirectory(j)) continue;
      seen[j] = true;
      causes[j] = Counted(*files[j].transaction, platform::FileOperation::SyncDirectory, Cause::FileAccess);
      any = any || causes[j] == Cause::None;
    }
    if (!any || platform::SyncDirectoryOf(files[i].transaction->path(), false)) continue;
    for (std::size_t j = i; j < files.size(); ++j)
      if (inThisDirectory(j)) causes[j] = Cause::FileAccess;
  }
}

// The data of the files not yet flushed: in one flush of the file system
// `shared` for those on it, where there is one, else each file alone. False
// when the shared flush failed, and each of its files was flushed alone.
bool FlushData(std::span<ReadyFile> files, std::span<Cause> causes, platform::FileSystemFlush* shared) {
  bool together = false;
  for (std::size_t i = 0; i < files.size(); ++i) {
    Transaction& transaction = *files[i].transaction;
    if (transaction.IsDataFlushed()) continue;
    if (shared != nullptr && transaction.device() == shared->device()) {
      causes[i] = Counted(transaction, platform::FileOperation::Sync, Cause::CreateFile);
      together = together || causes[i] == Cause::None;
      continue;
    }
    causes[i] = OwnFlush(transaction);
  }
  if (!together) return true;
  const bool flushed = shared->Flush();
  for (std::size_t i = 0; i < files.size(); ++i) {
    Transaction& transaction = *files[i].transaction;
    if (causes[i] != Cause::None || transaction.IsDataFlushed()) continue;
    if (flushed) {
      transaction.DataFlushed();
      continue;
    }
    // What failed is not known: each file's own flush says whether it did.
    causes[i] = OwnFlush(transaction);
  }
  return flushed;
}

// The steps of the commit, each for every file still going before the next;
// a file stops at its first failure. False when the shared flush failed.
bool CommitSteps(std::span<ReadyFile> files, std::span<Cause> causes, platform::FileSystemFlush* shared) {
  std::vector<std::string> directories;
  directories.reserve(files.size());
  for (const ReadyFile& file : files) directories.push_back(platform::DirectoryPart(file.transaction->path()));
  const bool flushed = FlushData(files, causes, shared);
  FlushDirectories(files, directories, causes);
  for (std::size_t i = 0; i < files.size(); ++i) {
    // An interrupt no longer undoes a file once it is complete: its commit
    // is a matter of the disk's flushes, and the run ends once it is over.
    if (causes[i] != Cause::None) continue;
    causes[i] = OfFile(*files[i].transaction, [](Transaction& file) { return file.Replace(); });
  }
  FlushDirectories(files, directories, causes);
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (causes[i] != Cause::None) continue;
    const bool mustGo = files[i].backupMustGo;
    causes[i] = OfFile(*files[i].transaction, [mustGo](Transaction& file) { return file.Commit(mustGo); });
  }
  return flushed;
}

}  // namespace

ReadyFile::ReadyFile() = default;
ReadyFile::ReadyFile(std::unique_ptr<Transaction> given, bool mustGo)
    : transaction(std::move(given)), backupMustGo(mustGo) {}
ReadyFile::ReadyFile(ReadyFile&&) noexcept = default;
ReadyFile& ReadyFile::operator=(ReadyFile&&) noexcept = default;
ReadyFile::~ReadyFile() = default;

std::uint64_t ReadyFile::size() const { return transaction->size(); }

Cause CommitAlone(ReadyFile& file) {
  Cause cause = Cause::None;
  CommitSteps(std::span(&file, 1), std::span(&cause, 1), nullptr);
  return cause;
}

GroupCommit::GroupCommit(const std::string& directoryPart) : shared_(flush_.Open(directoryPart)) {}

void GroupCommit::Commit(std::span<ReadyFile> files, std::span<Cause> causes) noexcept {
  const std::lock_guard<std::mutex> lock(mutex_);
  std::fill(causes.begin(), causes.end(), Cause::None);
  try {
    // A file alone is flushed alone: its own flush costs less than the file
    // system's. Once the shared flush has failed, what it failed for is not
    // known, nor whether a later flush would report it again: from then on
    // each file is flushed alone.
    if (!CommitSteps(files, causes, files.size() > 1 && shared_ ? &flush_ : nullptr)) shared_ = false;
  } catch (...) {
    // For want of memory: each file not yet done has failed.
    for (std::size_t i = 0; i < files.size(); ++i)
      if (causes[i] == Cause::None && !files[i].transaction->IsCommitted()) causes[i] = Cause::NotEnoughMemory;
  }
  // Each file that failed is rolled back; each one done stays for the
  // caller to let go.
  for (std::size_t i = 0; i < files.size(); ++i)
    if (causes[i] != Cause::None || !files[i].transaction->IsCommitted()) files[i].transaction.reset();
}

}  // namespace Kelve
