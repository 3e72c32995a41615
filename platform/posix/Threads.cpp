// Threads on POSIX: started with the ending signals blocked, so that the
// main thread takes every one, and with a stack of the size asked for; the
// hardware threads from the CPU affinity, so that a run under `taskset -c 0`
// counts one; and the room left under the process's limits.
#include "platform/Threads.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <climits>
#include <cstdio>
#include <thread>

#include "platform/posix/Signals.h"

namespace platform {

namespace {

void* Entry(void* body) {
  Thread::RunBody(body);
  return nullptr;
}

// Blocks the ending signals on this thread while it lives, and puts the
// mask back as it was when it goes.
class BlockedEndingSignals {
 public:
  BlockedEndingSignals() {
    const sigset_t ending = posix::EndingSignals();
    ::pthread_sigmask(SIG_BLOCK, &ending, &previous_);
  }
  ~BlockedEndingSignals() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  BlockedEndingSignals(const BlockedEndingSignals&) = delete;
  BlockedEndingSignals& operator=(const BlockedEndingSignals&) = delete;

 private:
  sigset_t previous_;
};

// The descriptors open now: the entries of /proc/self/fd but the one that
// lists them; without /proc, those below `limit` that answer.
std::uint64_t OpenDescriptors(std::uint64_t limit) {
  if (DIR* directory = ::opendir("/proc/self/fd")) {
    std::uint64_t count = 0;
    // The stream is this call's own, so no other thread reads from it.
    while (const struct dirent* entry = ::readdir(directory))  // NOLINT(concurrency-mt-unsafe)
      if (entry->d_name[0] != '.') ++count;
    ::closedir(directory);
    return count > 0 ? count - 1 : 0;
  }
  std::uint64_t count = 0;
  for (int fd = 0; static_cast<std::uint64_t>(fd) < limit && fd < 4096; ++fd)
    if (::fcntl(fd, F_GETFD) != -1) ++count;
  return count;
}

// The address space the process has reserved now, from /proc/self/statm;
// 0 when it cannot be read.
std::uint64_t AddressSpaceUsed() {
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  unsigned long long pages = 0;
  const bool read = std::fscanf(statm, "%llu", &pages) == 1;
  std::fclose(statm);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  return read && pageSize > 0 ? pages * static_cast<std::uint64_t>(pageSize) : 0;
}

}  // namespace

bool Thread::Launch(std::function<void()>* body, std::size_t stackBytes) {
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) return false;
  // A size the system refuses leaves its default.
  static_cast<void>(::pthread_attr_setstacksize(&attributes, stackBytes));
  pthread_t thread{};
  int started = 0;
  {
    // The new thread takes the creating thread's mask: blocked from its
    // first instruction on.
    const BlockedEndingSignals blocked;
    started = ::pthread_create(&thread, &attributes, Entry, body);
  }
  ::pthread_attr_destroy(&attributes);
  if (started != 0) return false;
  handle_ = static_cast<std::uintptr_t>(thread);
  return true;
}

void Thread::Wait() { ::pthread_join(static_cast<pthread_t>(handle_), nullptr); }

unsigned UsableHardwareThreads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware > 0 ? hardware : 1;
}

ProcessRoom RoomLeft() {
  ProcessRoom room;
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    const std::uint64_t open = OpenDescriptors(limit.rlim_cur);
    room.fileHandles = limit.rlim_cur > open ? limit.rlim_cur - open : 0;
  }
  if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    const std::uint64_t used = AddressSpaceUsed();
    room.addressSpace = limit.rlim_cur > used ? limit.rlim_cur - used : 0;
  }
  return room;
}

void ReserveFileHandles(std::uint64_t count) {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur != RLIM_INFINITY) count = std::min<std::uint64_t>(count, limit.rlim_cur);
  if (count < 2 || count > static_cast<std::uint64_t>(INT_MAX)) return;
  // A descriptor made at the top of the room grows the table to hold it;
  // both go again at once. Without room, nothing is reserved.
  const int any = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (any < 0) return;
  const int top = ::fcntl(any, F_DUPFD_CLOEXEC, static_cast<int>(count - 1));
  if (top >= 0) static_cast<void>(::close(top));
  static_cast<void>(::close(any));
}

void LimitAllocatorPools(unsigned pools) {
#if defined(M_ARENA_MAX)
  // Called before the run starts its threads, as the header asks.
  ::mallopt(M_ARENA_MAX, static_cast<int>(pools));  // NOLINT(concurrency-mt-unsafe)
#else
  (void)pools;
#endif
}

}  // namespace platform
