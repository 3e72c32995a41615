#include "cli/Scheduler.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <new>

#include "engine/Group.h"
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
// The most files that wait for one commit together: enough that its three
// flushes cost little per file, few enough that a status line is not kept
// waiting long. Measured on 2000 files of 4 KiB, on one CPU and on eight:
// 64 and 128 took 1.1 to 1.6 s, 512 and 1024 0.6 to 1.0 s.
constexpr std::size_t kGroupFiles = 512;
// What a file waiting for its group's commit holds: its own descriptor, the
// temporary file's and a copied backup's.
constexpr std::uint64_t kHandlesPerReadyFile = 3;
// A file from this size on is committed in a group of its own: its own
// flush is worth its time, and the small files' lines need not wait for it.
constexpr std::uint64_t kLargeFile = 8u << 20;
// How many files done a worker lets go of at a time.
constexpr std::size_t kLetGoAtOnce = 8;
// A worker's stack: the procedure, zlib and the pass's own frames.
constexpr std::size_t kWorkerStack = 1u << 20;
// The allocator's pools for all the threads of a run together: one, since
// the threads allocate little once their buffers are made, and each further
// pool of glibc's would reserve 64 MiB of address space.
constexpr unsigned kAllocatorPools = 1;

// The files from `first` on, on the workers; see RunOnWorkers. Each worker
// takes its next job itself: the next file that may start, else some of the
// files done to let go; it sleeps only while there is none. The groups are
// committed on a thread of their own (by the workers, where it cannot be
// started). The batch's thread shows the outcomes, and is woken when the
// next one to show is in.
class WorkerRun {
 public:
  // Starts up to `count` workers, as many as the system gives.
  WorkerRun(Operation operation, const std::vector<std::string>& files, std::size_t first, unsigned count,
            const Kelve::FileEngine& engine)
      : operation_(operation),
        files_(files),
        commits_(platform::DirectoryPart(files[first])),
        next_(first),
        head_(first) {
    const platform::ProcessRoom room = platform::RoomLeft();
    if (room.fileHandles != platform::kUnlimited)
      handles_ = room.fileHandles > kHandlesKept ? room.fileHandles - kHandlesKept : 0;
    groupSize_ = GroupSize(count);
    // Room for every file that may wait at once, so that a commit never
    // allocates to hand its files on.
    done_.reserve(2 * groupSize_ + count);
    const std::lock_guard<std::mutex> lock(mutex_);
    try {
      workers_.reserve(count);
      for (unsigned i = 0; i < count; ++i) {
        std::unique_ptr<Kelve::FileEngine> own = engine.ForWorker();
        if (!own) break;
        own->CommitInGroup(&commits_);
        workers_.push_back(std::make_unique<Worker>(std::move(own)));
        Worker* worker = workers_.back().get();
        if (!worker->thread.Start([this, worker] { Work(*worker); }, kWorkerStack)) {
          workers_.pop_back();
          break;
        }
      }
      // The commits have a thread of their own, so that the workers go on
      // while a commit waits for the disk; without it the workers commit.
      if (!workers_.empty()) hasCommitter_ = committer_.Start([this] { CommitAll(); }, kWorkerStack);
    } catch (...) {
      // A worker that cannot be made is no failure: the run goes on with
      // those it has.
    }
  }
  ~WorkerRun() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    toWorkers_.notify_all();
    toCommitter_.notify_all();
    for (auto& worker : workers_) worker->thread.Join();
    if (hasCommitter_) committer_.Join();
  }
  WorkerRun(const WorkerRun&) = delete;
  WorkerRun& operator=(const WorkerRun&) = delete;

  // How many workers were started.
  std::size_t Workers() const { return workers_.size(); }

  bool Run(const ScheduledScreen& screen, std::size_t& succeeded) {
    bool goOn = true;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if ((!goOn || platform::Interrupted()) && !stopped_) {
        // No file starts any more; the workers finish what they have.
        stopped_ = true;
        toWorkers_.notify_all();
      }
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
        if (!goOn && !stopped_) break;
      }
      if (!goOn && !stopped_) continue;
      if (head_ == next_ && (stopped_ || next_ == files_.size())) break;
      toMain_.wait_for(lock, std::chrono::milliseconds(100), [&] { return head_ < next_ && SlotOf(head_).done; });
      if (head_ < next_ && !SlotOf(head_).done && SlotOf(head_).reported) {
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
    std::string folded;  // the path, folded for AreFoldedSideNames
  };
  // Files ready for their commit, in file order.
  struct Group {
    std::vector<std::size_t> files;
    std::vector<Kelve::ReadyFile> ready;
  };
  struct Worker {
    explicit Worker(std::unique_ptr<Kelve::FileEngine> given) : engine(std::move(given)) {}
    std::unique_ptr<Kelve::FileEngine> engine;
    std::size_t file = kNone;
    platform::Thread thread;
  };

  // A worker's thread: commits the groups that wait and runs the files that
  // may start, until the run is over.
  void Work(Worker& worker) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (!hasCommitter_ && MayCommit()) {
        CommitGroup(lock);
        continue;
      }
      const std::size_t file = TakeFile();
      if (file != kNone) {
        worker.file = file;
        RunFile(worker, lock);
        continue;
      }
      // Files first; letting go of those done is the commit thread's work
      // in between, and everybody's when no file may start.
      if (!done_.empty()) {
        LetGo(lock);
        continue;
      }
      // No file in hand, and none that may start, could still join the open
      // group.
      if (!AnyInHand() && !open_.files.empty()) {
        CloseGroup();
        continue;
      }
      if (stopping_) return;
      ++idle_;
      toWorkers_.wait(lock);
      --idle_;
    }
  }

  // Lets go of some of the files done: their descriptors close, and the old
  // forms' blocks are freed, which on a disk that is told of each freed
  // block waits for it. The workers share it, so that those waits overlap.
  void LetGo(std::unique_lock<std::mutex>& lock) {
    const std::size_t count = std::min(done_.size(), kLetGoAtOnce);
    std::vector<Kelve::ReadyFile> files(std::make_move_iterator(done_.end() - static_cast<std::ptrdiff_t>(count)),
                                        std::make_move_iterator(done_.end()));
    done_.resize(done_.size() - count);
    lock.unlock();
    files.clear();
    lock.lock();
    waiting_ -= count;
    WakeIdle();
  }

  // The commit thread: commits each group that waits, and lets go of the
  // files done in between, until the run is over.
  void CommitAll() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (MayCommit()) {
        CommitGroup(lock);
        continue;
      }
      if (!done_.empty()) {
        LetGo(lock);
        continue;
      }
      if (stopping_) return;
      toCommitter_.wait(lock);
    }
  }

  // Runs the file in the worker's hand, and gives it its outcome or its
  // place in the open group.
  void RunFile(Worker& worker, std::unique_lock<std::mutex>& lock) {
    const std::size_t index = worker.file;
    Slot& slot = SlotOf(index);
    const std::string& path = files_[index];
    const bool alone = slot.alone;
    // Another worker may find a job meanwhile.
    WakeIdle();
    lock.unlock();
    platform::ClearHandleShortage();
    Kelve::Outcome outcome = ProcessReporting(*worker.engine, slot, path);
    const bool again = !outcome.success && !alone && platform::HadHandleShortage();
    Kelve::ReadyFile ready;
    if (outcome.ready && !worker.engine->TakeReady(ready)) outcome = {false, Kelve::Cause::FileAccess, false};
    lock.lock();
    worker.file = kNone;
    if (outcome.ready) {
      Join(index, std::move(ready));
    } else {
      slot.outcome = outcome;
      slot.again = again;
      slot.done = !again;
      if (again) ++again_;
      if (index == head_ && slot.done) toMain_.notify_one();
    }
    WakeIdle();
  }

  // Wakes one sleeping worker, which looks for a job; it wakes the next one
  // if it finds one.
  void WakeIdle() {
    if (idle_ > 0) toWorkers_.notify_one();
  }

  // The file that may start next, now in this worker's hand: first a file
  // to be run again alone, once no other is in hand or waiting for its
  // commit (and no file starts meanwhile); else the next file in order, if
  // it may start beside those in hand. kNone when there is none.
  std::size_t TakeFile() {
    if (again_ > 0) {
      for (std::size_t i = head_; i < next_; ++i) {
        Slot& slot = SlotOf(i);
        if (!slot.again) continue;
        if (stopped_) {
          // No file starts any more: it keeps the failure it had.
          slot.again = false;
          slot.done = true;
          --again_;
          if (i == head_) toMain_.notify_one();
          continue;
        }
        if (AnyInHand() || waiting_ > 0) return kNone;
        slot.again = false;
        slot.alone = true;
        --again_;
        return i;
      }
      if (again_ > 0) return kNone;
    }
    if (stopped_ || next_ == files_.size()) return kNone;
    if (slots_.size() == next_ - head_) slots_.emplace_back();
    if (!RoomForOneMore() || Conflicts(next_)) return kNone;
    return next_++;
  }

  // How many files may wait for one commit: kGroupFiles, unless the limit
  // on open files leaves room for fewer beside the workers' own.
  std::size_t GroupSize(std::size_t workers) const {
    if (handles_ == platform::kUnlimited) return kGroupFiles;
    const std::uint64_t used = workers * kHandlesPerFile;
    const std::uint64_t fit = handles_ > used ? (handles_ - used) / kHandlesPerReadyFile : 0;
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(fit, 1, kGroupFiles));
  }

  // How many files are in the workers' hands.
  std::uint64_t InHand() const {
    return static_cast<std::uint64_t>(
        std::count_if(workers_.begin(), workers_.end(), [](const auto& worker) { return worker->file != kNone; }));
  }
  bool AnyInHand() const { return InHand() != 0; }

  // True when one more file may start: while the files that wait for their
  // commit fill no more than the group being committed and the open one,
  // and within the limit on open files, beside the files in hand and those
  // waiting; a file alone always may.
  bool RoomForOneMore() const {
    if (waiting_ >= 2 * groupSize_) return false;
    const std::uint64_t inHand = InHand();
    if (handles_ == platform::kUnlimited || (inHand == 0 && waiting_ == 0)) return true;
    return (inHand + 1) * kHandlesPerFile + waiting_ * kHandlesPerReadyFile <= handles_;
  }

  // A file ready for its commit joins the open group, in file order; the
  // group closes once it is full. A large file makes a group of its own.
  void Join(std::size_t index, Kelve::ReadyFile ready) {
    const bool large = ready.size() >= kLargeFile;
    if (large) CloseGroup();
    // In file order, whatever order the files got ready in.
    const auto at = std::upper_bound(open_.files.begin(), open_.files.end(), index) - open_.files.begin();
    open_.files.insert(open_.files.begin() + at, index);
    open_.ready.insert(open_.ready.begin() + at, std::move(ready));
    ++waiting_;
    if (large || open_.files.size() >= groupSize_) CloseGroup();
  }

  // The open group, if it holds any file, waits for a worker to commit it.
  void CloseGroup() {
    if (open_.files.empty()) return;
    closed_.push_back(std::move(open_));
    open_ = Group();
    if (hasCommitter_) toCommitter_.notify_one();
  }

  // True when a group waits and none is being committed: one at a time, in
  // the order they closed.
  bool MayCommit() const { return !committing_ && !closed_.empty(); }

  // Commits the first group that waits, and gives its files their outcomes.
  void CommitGroup(std::unique_lock<std::mutex>& lock) {
    Group group = std::move(closed_.front());
    closed_.pop_front();
    committing_ = true;
    WakeIdle();
    lock.unlock();
    std::vector<Kelve::Cause> causes(group.files.size(), Kelve::Cause::FileAccess);
    commits_.Commit(group.ready, causes);
    lock.lock();
    for (std::size_t k = 0; k < group.files.size(); ++k) {
      Slot& slot = SlotOf(group.files[k]);
      slot.outcome = causes[k] == Kelve::Cause::None ? Kelve::Outcome{true, Kelve::Cause::None, false}
                                                     : Kelve::Outcome{false, causes[k], false};
      slot.done = true;
    }
    // The files done are let go by the workers; until then they count as
    // waiting, since they still hold their descriptors.
    std::size_t gone = 0;
    for (Kelve::ReadyFile& file : group.ready) {
      if (file.transaction)
        done_.push_back(std::move(file));
      else
        ++gone;
    }
    waiting_ -= gone;
    committing_ = false;
    if (group.files.front() == head_) toMain_.notify_one();
    WakeIdle();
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

  // True while a file in hand or waiting for its commit could take one of
  // this file's names, or is the same file under another name.
  bool Conflicts(std::size_t candidate) {
    Slot& slot = SlotOf(candidate);
    if (!slot.identified) {
      slot.identified = true;
      if (!platform::IdentityOf(files_[candidate], slot.identity)) slot.identity = {};
      slot.folded = Kelve::FoldedName(files_[candidate]);
    }
    for (std::size_t i = head_; i < next_; ++i) {
      const Slot& other = SlotOf(i);
      if (other.done) continue;
      if (Kelve::AreFoldedSideNames(other.folded, slot.folded)) return true;
      if (slot.identity.index != 0 && slot.identity.SameFile(other.identity)) return true;
    }
    return false;
  }

  // The slot of a file started and not yet shown, from `head_` on.
  Slot& SlotOf(std::size_t index) { return slots_[index - head_]; }

  const Operation operation_;
  const std::vector<std::string>& files_;
  // One slot for each file from the next to show to the next to start; a
  // deque, so that a slot stays where it is while others come and go.
  std::deque<Slot> slots_;
  Kelve::GroupCommit commits_;
  Group open_;                // joined by each file ready for its commit
  std::deque<Group> closed_;  // waiting for a worker to commit them
  bool committing_ = false;
  std::size_t groupSize_ = 1;
  std::uint64_t waiting_ = 0;           // files that wait for their commit or to be let go
  std::vector<Kelve::ReadyFile> done_;  // files committed, still open
  // The descriptors that the files in hand and those waiting for their
  // commit may hold together.
  std::uint64_t handles_ = platform::kUnlimited;
  std::vector<std::unique_ptr<Worker>> workers_;
  // Guards the slots' outcomes, the workers' files, the groups and the
  // counts.
  std::mutex mutex_;
  std::condition_variable toWorkers_;
  std::condition_variable toMain_;
  std::condition_variable toCommitter_;
  platform::Thread committer_;
  bool hasCommitter_ = false;  // the commits run on committer_
  std::size_t next_;           // the next file to start
  std::size_t head_;           // the next file to show
  std::size_t again_ = 0;      // files to be run again alone
  unsigned idle_ = 0;          // workers asleep for want of a job
  bool stopped_ = false;       // no file starts any more
  bool stopping_ = false;      // the run is over: the workers go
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
