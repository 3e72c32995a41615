// The one seam through which every file operation passes: a test can make the
// n-th operation of each procedure fail, to prove that each failure is
// undone, and can count the flushes a procedure makes.
//
// Each file's procedure counts its operations in a counter of its own, on
// whichever thread makes them, so that "the n-th operation of this file"
// means the same in every run, however many files are in hand at once.
// (A large file unkelved on lanes reads on one thread while it writes on
// another: how its reads and writes interleave, and so their numbers among
// them, can differ from run to run; how many of each it makes, and the
// operations before and after them, do not.) Operations outside any
// procedure count in one counter of the process.
#pragma once

#include <functional>
#include <mutex>

namespace platform {

// What a file operation does, as the seam reports it.
enum class FileOperation {
  Examine,
  Find,
  Open,
  Create,
  Read,
  Write,
  Copy,
  Sync,
  SyncDirectory,
  SetTime,
  Link,
  Rename,
  Delete,
  Close,
  SetOwner
};

// The operations of one procedure.
class FaultCounter {
 public:
  // Counts one operation; true when it is the one to fail. `number` is its
  // place among the procedure's operations, from 1.
  bool Count(unsigned& number);
  // Held while one of the procedure's operations is counted and shown to
  // the observer, so that they reach it one at a time and in the order of
  // their numbers, from whichever of its threads they come. A wait for it
  // ends when the observer returns: an observer makes no file operation, so
  // it never waits for the turn it holds.
  std::mutex& Turn() { return turn_; }

 private:
  std::mutex turn_;
  std::mutex mutex_;
  unsigned arming_ = 0;  // the FailFileOperation call it counts from
  unsigned count_ = 0;
};

// While it lives, the file operations of this thread count in `counter`
// (none: the process's own counter).
class FaultScope {
 public:
  explicit FaultScope(FaultCounter* counter);
  ~FaultScope();
  FaultScope(const FaultScope&) = delete;
  FaultScope& operator=(const FaultScope&) = delete;

 private:
  FaultCounter* previous_;
};

// The counter that this thread's operations count in now, for a thread that
// works for it to take up (nullptr: the process's own).
FaultCounter* CurrentFaultCounter();

// 0 turns the seam off; n > 0 makes the n-th file operation from now on of
// each procedure fail (and of the operations outside any).
void FailFileOperation(unsigned n);

// Counts one file operation; true when this one is to fail.
bool FileOperationFails(FileOperation operation);

// How many file operations the procedure that made the most has made since
// the seam was last set.
unsigned FileOperationCount();

// Calls `observer` before each file operation (none when empty), so that a
// test can act as another program would at a chosen moment. Set it while no
// procedure runs. A procedure's operations reach it one at a time; those of
// different procedures, and those outside any, may come at once.
void ObserveFileOperations(std::function<void()> observer);
// The same, told which operation comes and its place among the operations
// of its procedure (or of those outside any), so that a test can stop or
// interrupt a run at exactly that point.
using OperationObserver = std::function<void(unsigned number, FileOperation operation)>;
void WatchFileOperations(OperationObserver observer);
// The name of an operation, for a test's trace.
const char* NameOf(FileOperation operation);

// While set, every hard link is refused as by a file system that has none.
void RefuseHardLinks(bool refuse);
bool HardLinksRefused();

// While set, every flush of a whole file system fails, as one does after a
// write error anywhere on it.
void FailFileSystemFlushes(bool fail);
bool FileSystemFlushesFail();

// Counts one flush to the disk (a file's data or a directory).
void CountFlush();
// How many flushes have been made since the process started.
unsigned FlushCount();

}  // namespace platform
