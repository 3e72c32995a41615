// The one seam through which every file operation passes: a test can make the
// n-th operation from now on fail, to prove that each failure is undone.
#pragma once

namespace platform {

// 0 turns the seam off; n > 0 makes the n-th file operation from now on fail.
void FailFileOperation(unsigned n);

// Counts one file operation; true when this one is to fail.
bool FileOperationFails();

// How many file operations have passed since the seam was last set.
unsigned FileOperationCount();

}  // namespace platform
