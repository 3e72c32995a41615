#include "platform/Fault.h"

#include <atomic>
#include <utility>

namespace platform {

namespace {
unsigned failAt = 0;
unsigned count = 0;
bool refuseLinks = false;
std::function<void()> observer;
std::atomic<unsigned> flushes{0};
}  // namespace

void FailFileOperation(unsigned n) {
  failAt = n;
  count = 0;
}

bool FileOperationFails() {
  if (observer) observer();
  ++count;
  return failAt != 0 && count == failAt;
}

unsigned FileOperationCount() { return count; }

void ObserveFileOperations(std::function<void()> watcher) { observer = std::move(watcher); }

void RefuseHardLinks(bool refuse) { refuseLinks = refuse; }

bool HardLinksRefused() { return refuseLinks; }

void CountFlush() { flushes.fetch_add(1, std::memory_order_relaxed); }

unsigned FlushCount() { return flushes.load(std::memory_order_relaxed); }

}  // namespace platform
