// The hardware threads the process may run on, from its process affinity
// mask, so that a process started with one processor counts one.
#include <windows.h>

#include <bitset>
#include <thread>

#include "platform/Console.h"

namespace platform {

unsigned UsableHardwareThreads() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0)
    return static_cast<unsigned>(std::bitset<sizeof(DWORD_PTR) * 8>(process).count());
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware > 0 ? hardware : 1;
}

}  // namespace platform
