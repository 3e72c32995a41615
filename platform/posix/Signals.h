// The signals that end the program, which the POSIX console catches and
// which the program's own threads keep blocked.
#pragma once

#include <signal.h>

namespace platform::posix {

sigset_t EndingSignals();

}  // namespace platform::posix
