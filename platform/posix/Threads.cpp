// The hardware threads the process may run on, from its CPU affinity, so
// that a run under `taskset -c 0` counts one.
#include <sched.h>

#include <thread>

#include "platform/Console.h"

namespace platform {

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

}  // namespace platform
