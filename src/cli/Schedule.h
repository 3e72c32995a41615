// The scheduler's decisions, without threads, files or a clock of its own:
// which file starts, when a group commits, what a shortage does, when the
// run is over. The workers of Scheduler.cpp carry them out under one lock;
// a test drives the same object through a seeded order of events.
//
// Rules of progress. What each file in hand may hold, and why every wait
// ends:
//
// 1. A file in hand holds its worker, its descriptors (at most
//    Budget::kHandlesPerFile), its buffers, the lanes that it took and,
//    from its temporary file's create to its replace, perhaps its
//    directory's shared temporary name. It waits for nothing that another
//    file holds: lanes and the shared name are taken only where free, and a
//    file that cannot have them goes on without lanes, or fails for a
//    shortage.
// 2. A file ready for its replace gives its worker back and waits for its
//    group's commit, holding its descriptors (kHandlesPerReadyFile), its
//    blocks on the disk and perhaps the shared name. Its group closes by
//    the rules of Groups.h, at the latest once no file in hand could still
//    join it; so every group closes, and each commit ends with the disk's
//    flushes.
// 3. A file that meets a shortage (memory, descriptors, the shared name, a
//    create that failed while other files hold what they hold) is rolled
//    back, holds nothing, and waits to be tried again: beside others once
//    something has been let go since (a file done, a group committed, files
//    let go), else alone, once the run holds nothing at all, with no other
//    file started beside it. While such a file waits, no new file starts
//    and the open group closes at once, so the run drains and the wait
//    ends. A file that meets a shortage alone has failed for good, with the
//    true cause: a run on one worker would fail it too.
// 4. A file starts only while its descriptors fit beside those held
//    (one file alone always does), while the files waiting for their
//    commit fill no more than two groups, while the files started and not
//    yet shown are fewer than two of the largest groups and a file per
//    worker (so that a group can fill while the one before it commits), and
//    while no file in hand or waiting could take one of its names or is the
//    same file.
// 5. Once the run stops (an interrupt, a fatal outcome, a closed screen) no
//    file starts, the files waiting to be tried again keep the stop's
//    cause, the open group closes at once and every file already complete
//    is committed; the files in hand end at their next piece.
// 6. A worker asks again after every change; the committer at its
//    deadline, or once a change gives it a job (WakesCommitter), which is
//    then its own: a commit started for it or files to let go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "cli/Groups.h"
#include "engine/Budget.h"
#include "engine/FileEngine.h"

namespace Tessaloc {

class Schedule {
 public:
  struct Setup {
    std::size_t first = 0;  // the files first..end-1 of the batch
    std::size_t end = 0;
    std::size_t workers = 1;
    bool committer = false;  // a thread of its own commits; else the workers
    std::size_t mostInGroup = 512;
    std::size_t leastInGroup = 128;
    Micros linger = 50000;
  };
  // True when the candidate may not be in hand beside the files held (in
  // hand or waiting for their commit): it could take one of their names, or
  // one could take its names, or it is one of them under another name.
  using Conflict = std::function<bool(std::size_t candidate, std::span<const std::size_t> held)>;
  // True when the file's kelve runs on the run's lanes: the schedule counts
  // such files in hand, for them to share the lanes.
  using OnLanes = std::function<bool(std::size_t file)>;

  // Throws std::bad_alloc when it cannot have its room, before any file
  // starts; from then on it allocates nothing.
  Schedule(const Setup& setup, const Kelve::Budget& budget, Conflict conflict, OnLanes onLanes = nullptr);

  enum class Actor { Worker, Committer };
  struct Job {
    enum class Kind { Wait, Run, Commit, LetGo, Exit };
    Kind kind = Kind::Wait;
    std::size_t file = 0;     // Run: the file now in hand
    std::uint32_t group = 0;  // Commit: the group now being committed
    std::size_t count = 0;    // LetGo: how many of the files done
    Micros until = kNever;    // Wait: when to ask again, unless woken first
  };
  // The next job of a worker or of the committer. Exit once nothing is left
  // for anybody.
  Job Next(Actor actor, Micros now);
  // After a change that another thread made: true when the committer, in
  // the wait that Next last gave it, now has something else to do, which
  // Next gives it once it is woken. A committer is woken only so: a file
  // ready in an open group, say, changes nothing of its wait, and waking it
  // for each would cost two switches of thread per file on one CPU.
  bool WakesCommitter(Micros now);

  // What a file's run came to: ready for its group's commit, done (its
  // outcome final), or failed for a shortage and rolled back.
  enum class Ran { Ready, Done, Short };
  void Finished(std::size_t file, Ran ran, const Kelve::Outcome& outcome, bool large, Micros now);

  // The files of a group being committed, in file order.
  void FilesOf(std::uint32_t group, std::vector<std::size_t>& files) const;
  // Its commit is over: each file's cause, in FilesOf's order; `open` of
  // those done still hold their descriptors until let go. After a
  // `shortage` of descriptors, the files that failed are tried again.
  void Committed(std::span<const std::size_t> files, std::span<const Kelve::Cause> causes, std::size_t open,
                 bool shortage);
  // `count` files done, from a LetGo job, are let go.
  void LetGone(std::size_t count);

  // No file starts any more; a file waiting to be tried again ends with
  // `cause`.
  void Stop(Kelve::Cause cause);
  bool Stopped() const { return stopped_; }

  // The next outcome to show, in file order: false while it is not in.
  bool NextToShow(std::size_t& file, Kelve::Outcome& outcome);
  // True when NextToShow has an outcome, or every file is shown.
  bool HasToShow() const { return AllShown() || (head_ != next_ && State(head_).is == Is::Done); }
  // Every file started is shown, and no more will start.
  bool AllShown() const { return head_ == next_ && (stopped_ || next_ == end_) && retries_ == 0; }
  std::size_t Head() const { return head_; }
  // The next file to start, the end when none is left.
  std::size_t NextToStart() const { return stopped_ ? end_ : next_; }

  // For the checks of a test: what is held now.
  std::uint64_t InHand() const { return inHand_; }
  // How many files on the lanes are in hand.
  std::size_t OnLanesInHand() const { return lanesInHand_; }
  std::uint64_t Waiting() const { return waiting_; }
  bool IsAlone(std::size_t file) const { return State(file).alone; }

 private:
  enum class Is : std::uint8_t { Queued, InHand, Retry, Ready, Done };
  struct FileState {
    Is is = Is::Queued;
    bool alone = false;  // in hand while the run holds nothing else
    bool lanes = false;  // in hand, on the run's lanes
    bool success = false;
    bool fatal = false;
    Kelve::Cause cause = Kelve::Cause::None;
    std::uint32_t group = 0;  // Ready: its group
    std::uint32_t epoch = 0;  // Retry: the releases when it failed
  };
  static constexpr std::size_t kNone = SIZE_MAX;
  // How many files done a LetGo job takes at a time.
  static constexpr std::size_t kLetGoAtOnce = 8;

  FileState& State(std::size_t file) { return files_[file - first_]; }
  const FileState& State(std::size_t file) const { return files_[file - first_]; }
  bool Empty() const { return inHand_ == 0 && waiting_ == 0 && groups_.Empty(); }
  bool FitsOneMore() const { return budget_.HandlesFit(inHand_ + 1, waiting_); }
  bool Conflicts(std::size_t candidate) const;
  // The file that may start now, kNone if none; `alone` when it must run
  // alone.
  std::size_t Startable(bool& alone) const;
  void Start(std::size_t file, bool alone);
  void Release(std::size_t file);
  void Done(std::size_t file, bool success, Kelve::Cause cause, bool fatal);
  // Rolled back after a shortage: to be tried again once something is let go.
  void Retry(std::size_t file);
  // Closes the open group where a rule says so.
  void Settle(Micros now);
  bool WorkOver() const;
  // Next's choice, without what it tells the committer's wait.
  Job Choose(Actor actor, Micros now);

  const std::size_t first_;
  const std::size_t end_;
  const bool committer_;
  const Kelve::Budget& budget_;
  const Conflict conflict_;
  const OnLanes onLanes_;
  std::size_t lanesInHand_ = 0;
  Groups groups_;
  std::vector<FileState> files_;
  std::vector<std::size_t> held_;  // files in hand or ready
  // How far the files started may run ahead of the next to show: so that a
  // closed screen stops the run within a few groups, while a group still
  // fills up to its largest as the one before it commits.
  const std::size_t window_;
  std::size_t next_;  // the next file to start
  std::size_t head_;  // the next file to show
  std::uint64_t inHand_ = 0;
  std::uint64_t waiting_ = 0;   // ready, being committed, or done and not let go
  std::uint64_t toLetGo_ = 0;   // done and still open, not yet in a LetGo job
  std::size_t retries_ = 0;     // files waiting to be tried again
  std::uint32_t releases_ = 0;  // times something was let go
  std::size_t alone_ = kNone;   // the file in hand alone
  bool exclusive_ = false;      // a file tried again alone: nothing starts beside it
  bool stopped_ = false;
  Kelve::Cause stopCause_ = Kelve::Cause::Interrupted;
  // The committer's wait since Next gave it, and the job chosen for it
  // since, which its next Next gives.
  bool committerWaits_ = false;
  Micros committerUntil_ = kNever;
  bool handed_ = false;
  Job handedJob_;
};

}  // namespace Tessaloc
