#include "cli/Scheduler.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>

#include "cli/Schedule.h"
#include "engine/Budget.h"
#include "engine/Group.h"
#include "engine/Transaction.h"
#include "platform/Console.h"
#include "platform/Files.h"
#include "platform/Threads.h"

namespace Tessaloc {

namespace {

// The most files that wait for one commit together, and the fewest that
// close a group once no commit is going on; and how long a group's first
// file waits at most for more to join it. Measured on 2000 files of 4 KiB
// and 20,000 of 1 KiB on 8 workers: with groups of 128 the commits (a flush
// of the file system and two of the folder each, 5 to 10 ms, and the
// renames) took the run's whole length; groups that fill to 512 make a
// third as many flushes and leave the commits a third of the run idle,
// while the status lines still come at least every 50 ms and a commit.
constexpr std::size_t kGroupFiles = 512;
constexpr std::size_t kLeastGroup = 512;
constexpr Micros kLinger = 50000;
// A file from this size on is committed in a group of its own: its own
// flush is worth its time, and the small files' lines need not wait for it.
constexpr std::uint64_t kLargeFile = 8u << 20;
// A worker's stack: the procedure, zlib and the pass's own frames.
constexpr std::size_t kWorkerStack = 1u << 20;
// The allocator's pools for all the threads of a run together: one, since
// the threads allocate little once their buffers are made, and each further
// pool of glibc's would reserve 64 MiB of address space.
constexpr unsigned kAllocatorPools = 1;
// Handles that the process holds beside the files': the console, the
// folders flushed, the lanes' files.
constexpr std::uint64_t kOtherHandles = 64;

Micros Now() {
  return static_cast<Micros>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// True when a failed file met a shortage that the files beside it may have
// caused: it is tried again (Schedule.h, rule 3).
bool IsShortage(const Kelve::Outcome& outcome, bool handleShortage) {
  if (outcome.success || outcome.fatal) return false;
  switch (outcome.cause) {
    case Kelve::Cause::NotEnoughMemory:
    case Kelve::Cause::NameInUse:
    case Kelve::Cause::CreateFile:  // also a full disk, whose blocks a group may be about to free
      return true;
    default:
      return handleShortage;
  }
}

// The files from `first` on, on the workers and the committer; see
// RunOnWorkers. Every decision is the Schedule's, taken under `mutex_`;
// the threads carry out its jobs outside the lock, and each change wakes
// the workers, and the committer where it has a job for it. The batch's
// thread shows the outcomes.
class WorkerRun {
 public:
  // Starts up to `count` workers, as many as the system gives.
  WorkerRun(Operation operation, const std::vector<std::string>& files, std::size_t first, unsigned count,
            const Kelve::FileEngine& engine)
      : operation_(operation),
        files_(files),
        first_(first),
        engine_(engine),
        commits_(platform::DirectoryPart(files[first])) {
    Kelve::Budget* budget = engine.RunBudget();
    if (budget == nullptr) {
      own_ = std::make_unique<Kelve::Budget>();
      budget = own_.get();
    }
    Schedule::Setup setup;
    setup.first = first;
    setup.end = files.size();
    setup.workers = count;
    setup.mostInGroup = budget->GroupFiles(count, kGroupFiles);
    setup.leastInGroup = std::min(kLeastGroup, setup.mostInGroup);
    setup.linger = kLinger;
    // Whether the commits have a thread of their own is known only once it
    // starts, and the schedule must know it before: the schedule is made
    // for a committer, and remade without one if it cannot start.
    setup.committer = true;
    identityOf_.assign(files.size() - first, kNoSlot);
    lanes_ = budget->Lanes();
    auto conflict = [this](std::size_t candidate, std::span<const std::size_t>) { return Conflicts(candidate); };
    auto onLanes = [this](std::size_t file) { return IsOnLanes(file); };
    schedule_ = std::make_unique<Schedule>(setup, *budget, conflict, onLanes);
    // Room for every file that may wait at once, so that no step of the run
    // allocates once it has begun.
    const std::size_t room = 2 * (setup.mostInGroup + count);
    store_.resize(room);
    free_.reserve(room);
    for (std::size_t i = room; i-- > 0;) free_.push_back(static_cast<std::uint32_t>(i));
    slotOf_.assign(files.size() - first, 0);
    letGo_.reserve(room);
    identities_.resize(room);
    freeIdentities_.reserve(room);
    for (std::size_t i = room; i-- > 0;) freeIdentities_.push_back(static_cast<std::uint32_t>(i));
    groupFiles_.reserve(setup.mostInGroup);
    group_.reserve(setup.mostInGroup);
    causes_.reserve(setup.mostInGroup);

    // The most handles that the files in hand and those waiting hold, and a
    // few for the rest of the process, before the first thread starts.
    platform::ReserveFileHandles(count * Kelve::Budget::kHandlesPerFile + room * Kelve::Budget::kHandlesPerReadyFile +
                                 kOtherHandles);

    const std::lock_guard<std::mutex> lock(mutex_);
    if (!committer_.Start([this] { Act(nullptr); }, kWorkerStack)) {
      setup.committer = false;
      schedule_ = std::make_unique<Schedule>(setup, *budget, conflict, onLanes);
    }
    try {
      workers_.reserve(count);
      for (unsigned i = 0; i < count; ++i) {
        std::unique_ptr<Kelve::FileEngine> own = engine.ForWorker();
        if (!own) break;
        own->CommitInGroup(&commits_);
        workers_.push_back(std::make_unique<Worker>(std::move(own)));
        Worker* worker = workers_.back().get();
        if (!worker->thread.Start([this, worker] { Act(worker); }, kWorkerStack)) {
          workers_.pop_back();
          break;
        }
      }
    } catch (...) {
      // A worker that cannot be made is no failure: the run goes on with
      // those it has.
    }
    started_ = true;
    wake_.notify_all();
  }
  ~WorkerRun() {
    {
      // Without workers, nothing starts; what the committer has, it ends.
      const std::lock_guard<std::mutex> lock(mutex_);
      schedule_->Stop(Kelve::Cause::Interrupted);
      started_ = true;
    }
    wake_.notify_all();
    commitWake_.notify_all();
    for (auto& worker : workers_) worker->thread.Join();
    committer_.Join();
  }
  WorkerRun(const WorkerRun&) = delete;
  WorkerRun& operator=(const WorkerRun&) = delete;

  // How many workers were started.
  std::size_t Workers() const { return workers_.size(); }

  bool Run(const ScheduledScreen& screen, std::size_t& succeeded) {
    bool goOn = true;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (!goOn || platform::Interrupted()) Stop();
      std::size_t file = 0;
      Kelve::Outcome outcome;
      bool shown = false;
      while (schedule_->NextToShow(file, outcome)) {
        shown = true;
        lock.unlock();
        goOn = screen.show(file, outcome) && goOn;
        if (outcome.success) ++succeeded;
        lock.lock();
        if (!goOn) Stop();
      }
      // A file shown makes room among the files started and not shown, for
      // which a worker may be waiting.
      if (shown) Changed();
      if (schedule_->AllShown()) break;
      // Woken when an outcome comes in; in between, the interrupt and the
      // progress are looked at ten times a second.
      toMain_.wait_for(lock, std::chrono::milliseconds(100));
      const std::size_t head = schedule_->Head();
      for (const auto& worker : workers_) {
        if (worker->file != head || !worker->reported) continue;
        const std::uint64_t done = worker->doneBytes;
        const std::uint64_t total = worker->total;
        lock.unlock();
        screen.progress(head, done, total);
        lock.lock();
        break;
      }
    }
    return goOn && !platform::Interrupted();
  }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  struct Worker {
    explicit Worker(std::unique_ptr<Kelve::FileEngine> given) : engine(std::move(given)) {}
    std::unique_ptr<Kelve::FileEngine> engine;
    std::size_t file = kNone;
    std::atomic<bool> reported{false};
    std::atomic<std::uint64_t> doneBytes{0};
    std::atomic<std::uint64_t> total{0};
    platform::Thread thread;
  };
  static constexpr std::uint32_t kNoSlot = UINT32_MAX;
  // Held, but without its look kept.
  static constexpr std::uint32_t kUnknown = UINT32_MAX - 1;
  struct Identity {
    std::size_t file = kNone;
    platform::FileIdentity identity;
    std::string folded;  // the path, folded for AreFoldedSideNames
    bool lanes = false;  // its kelve runs on the run's lanes
  };

  // No file starts any more; with the lock held.
  void Stop() {
    if (schedule_->Stopped()) return;
    schedule_->Stop(Kelve::Cause::Interrupted);
    Changed();
  }

  // After a change of the schedule, with the lock held: every worker waits
  // for any change, the committer only for one that gives it a job.
  void Changed() {
    wake_.notify_all();
    if (schedule_->WakesCommitter(Now())) commitWake_.notify_one();
  }

  // A worker's thread (`worker` given) or the committer's: the schedule's
  // jobs, until it says that nothing is left.
  //
  // The waits: for the schedule to be final, which the constructor's end
  // says; and, between jobs, for any change of the schedule (a job's end,
  // a stop, outcomes shown), each of which wakes every worker and, where it
  // gives the committer a job, the committer, or for the open group's
  // deadline. The schedule gives a wait without a deadline
  // only while another thread holds a job, whose end wakes this one, or
  // while outcomes wait to be shown, which the batch's thread does by its
  // own clock and then wakes this one, or the run is stopped from the
  // batch's thread, which wakes it too; the simulation (ScheduleSimTest),
  // whose batch's thread shows at moments of its own, checks that no other
  // state waits.
  void Act(Worker* worker) {
    const Schedule::Actor actor = worker != nullptr ? Schedule::Actor::Worker : Schedule::Actor::Committer;
    std::unique_lock<std::mutex> lock(mutex_);
    // The schedule may be remade until the workers are started.
    wake_.wait(lock, [&] { return started_; });
    for (;;) {
      // An interrupt stops the run before any further file starts, not only
      // once the batch's thread has seen it: a file started after it would
      // only be undone.
      if (platform::Interrupted()) Stop();
      const Schedule::Job job = schedule_->Next(actor, Now());
      switch (job.kind) {
        case Schedule::Job::Kind::Exit:
          Changed();
          return;
        case Schedule::Job::Kind::Wait:
          if (job.until == kNever) {
            if (worker != nullptr)
              wake_.wait(lock);
            else
              commitWake_.wait(lock);
          } else {
            const std::chrono::microseconds left(job.until - std::min(job.until, Now()));
            if (worker != nullptr)
              wake_.wait_for(lock, left);
            else
              commitWake_.wait_for(lock, left);
          }
          continue;
        case Schedule::Job::Kind::Run:
          RunFile(*worker, job.file, lock);
          break;
        case Schedule::Job::Kind::Commit:
          Commit(job.group, lock);
          break;
        case Schedule::Job::Kind::LetGo:
          LetGo(job.count, lock);
          break;
      }
      Changed();
      // The batch's thread has something to do only once an outcome can be
      // shown or the run is over; it looks at the progress by its clock.
      if (schedule_->HasToShow()) toMain_.notify_one();
    }
  }

  // Runs the file now in the worker's hand, and tells the schedule what it
  // came to.
  void RunFile(Worker& worker, std::size_t index, std::unique_lock<std::mutex>& lock) {
    KeepIdentity(index);
    worker.reported = false;
    worker.file = index;
    const bool onLanes = IsOnLanes(index);
    const std::size_t lanesInHand = schedule_->OnLanesInHand();
    const std::size_t next = schedule_->NextToStart();
    lock.unlock();
    if (onLanes) worker.engine->ShareLanes(LaneShare(lanesInHand, next));
    platform::ClearHandleShortage();
    Kelve::Outcome outcome = ProcessReporting(worker, files_[index]);
    const bool handleShortage = platform::HadHandleShortage();
    Kelve::ReadyFile ready;
    if (outcome.ready && !worker.engine->TakeReady(ready)) outcome = {false, Kelve::Cause::FileAccess, false};
    const bool large = outcome.ready && ready.size() >= kLargeFile;
    lock.lock();
    worker.file = kNone;
    Schedule::Ran ran = Schedule::Ran::Done;
    if (outcome.ready) {
      if (free_.empty()) {
        // Never so by the schedule's own rules: the file fails as if its
        // room could not be had, and is tried again.
        lock.unlock();
        ready = Kelve::ReadyFile();
        lock.lock();
        outcome = {false, Kelve::Cause::NotEnoughMemory, false};
        ran = Schedule::Ran::Short;
      } else {
        const std::uint32_t slot = free_.back();
        free_.pop_back();
        store_[slot] = std::move(ready);
        slotOf_[index - first_] = slot;
        ran = Schedule::Ran::Ready;
      }
    } else if (IsShortage(outcome, handleShortage)) {
      ran = Schedule::Ran::Short;
    }
    if (ran != Schedule::Ran::Ready) DropIdentity(index);
    schedule_->Finished(index, ran, outcome, large, Now());
  }

  // Commits a group and tells the schedule each file's cause.
  void Commit(std::uint32_t group, std::unique_lock<std::mutex>& lock) {
    schedule_->FilesOf(group, groupFiles_);
    group_.clear();
    for (std::size_t file : groupFiles_) {
      const std::uint32_t slot = slotOf_[file - first_];
      group_.push_back(std::move(store_[slot]));
      free_.push_back(slot);
    }
    causes_.assign(groupFiles_.size(), Kelve::Cause::None);
    lock.unlock();
    platform::ClearHandleShortage();
    commits_.Commit(group_, causes_);
    const bool shortage = platform::HadHandleShortage();
    lock.lock();
    // The files done stay open until let go: the last close of a replaced
    // file's old form frees its blocks, which may wait for the disk.
    std::size_t open = 0;
    for (Kelve::ReadyFile& file : group_) {
      if (!file.transaction) continue;
      const std::uint32_t slot = free_.back();
      free_.pop_back();
      store_[slot] = std::move(file);
      letGo_.push_back(slot);
      ++open;
    }
    group_.clear();
    for (std::size_t file : groupFiles_) DropIdentity(file);
    schedule_->Committed(groupFiles_, causes_, open, shortage);
  }

  // Lets go of some of the files done: their descriptors close, and the old
  // forms' blocks are freed, which on a disk that is told of each freed
  // block waits for it. Idle workers share it, so that those waits overlap.
  void LetGo(std::size_t count, std::unique_lock<std::mutex>& lock) {
    std::array<Kelve::ReadyFile, 8> files;
    std::array<std::uint32_t, 8> slots{};
    count = std::min({count, files.size(), letGo_.size()});
    for (std::size_t k = 0; k < count; ++k) {
      slots[k] = letGo_.back();
      letGo_.pop_back();
      files[k] = std::move(store_[slots[k]]);
    }
    lock.unlock();
    for (std::size_t k = 0; k < count; ++k) files[k] = Kelve::ReadyFile();
    lock.lock();
    for (std::size_t k = 0; k < count; ++k) free_.push_back(slots[k]);
    schedule_->LetGone(count);
  }

  // Runs a file's procedure, with its progress told to its worker.
  Kelve::Outcome ProcessReporting(Worker& worker, const std::string& path) noexcept {
    Kelve::FileEngine& engine = *worker.engine;
    try {
      engine.SetProgress([&worker](std::uint64_t done, std::uint64_t total) {
        worker.doneBytes = done;
        worker.total = total;
        worker.reported = true;
      });
    } catch (...) {
      // The file goes on without its progress row.
    }
    Kelve::Outcome outcome = Process(operation_, engine, path);
    engine.SetProgress(nullptr);
    return outcome;
  }

  // True when the candidate could take one of the names of a file held, or
  // a file held could take one of its names, or it is a file held under
  // another name. The files held have their names and identities kept; the
  // candidate's are looked at once while it waits. Where they cannot be
  // had, for it or for a file held, it waits until nothing is held.
  bool Conflicts(std::size_t candidate) noexcept {
    try {
      if (unknownHeld_ > 0) return true;
      if (candidate_.file != candidate) {
        candidate_.file = kNone;
        Look(candidate, candidate_);
        candidate_.file = candidate;
      }
      if (heldNames_.Clashes(candidate_.folded)) return true;
      const platform::FileIdentity& identity = candidate_.identity;
      return identity.index != 0 && heldFiles_.contains({identity.device, identity.index});
    } catch (...) {
      return true;
    }
  }
  void Look(std::size_t file, Identity& into) {
    if (!platform::IdentityOf(files_[file], into.identity)) into.identity = {};
    into.folded = Kelve::FoldedName(files_[file]);
    into.lanes = operation_ == Operation::Kelve && engine_.KelvesOnLanes(into.identity.size);
  }
  // True when the file's kelve runs on the run's lanes.
  bool IsOnLanes(std::size_t file) noexcept {
    const std::uint32_t slot = identityOf_[file - first_];
    if (slot != kNoSlot && slot != kUnknown) return identities_[slot].lanes;
    try {
      if (candidate_.file != file) {
        candidate_.file = kNone;
        Look(file, candidate_);
        candidate_.file = file;
      }
      return candidate_.lanes;
    } catch (...) {
      return false;
    }
  }

  // The lanes that a file on them asks for: its share of all of them, beside
  // the files on them in hand and those that are about to start (looked for
  // among the next files, as many as the workers). A file that takes them
  // all would leave the files on them after it to zlib alone, on one CPU
  // each, and the run would wait for the slowest.
  std::size_t LaneShare(std::size_t inHand, std::size_t next) const noexcept {
    const std::size_t most = std::max<std::size_t>(workers_.size(), 1);
    std::size_t sharing = std::max<std::size_t>(inHand, 1);
    const std::size_t last = std::min(files_.size(), next + most);
    for (std::size_t file = next; file < last && sharing < most; ++file) {
      platform::FileIdentity identity;
      if (platform::IdentityOf(files_[file], identity) && engine_.KelvesOnLanes(identity.size)) ++sharing;
    }
    return std::max<std::size_t>(2, (lanes_ + sharing - 1) / sharing);
  }

  // A file now in hand keeps what the candidate's look found; a file whose
  // look cannot be kept keeps every other file from starting beside it.
  void KeepIdentity(std::size_t file) noexcept {
    if (freeIdentities_.empty()) return HeldUnknown(file);
    const std::uint32_t slot = freeIdentities_.back();
    Identity& kept = identities_[slot];
    try {
      if (candidate_.file == file) {
        std::swap(kept, candidate_);
        candidate_.file = kNone;
      } else {
        Look(file, kept);
      }
      heldNames_.Add(kept.folded);
    } catch (...) {
      return HeldUnknown(file);
    }
    try {
      if (kept.identity.index != 0) ++heldFiles_[{kept.identity.device, kept.identity.index}];
    } catch (...) {
      heldNames_.Remove(kept.folded);
      return HeldUnknown(file);
    }
    freeIdentities_.pop_back();
    identityOf_[file - first_] = slot;
  }
  void HeldUnknown(std::size_t file) noexcept {
    ++unknownHeld_;
    identityOf_[file - first_] = kUnknown;
  }
  void DropIdentity(std::size_t file) noexcept {
    std::uint32_t& slot = identityOf_[file - first_];
    if (slot == kNoSlot) return;
    if (slot == kUnknown) {
      --unknownHeld_;
      slot = kNoSlot;
      return;
    }
    const Identity& kept = identities_[slot];
    if (kept.identity.index != 0) {
      const auto at = heldFiles_.find({kept.identity.device, kept.identity.index});
      if (at != heldFiles_.end() && --at->second == 0) heldFiles_.erase(at);
    }
    try {
      heldNames_.Remove(kept.folded);
    } catch (...) {
      // The name stays in the index: files that it clashes with wait until
      // nothing is held, when a file starts whatever the index says.
    }
    freeIdentities_.push_back(slot);
    slot = kNoSlot;
  }

  const Operation operation_;
  const std::vector<std::string>& files_;
  const std::size_t first_;  // the first file of the run's workers
  const Kelve::FileEngine& engine_;
  std::unique_ptr<Kelve::Budget> own_;  // where the engine has none
  Kelve::GroupCommit commits_;
  std::unique_ptr<Schedule> schedule_;
  // The files ready or done and still open, each in a slot of its own.
  std::vector<Kelve::ReadyFile> store_;
  std::vector<std::uint32_t> free_;    // the slots free
  std::vector<std::uint32_t> slotOf_;  // each file's slot, from the first
  std::vector<std::uint32_t> letGo_;   // the slots of files done, to let go
  // The group being committed: its files and their causes.
  std::vector<std::size_t> groupFiles_;
  std::vector<Kelve::ReadyFile> group_;
  std::vector<Kelve::Cause> causes_;
  // The names and identities of the files held, each in a slot of its own,
  // and the candidate's.
  std::vector<Identity> identities_;
  std::vector<std::uint32_t> freeIdentities_;
  std::vector<std::uint32_t> identityOf_;
  Identity candidate_;
  // The names and the files of those held, and how many are held without.
  Kelve::SideNameIndex heldNames_;
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::size_t> heldFiles_;
  std::size_t unknownHeld_ = 0;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::size_t lanes_ = 1;  // the run's lanes
  // Guards the schedule, the slots, the workers' files and started_.
  std::mutex mutex_;
  std::condition_variable wake_;        // the workers, and the committer until started_
  std::condition_variable commitWake_;  // the committer in its waits
  std::condition_variable toMain_;      // the batch's thread
  platform::Thread committer_;
  bool started_ = false;  // the schedule is final
};

}  // namespace

// Runs one file's procedure; a failure is rolled back. A procedure that
// throws has failed like any other: for want of memory, or with a file
// access error.
Kelve::Outcome Process(Operation operation, Kelve::FileEngine& engine, const std::string& path) noexcept {
  Kelve::Outcome outcome;
  try {
    switch (operation) {
      case Operation::Kelve:
        outcome = engine.KelveFile(path);
        break;
      case Operation::Unkelve:
        outcome = engine.UnkelveFile(path);
        break;
      case Operation::Test:
        outcome = engine.TestFile(path);
        break;
    }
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
  platform::LimitAllocatorPools(kAllocatorPools);
  return Kelve::Budget().Workers(asked);
}

Scheduled RunOnWorkers(Operation operation, const std::vector<std::string>& paths, std::size_t first, unsigned workers,
                       const Kelve::FileEngine& engine, const ScheduledScreen& screen, std::size_t& succeeded) {
  // A run that cannot have its room, or no worker, leaves the files to the
  // batch's own thread, one after another.
  std::unique_ptr<WorkerRun> run;
  try {
    run = std::make_unique<WorkerRun>(operation, paths, first, workers, engine);
  } catch (const std::bad_alloc&) {
    return Scheduled::NoWorkers;
  }
  if (run->Workers() == 0) return Scheduled::NoWorkers;
  return run->Run(screen, succeeded) ? Scheduled::Finished : Scheduled::Ended;
}

}  // namespace Tessaloc
