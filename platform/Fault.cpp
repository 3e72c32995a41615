#include "platform/Fault.h"

namespace platform {

namespace {
unsigned failAt = 0;
unsigned count = 0;
}  // namespace

void FailFileOperation(unsigned n) {
  failAt = n;
  count = 0;
}

bool FileOperationFails() {
  ++count;
  return failAt != 0 && count == failAt;
}

unsigned FileOperationCount() { return count; }

}  // namespace platform
