// The one seam through which every file operation passes: a test can make the
// n-th operation from now on fail, to prove that each failure is undone, and
// can count the flushes a procedure makes.
#pragma once

#include <functional>

namespace platform {

// 0 turns the seam off; n > 0 makes the n-th file operation from now on fail.
void FailFileOperation(unsigned n);

// Counts one file operation; true when this one is to fail.
bool FileOperationFails();

// How many file operations have passed since the seam was last set.
unsigned FileOperationCount();

// Calls `observer` before each file operation (none when empty), so that a
// test can act as another program would at a chosen moment.
void ObserveFileOperations(std::function<void()> observer);

// While set, every hard link is refused as by a file system that has none.
void RefuseHardLinks(bool refuse);
bool HardLinksRefused();

// Counts one flush to the disk (a file's data or a directory).
void CountFlush();
// How many flushes have been made since the process started.
unsigned FlushCount();

}  // namespace platform
