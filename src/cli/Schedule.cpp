/*
 * Moves each file from queued to in hand, then to ready, to a retry or to done, and gives the
 * threads their jobs. Next books a job before returning it: the file is already in hand, the group
 * already being committed. The thread then reports through Finished, Committed or LetGone, whose
 * counts decide the next choice. NextToShow hands out the outcomes in file order. Nothing here
 * locks, so callers must take turns.
 */
#include "cli/Schedule.h"

#include <algorithm>
#include <utility>

namespace Tessaloc {

// Group sizes of 0 become 1: with a largest group of 0, the test waiting_ >= 2 * 0 would keep
// every new file from starting. The budget is kept by reference and must outlive the schedule.
Schedule::Schedule(const Setup& setup, const Kelve::Budget& budget, Conflict conflict, OnLanes onLanes)
    : first_(setup.first),
      end_(setup.end),
      committer_(setup.committer),
      budget_(budget),
      conflict_(std::move(conflict)),
      onLanes_(std::move(onLanes)),
      groups_(std::max<std::size_t>(setup.mostInGroup, 1), std::max<std::size_t>(setup.leastInGroup, 1), setup.linger),
      files_(setup.end - setup.first),
      window_(2 * std::max<std::size_t>(setup.mostInGroup, 1) + setup.workers),
      next_(setup.first),
      head_(setup.first) {
  // The files in hand, and those waiting, which start only while fewer
  // than two groups wait: each in hand may join them.
  held_.reserve(2 * (setup.workers + groups_.Most()));
}

// With nothing held the callback is not asked, so a file that it would refuse can still start once
// the run is empty.
bool Schedule::Conflicts(std::size_t candidate) const { return !held_.empty() && conflict_(candidate, held_); }

std::size_t Schedule::Startable(bool& alone) const {
  alone = false;
  if (exclusive_) return kNone;
  if (retries_ > 0) {
    // A file to be tried again comes before any new one.
    for (std::size_t file = head_; file < next_; ++file) {
      const FileState& state = State(file);
      if (state.is != Is::Retry) continue;
      // An epoch equal to releases_ means that nothing was let go since the file failed.
      if (releases_ != state.epoch && FitsOneMore() && !Conflicts(file)) return file;
    }
    if (!Empty()) return kNone;
    // With nothing held no release can follow, so the epoch is ignored and the first such file
    // runs alone.
    for (std::size_t file = head_; file < next_; ++file)
      if (State(file).is == Is::Retry) {
        alone = true;
        return file;
      }
    return kNone;
  }
  if (stopped_ || next_ == end_) return kNone;
  // With groups of 512 and 8 workers, no new file starts at 1024 waiting, or at 2 * 512 + 8 = 1032
  // started and not shown.
  if (waiting_ >= 2 * groups_.Most() || next_ - head_ >= window_ || !FitsOneMore() || Conflicts(next_)) return kNone;
  return next_;
}

void Schedule::Start(std::size_t file, bool exclusive) {
  // A file is alone only while no other starts beside it.
  if (alone_ != kNone) State(alone_).alone = false;
  alone_ = kNone;
  FileState& state = State(file);
  if (Empty()) {
    state.alone = true;
    alone_ = file;
  }
  if (state.is == Is::Retry) --retries_;
  state.lanes = onLanes_ && onLanes_(file);
  if (state.lanes) ++lanesInHand_;
  exclusive_ = exclusive;
  state.is = Is::InHand;
  ++inHand_;
  held_.push_back(file);
  if (file == next_) ++next_;
}

void Schedule::Release(std::size_t file) {
  const auto at = std::find(held_.begin(), held_.end(), file);
  // The last entry fills the gap, so held_ keeps no order and FilesOf must sort.
  if (at != held_.end()) {
    *at = held_.back();
    held_.pop_back();
  }
}

void Schedule::Done(std::size_t file, bool success, Kelve::Cause cause, bool fatal) {
  FileState& state = State(file);
  state.is = Is::Done;
  state.success = success;
  state.cause = cause;
  state.fatal = fatal;
  Release(file);
  ++releases_;
}

void Schedule::Retry(std::size_t file) {
  FileState& state = State(file);
  state.is = Is::Retry;
  // A retry leaves releases_ as it is, so files short of the same thing cannot set each other off.
  state.epoch = releases_;
  ++retries_;
  Release(file);
}

void Schedule::Finished(std::size_t file, Ran ran, const Kelve::Outcome& outcome, bool large, Micros now) {
  FileState& state = State(file);
  const bool alone = state.alone;
  --inHand_;
  if (alone_ == file) alone_ = kNone;
  state.alone = false;
  if (state.lanes) --lanesInHand_;
  state.lanes = false;
  exclusive_ = false;
  switch (ran) {
    case Ran::Ready:
      state.is = Is::Ready;
      ++waiting_;
      state.group = groups_.Join(large, now);
      break;
    case Ran::Done:
      Done(file, outcome.success, outcome.cause, outcome.fatal);
      break;
    case Ran::Short:
      // After a stop the file must end here, since Startable offers retries without looking at
      // stopped_.
      if (alone || stopped_) {
        Done(file, false, stopped_ ? stopCause_ : outcome.cause, false);
        break;
      }
      Retry(file);
      break;
  }
  Settle(now);
}

void Schedule::Settle(Micros now) {
  if (stopped_ || retries_ > 0) groups_.Close();
  groups_.Settle(now);
}

void Schedule::FilesOf(std::uint32_t group, std::vector<std::size_t>& files) const {
  files.clear();
  for (std::size_t file : held_) {
    const FileState& state = State(file);
    if (state.is == Is::Ready && state.group == group) files.push_back(file);
  }
  std::sort(files.begin(), files.end());
}

void Schedule::Committed(std::span<const std::size_t> files, std::span<const Kelve::Cause> causes, std::size_t open,
                         bool shortage) {
  // Counted before the loop, so a file retried below does not take this commit for a release after
  // its failure.
  ++releases_;
  for (std::size_t k = 0; k < files.size(); ++k) {
    if (causes[k] == Kelve::Cause::None || !shortage || stopped_) {
      Done(files[k], causes[k] == Kelve::Cause::None, causes[k], false);
      continue;
    }
    // Rolled back for want of a descriptor that the files beside it held.
    Retry(files[k]);
  }
  // If 3 of 5 files done are still open, waiting_ falls by 2 now and by 3 in LetGone, as the open
  // ones still count against the budget.
  waiting_ -= files.size() - open;
  toLetGo_ += open;
  groups_.CommitOver();
}

void Schedule::LetGone(std::size_t count) {
  waiting_ -= count;
  ++releases_;
}

void Schedule::Stop(Kelve::Cause cause) {
  if (stopped_) return;
  stopped_ = true;
  stopCause_ = cause;
  for (std::size_t file = head_; file < next_; ++file)
    if (State(file).is == Is::Retry) Done(file, false, cause, false);
  // Done does not lower retries_, so the count is cleared here.
  retries_ = 0;
  groups_.Close();
}

bool Schedule::NextToShow(std::size_t& file, Kelve::Outcome& outcome) {
  if (head_ == next_ || State(head_).is != Is::Done) return false;
  const FileState& state = State(head_);
  file = head_++;
  outcome = Kelve::Outcome{state.success, state.cause, state.fatal};
  return true;
}

bool Schedule::WorkOver() const { return (stopped_ || next_ == end_) && retries_ == 0 && Empty() && toLetGo_ == 0; }

Schedule::Job Schedule::Next(Actor actor, Micros now) {
  if (actor == Actor::Worker) return Choose(actor, now);
  committerWaits_ = false;
  // A handed commit is already started, and handed files are already taken from toLetGo_, so
  // choosing anew would lose them.
  if (handed_) {
    handed_ = false;
    return handedJob_;
  }
  const Job job = Choose(actor, now);
  if (job.kind == Job::Kind::Wait) {
    committerWaits_ = true;
    committerUntil_ = job.until;
  }
  return job;
}

bool Schedule::WakesCommitter(Micros now) {
  if (!committer_ || !committerWaits_) return false;
  const Job job = Choose(Actor::Committer, now);
  if (job.kind == Job::Kind::Wait && job.until == committerUntil_) return false;
  committerWaits_ = false;
  handed_ = true;
  handedJob_ = job;
  return true;
}

Schedule::Job Schedule::Choose(Actor actor, Micros now) {
  Job job;
  const bool commits = actor == Actor::Committer || !committer_;
  if (commits) {
    Settle(now);
    if (groups_.MayCommit()) {
      job.kind = Job::Kind::Commit;
      job.group = groups_.StartCommit();
      return job;
    }
  }
  if (actor == Actor::Worker) {
    bool alone = false;
    const std::size_t file = Startable(alone);
    if (file != kNone) {
      Start(file, alone);
      job.kind = Job::Kind::Run;
      job.file = file;
      return job;
    }
  }
  if (toLetGo_ > 0) {
    job.kind = Job::Kind::LetGo;
    job.count = static_cast<std::size_t>(std::min<std::uint64_t>(toLetGo_, kLetGoAtOnce));
    // Taken off at once, so that no two threads count the same files: 20 open ones go as 8, 8 and
    // 4.
    toLetGo_ -= job.count;
    return job;
  }
  // No file in hand could still join the open group, and none may start.
  if (commits && inHand_ == 0) {
    bool alone = false;
    // A worker comes here only after Startable gave it nothing; the committer has to ask, or it
    // could close a group that a new file would still join.
    if (actor == Actor::Committer ? Startable(alone) == kNone : true) {
      groups_.Close();
      if (groups_.MayCommit()) {
        job.kind = Job::Kind::Commit;
        job.group = groups_.StartCommit();
        return job;
      }
    }
  }
  if (WorkOver()) {
    job.kind = Job::Kind::Exit;
    return job;
  }
  job.until = commits ? groups_.Deadline() : kNever;
  return job;
}

}  // namespace Tessaloc
