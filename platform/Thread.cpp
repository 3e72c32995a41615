#include <memory>
#include <new>

#include "platform/Threads.h"

namespace platform {

Thread::~Thread() { Join(); }

bool Thread::Start(std::function<void()> body, std::size_t stackBytes) {
  if (running_) return false;
  auto* given = new (std::nothrow) std::function<void()>(std::move(body));
  if (given == nullptr) return false;
  if (!Launch(given, stackBytes)) {
    delete given;
    return false;
  }
  running_ = true;
  return true;
}

void Thread::Join() {
  if (!running_) return;
  running_ = false;
  Wait();
}

void Thread::RunBody(void* body) noexcept {
  const std::unique_ptr<std::function<void()>> own(static_cast<std::function<void()>*>(body));
  try {
    (*own)();
  } catch (...) {
    // The thread's own work catches what it can answer; nothing else may
    // end the process from here.
  }
}

}  // namespace platform
