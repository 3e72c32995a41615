/*
 * Numbers file operations per counter and tells the caller which one is to fail.
 * FileOperationFails picks the thread's current counter, or the process's own when no scope has
 * set one, and has it count under the target and arming number that FailFileOperation set. The
 * switches and the flush tally further down stand apart from this.
 */
#include "platform/Fault.h"

#include <atomic>
#include <utility>

namespace platform {

namespace {
std::atomic<unsigned> failAt{0};
// Bumped by each FailFileOperation call: a counter that has counted under an
// earlier one starts again from zero.
std::atomic<unsigned> arming{1};
std::atomic<unsigned> most{0};
std::atomic<bool> refuseLinks{false};
std::atomic<bool> failFileSystemFlushes{false};
OperationObserver observer;
std::atomic<unsigned> flushes{0};
FaultCounter processCounter;
thread_local FaultCounter* current = nullptr;
}  // namespace

bool FaultCounter::Count(unsigned& number) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Counters are reset lazily: re-arming reaches none of them directly, so each notices the new
  // number at its next count.
  const unsigned now = arming.load();
  if (arming_ != now) {
    arming_ = now;
    count_ = 0;
  }
  const unsigned count = ++count_;
  number = count;
  unsigned seen = most.load();
  // A failed exchange reloads `seen`: with count 5 and seen 3, another thread storing 7 ends the
  // loop and 7 stays.
  while (seen < count && !most.compare_exchange_weak(seen, count)) {
  }
  const unsigned target = failAt.load();
  // Equality, not at-least: with a target of 3, operation 4 and later ones succeed again.
  return target != 0 && count == target;
}

FaultScope::FaultScope(FaultCounter* counter) : previous_(current) { current = counter; }

FaultScope::~FaultScope() { current = previous_; }

FaultCounter* CurrentFaultCounter() { return current; }

void FailFileOperation(unsigned n) {
  failAt = n;
  most = 0;
  // Bumped last, so a counter that sees the new number also sees the new target.
  ++arming;
}

bool FileOperationFails(FileOperation operation) {
  unsigned number = 0;
  FaultCounter& counter = current != nullptr ? *current : processCounter;
  if (!observer) return counter.Count(number);
  std::unique_lock<std::mutex> turn;
  // Taken before counting, so that numbers reach the observer in order; Count locks a different
  // mutex, so the two don't deadlock.
  if (current != nullptr) turn = std::unique_lock<std::mutex>(counter.Turn());
  const bool fails = counter.Count(number);
  observer(number, operation);
  return fails;
}

unsigned FileOperationCount() { return most; }

void ObserveFileOperations(std::function<void()> watcher) {
  // An empty function wrapped in the lambda would look set and throw when called.
  if (!watcher) {
    observer = nullptr;
    return;
  }
  observer = [watcher = std::move(watcher)](unsigned, FileOperation) { watcher(); };
}

void WatchFileOperations(OperationObserver watcher) { observer = std::move(watcher); }

const char* NameOf(FileOperation operation) {
  switch (operation) {
    case FileOperation::Examine:
      return "examine";
    case FileOperation::Find:
      return "find";
    case FileOperation::Open:
      return "open";
    case FileOperation::Create:
      return "create";
    case FileOperation::Read:
      return "read";
    case FileOperation::Write:
      return "write";
    case FileOperation::Copy:
      return "copy";
    case FileOperation::Sync:
      return "sync";
    case FileOperation::SyncDirectory:
      return "sync-directory";
    case FileOperation::SetTime:
      return "set-time";
    case FileOperation::Link:
      return "link";
    case FileOperation::Rename:
      return "rename";
    case FileOperation::Delete:
      return "delete";
    case FileOperation::Close:
      return "close";
    case FileOperation::SetOwner:
      return "set-owner";
  }
  return "?";
}

void RefuseHardLinks(bool refuse) { refuseLinks = refuse; }

bool HardLinksRefused() { return refuseLinks; }

void FailFileSystemFlushes(bool fail) { failFileSystemFlushes = fail; }

bool FileSystemFlushesFail() { return failFileSystemFlushes; }

// Relaxed is enough, as the total orders no other data.
void CountFlush() { flushes.fetch_add(1, std::memory_order_relaxed); }

unsigned FlushCount() { return flushes.load(std::memory_order_relaxed); }

}  // namespace platform
