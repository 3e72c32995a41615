// Threads of the program's own, and the limits that decide how many files
// may be in hand at once. One back end per platform implements it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace platform {

// A thread that never takes an interrupt, so that the one that came always
// reaches the thread that looks for it. Joined when the object goes.
class Thread {
 public:
  Thread() = default;
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Starts `body` on a new thread whose stack reserves `stackBytes`; false,
  // with nothing started, when the system gives no thread (a limit on
  // threads, processes or memory). An exception that leaves `body` ends
  // only the thread.
  [[nodiscard]] bool Start(std::function<void()> body, std::size_t stackBytes);
  bool Running() const { return running_; }
  // Waits until the thread has ended; nothing when none runs.
  void Join();

  // Runs and then deletes a body that Start handed to the new thread; called
  // on that thread by each back end's entry function.
  static void RunBody(void* body) noexcept;

 private:
  // The back end's part of Start: a new thread that calls RunBody(body).
  [[nodiscard]] bool Launch(std::function<void()>* body, std::size_t stackBytes);
  // The back end's part of Join.
  void Wait();

  std::uintptr_t handle_ = 0;
  bool running_ = false;
};

// How many hardware threads the process may run on: its CPU affinity on
// POSIX, its process affinity mask on Windows; at least 1.
unsigned UsableHardwareThreads();

// What the process may still take of what its limits count: open file
// handles (RLIMIT_NOFILE) and address space (RLIMIT_AS on POSIX, the free
// part of the 32-bit address space on Windows); kUnlimited where no limit
// applies.
inline constexpr std::uint64_t kUnlimited = UINT64_MAX;
struct ProcessRoom {
  std::uint64_t fileHandles = kUnlimited;
  std::uint64_t addressSpace = kUnlimited;
};
ProcessRoom RoomLeft();

// Keeps the memory allocator to `pools` pools for all threads together,
// where it would otherwise give threads pools of their own, each reserving
// a large stretch of address space (glibc's arenas). Called before the
// threads start.
void LimitAllocatorPools(unsigned pools);

// Makes room in the process's table of open file handles for `count` at
// once, within its limit, where the table grows as handles are opened:
// called before the threads start, since a table shared by threads grows
// only after every CPU has passed a quiescent point (Linux's
// synchronize_rcu, some 20 ms on a virtual machine), at each doubling.
void ReserveFileHandles(std::uint64_t count);

}  // namespace platform
