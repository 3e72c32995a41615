#include "cli/Scheduler.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <new>

#include "engine/Transaction.h"
#include "platform/Console.h"
#include "platform/Files.h"
#include "platform/Threads.h"

namespace Tessaloc {

namespace {

// What one more file in hand may take at most: its own descriptor, the
// temporary file's, a copied backup's and a directory's flush.
constexpr std::uint64_t kHandlesPerFile = 4;
// What the run keeps for itself besides: the standard streams, the
// terminal, a directory search.
constexpr std::uint64_t kHandlesKept = 8;
// The address space one worker reserves: its thread's stack and its side
// threads', its buffers and zlib's state (about 3.2 MiB in all), with room
// to spare; and what the run needs besides (about 8.5 MiB).
constexpr std::uint64_t kAddressPerWorker = 8u << 20;
constexpr std::uint64_t kAddressKept = 16u << 20;
// A worker's stack: the procedure, zlib and the pass's own frames.
constexpr std::size_t kWorkerStack = 1u << 20;
// The allocator's pools for all the threads of a run together: one, since
// the threads allocate little once their buffers are made, and each further
// pool of glibc's would reserve 64 MiB of address space.
constexpr unsigned kAllocatorPools = 1;

// How many workers the run may have: one per hardware thread that the
// process may run on, at most 8, and no more than the process's limits on
// open files and address space leave room for.
// The files from `first` on, on the workers; see RunOnWorkers.
class WorkerRun {
 public:
  // Starts up to `count` workers, as many as the system gives.
  WorkerRun(Operation operation, const std::vector<std::string>& files, std::size_t first, unsigned count,
            const Kelve::FileEngine& engine)
      : operation_(operation), files_(files), next_(first), head_(first) {
    try {
      workers_.reserve(count);
      for (unsigned i = 0; i < count; ++i) {
        std::unique_ptr<Kelve::FileEngine> own = engine.ForWorker();
        if (!own) break;
        workers_.push_back(std::make_unique<Worker>(std::move(own)));
        Worker* worker = workers_.back().get();
        if (!worker->thread.Start([this, worker] { Work(*worker); }, kWorkerStack)) {
          workers_.pop_back();
          break;
        }
      }
    } catch (...) {
      // A worker that cannot be made is no failure: the run goes on with
      // those it has.
    }
  }
  ~WorkerRun() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto& worker : workers_) worker->stop = true;
    }
    toWorkers_.notify_all();
    for (auto& worker : workers_) worker->thread.Join();
  }
  WorkerRun(const WorkerRun&) = delete;
  WorkerRun& operator=(const WorkerRun&) = delete;

  // How many workers were started.
  std::size_t Workers() const { return workers_.size(); }

  bool Run(const ScheduledScreen& screen, std::size_t& succeeded) {
    bool goOn = true;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (!goOn || platform::Interrupted()) stopped_ = true;
      StartFiles();
      while (head_ < next_ && SlotOf(head_).done) {
        const Slot& slot = SlotOf(head_);
        lock.unlock();
        goOn = screen.show(head_, slot.outcome) && goOn;
        if (slot.outcome.success) ++succeeded;
        lock.lock();
        // Shown: its slot goes, so that only the files started and not yet
        // shown hold one.
        slots_.pop_front();
        ++head_;
      }
      if (head_ == next_ && (stopped_ || next_ == files_.size())) break;
      toMain_.wait_for(lock, std::chrono::milliseconds(100));
      if (head_ < next_ && SlotOf(head_).reported) {
        const std::uint64_t done = SlotOf(head_).doneBytes;
        const std::uint64_t total = SlotOf(head_).total;
        lock.unlock();
        screen.progress(head_, done, total);
        lock.lock();
      }
    }
    return goOn && !platform::Interrupted();
  }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  struct Slot {
    Kelve::Outcome outcome;
    bool done = false;
    // Failed for want of a file handle beside other files: to be run again
    // alone, once.
    bool again = false;
    bool alone = false;
    std::atomic<bool> reported{false};
    std::atomic<std::uint64_t> doneBytes{0};
    std::atomic<std::uint64_t> total{0};
    bool identified = false;
    platform::FileIdentity identity;
  };
  struct Worker {
    explicit Worker(std::unique_ptr<Kelve::FileEngine> given) : engine(std::move(given)) {}
    std::unique_ptr<Kelve::FileEngine> engine;
    std::size_t file = kNone;
    bool stop = false;
    platform::Thread thread;
  };

  // A worker's thread: takes the files handed to it until it is stopped.
  void Work(Worker& worker) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      toWorkers_.wait(lock, [&] { return worker.stop || worker.file != kNone; });
      if (worker.file == kNone) return;
      Slot& slot = SlotOf(worker.file);
      const std::string& path = files_[worker.file];
      const bool alone = slot.alone;
      lock.unlock();
      platform::ClearHandleShortage();
      Kelve::Outcome outcome = ProcessReporting(*worker.engine, slot, path);
      const bool again = !outcome.success && !alone && platform::HadHandleShortage();
      lock.lock();
      slot.outcome = outcome;
      slot.again = again;
      slot.done = !again;
      worker.file = kNone;
      toMain_.notify_one();
    }
  }

  // Runs a file's procedure, with its progress told to its slot.
  Kelve::Outcome ProcessReporting(Kelve::FileEngine& engine, Slot& slot, const std::string& path) noexcept {
    try {
      engine.SetProgress([&slot](std::uint64_t done, std::uint64_t total) {
        slot.doneBytes = done;
        slot.total = total;
        slot.reported = true;
      });
    } catch (...) {
      // The file goes on without its progress row.
    }
    Kelve::Outcome outcome = Process(operation_, engine, path);
    engine.SetProgress(nullptr);
    return outcome;
  }

  // True while a worker has a file in hand.
  bool AnyInHand() const {
    return std::any_of(workers_.begin(), workers_.end(),
                       [](const std::unique_ptr<Worker>& worker) { return worker->file != kNone; });
  }

  // Hands the file of `index` to a free worker; false when none is free.
  bool HandOut(std::size_t index) {
    auto free = std::find_if(workers_.begin(), workers_.end(),
                             [](const std::unique_ptr<Worker>& worker) { return worker->file == kNone; });
    if (free == workers_.end()) return false;
    (*free)->file = index;
    toWorkers_.notify_all();
    return true;
  }

  // Hands files to free workers, in order, while the next one may start. A
  // file to be run again alone waits until no other is in hand, and no file
  // starts meanwhile.
  void StartFiles() {
    for (std::size_t i = head_; i < next_; ++i) {
      Slot& slot = SlotOf(i);
      if (!slot.again) continue;
      if (stopped_) {
        // No file starts any more: it keeps the failure it had.
        slot.again = false;
        slot.done = true;
        continue;
      }
      if (AnyInHand()) return;
      slot.again = false;
      slot.alone = true;
      static_cast<void>(HandOut(i));  // every worker is free
      return;
    }
    while (!stopped_ && next_ < files_.size()) {
      if (slots_.size() == next_ - head_) slots_.emplace_back();
      if (Conflicts(next_) || !HandOut(next_)) break;
      ++next_;
    }
  }

  // True while a file in hand could take one of this file's names, or is the
  // same file under another name.
  bool Conflicts(std::size_t candidate) {
    Slot& slot = SlotOf(candidate);
    if (!slot.identified) {
      slot.identified = true;
      if (!platform::IdentityOf(files_[candidate], slot.identity)) slot.identity = {};
    }
    for (std::size_t i = head_; i < next_; ++i) {
      const Slot& other = SlotOf(i);
      if (other.done) continue;
      if (Kelve::AreSideNames(files_[i], files_[candidate])) return true;
      if (slot.identity.index != 0 && slot.identity.SameFile(other.identity)) return true;
    }
    return false;
  }

  const Operation operation_;
  // The slot of a file started and not yet shown, from `head_` on.
  Slot& SlotOf(std::size_t index) { return slots_[index - head_]; }

  const std::vector<std::string>& files_;
  // One slot for each file from the next to show to the next to start; a
  // deque, so that a slot stays where it is while others come and go.
  std::deque<Slot> slots_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::mutex mutex_;  // guards the slots' outcomes, the workers' files and the counts
  std::condition_variable toWorkers_;
  std::condition_variable toMain_;
  std::size_t next_;  // the next file to start
  std::size_t head_;  // the next file to show
  bool stopped_ = false;
};

}  // namespace

// Runs one file's procedure; a failure is rolled back. A procedure that
// throws has failed like any other: for want of memory, or with a file
// access error.
Kelve::Outcome Process(Operation operation, Kelve::FileEngine& engine, const std::string& path) noexcept {
  Kelve::Outcome outcome;
  try {
    outcome = operation == Operation::Kelve ? engine.KelveFile(path) : engine.UnkelveFile(path);
  } catch (const std::bad_alloc&) {
    outcome = {false, Kelve::Cause::NotEnoughMemory, false};
  } catch (...) {
    outcome = {false, Kelve::Cause::FileAccess, false};
  }
  if (!outcome.success) {
    try {
      engine.Rollback(path);
    } catch (...) {
      // The rollback's own steps leave the names as they are when they fail.
    }
  }
  return outcome;
}

unsigned WorkerCount(unsigned asked) {
  constexpr unsigned kMostWorkers = 8;
  platform::LimitAllocatorPools(kAllocatorPools);
  if (asked != 0) return asked;
  std::uint64_t count = std::min(platform::UsableHardwareThreads(), kMostWorkers);
  const platform::ProcessRoom room = platform::RoomLeft();
  if (room.fileHandles != platform::kUnlimited)
    count = std::min(count, room.fileHandles > kHandlesKept ? (room.fileHandles - kHandlesKept) / kHandlesPerFile : 0);
  if (room.addressSpace != platform::kUnlimited)
    count =
        std::min(count, room.addressSpace > kAddressKept ? (room.addressSpace - kAddressKept) / kAddressPerWorker : 0);
  return static_cast<unsigned>(std::max<std::uint64_t>(count, 1));
}

Scheduled RunOnWorkers(Operation operation, const std::vector<std::string>& paths, std::size_t first, unsigned workers,
                       const Kelve::FileEngine& engine, const ScheduledScreen& screen, std::size_t& succeeded) {
  WorkerRun run(operation, paths, first, workers, engine);
  if (run.Workers() == 0) return Scheduled::NoWorkers;
  return run.Run(screen, succeeded) ? Scheduled::Finished : Scheduled::Ended;
}

}  // namespace Tessaloc
