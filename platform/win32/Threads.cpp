// Threads on Windows: console events reach a thread of their own, so the
// program's threads need no mask; they start with a stack of the size asked
// for. The hardware threads come from the process affinity mask, so that a
// process started with one processor counts one; the room left is that of
// the 32-bit address space.
#include "platform/Threads.h"

#include <windows.h>
// After windows.h, which it needs.
#include <process.h>

#include <bitset>
#include <thread>

namespace platform {

namespace {

unsigned __stdcall Entry(void* body) {
  Thread::RunBody(body);
  return 0;
}

}  // namespace

bool Thread::Launch(std::function<void()>* body, std::size_t stackBytes) {
  const std::uintptr_t handle = _beginthreadex(nullptr, static_cast<unsigned>(stackBytes), Entry, body,
                                               STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (handle == 0) return false;
  handle_ = handle;
  return true;
}

void Thread::Wait() {
  const HANDLE thread = reinterpret_cast<HANDLE>(handle_);
  WaitForSingleObject(thread, INFINITE);
  static_cast<void>(CloseHandle(thread));  // the thread has ended
}

unsigned UsableHardwareThreads() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0)
    return static_cast<unsigned>(std::bitset<sizeof(DWORD_PTR) * 8>(process).count());
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware > 0 ? hardware : 1;
}

// Windows sets no limit on open handles that a run could meet.
ProcessRoom RoomLeft() {
  ProcessRoom room;
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (GlobalMemoryStatusEx(&status)) room.addressSpace = status.ullAvailVirtual;
  return room;
}

// Windows grows its handle table without waiting for the threads.
void ReserveFileHandles(std::uint64_t) {}

// The Windows heap serves every thread from one pool already.
void LimitAllocatorPools(unsigned) {}

}  // namespace platform
