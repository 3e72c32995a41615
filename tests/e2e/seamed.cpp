// The program with its file-operation seam opened to the end-to-end tests,
// which steer it through the environment. The release program reads none of
// these variables; only this test build does.
//
//   TESSALOC_SEAM_DELAY_MS=n      every file operation waits n ms first, so
//                                 that a pass lasts at least as long as its
//                                 operations, on any machine
//   TESSALOC_SEAM_TRACE=path      each file operation of a file's procedure
//                                 appends a line to `path`: its number
//                                 within the procedure and what it does
//   TESSALOC_SEAM_INTERRUPT_AT=n  the first procedure to reach its n-th file
//                                 operation is interrupted just before it, as
//                                 Ctrl+C would, and goes on once the program
//                                 has seen the interrupt
//   TESSALOC_SEAM_PAUSE_AT=n      the first procedure to reach its n-th file
//   TESSALOC_SEAM_PAUSE_FILE=path operation creates `path` just before it and
//                                 waits until the test deletes it again, or
//                                 an interrupt comes
//   TESSALOC_SEAM_NO_LINKS=1      every hard link is refused, as by a file
//                                 system that has none, so that each backup
//                                 is a copy
//   TESSALOC_SEAM_COUNT_RUN=1     the operations of all procedures count
//                                 together, in the order they come, so that
//                                 n above is the n-th operation of the run
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

#include "cli/Tessaloc.h"
#include "platform/Console.h"
#include "platform/Fault.h"

namespace {

unsigned Number(const char* name) {
  const char* text = std::getenv(name);
  return text != nullptr ? static_cast<unsigned>(std::strtoul(text, nullptr, 10)) : 0;
}

void RaiseInterrupt() {
#ifdef _WIN32
  GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
#else
  ::kill(::getpid(), SIGINT);
#endif
  while (!platform::Interrupted()) std::this_thread::yield();
}

bool Exists(const char* path) {
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return false;
  std::fclose(file);
  return true;
}

void Pause(const char* marker) {
  if (std::FILE* file = std::fopen(marker, "wb")) std::fclose(file);
  while (Exists(marker) && !platform::Interrupted()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned delay = Number("TESSALOC_SEAM_DELAY_MS");
  const unsigned interruptAt = Number("TESSALOC_SEAM_INTERRUPT_AT");
  const unsigned pauseAt = Number("TESSALOC_SEAM_PAUSE_AT");
  const char* pauseFile = std::getenv("TESSALOC_SEAM_PAUSE_FILE");
  const char* tracePath = std::getenv("TESSALOC_SEAM_TRACE");
  if (Number("TESSALOC_SEAM_NO_LINKS") != 0) platform::RefuseHardLinks(true);
  const bool countRun = Number("TESSALOC_SEAM_COUNT_RUN") != 0;
  std::FILE* trace = tracePath != nullptr ? std::fopen(tracePath, "a") : nullptr;
  static std::mutex traceMutex;
  static std::atomic<bool> interrupted{false};
  static std::atomic<bool> paused{false};
  static std::atomic<unsigned> ofRun{0};
  if (delay != 0 || interruptAt != 0 || trace != nullptr || (pauseAt != 0 && pauseFile != nullptr)) {
    platform::WatchFileOperations([=](unsigned number, platform::FileOperation operation) {
      if (delay != 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      // The rest counts the operations of the files' procedures only.
      if (platform::CurrentFaultCounter() == nullptr) return;
      // Counted over the run, the operations are numbered and traced in
      // the order they come, and the others wait while one is paused.
      std::unique_lock<std::mutex> lock(traceMutex);
      if (countRun) number = ++ofRun;
      if (trace != nullptr) {
        std::fprintf(trace, "%u %s\n", number, platform::NameOf(operation));
        std::fflush(trace);
      }
      if (!countRun) lock.unlock();
      if (interruptAt != 0 && number == interruptAt && !interrupted.exchange(true)) RaiseInterrupt();
      if (pauseAt != 0 && pauseFile != nullptr && number == pauseAt && !paused.exchange(true)) Pause(pauseFile);
    });
  }
  const int status = Tessaloc::Start(argc, argv);
  if (trace != nullptr) std::fclose(trace);
  return status;
}
