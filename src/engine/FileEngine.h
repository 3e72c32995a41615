// What the batch run asks of an engine, one file at a time. Kelve::Engine is
// the real one; the tests have fakes of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "engine/Cause.h"

namespace Kelve {

// What one per-file procedure ended with: success, or the cause of its
// failure and whether the run must stop.
struct Outcome {
  bool success = false;
  Cause cause = Cause::None;
  bool fatal = false;
  // Everything done but the commit, which is left to the file's group: the
  // file is done once that is over.
  bool ready = false;
  std::string_view message() const { return MessageOf(cause); }
};

class Budget;
class GroupCommit;
struct ReadyFile;

class FileEngine {
 public:
  virtual ~FileEngine() = default;

  [[nodiscard]] virtual Outcome KelveFile(const std::string& path) = 0;
  [[nodiscard]] virtual Outcome UnkelveFile(const std::string& path) = 0;
  // What UnkelveFile would come to, found by reading the file alone: it
  // changes nothing, and needs no right to write.
  [[nodiscard]] virtual Outcome TestFile(const std::string& path) = 0;
  // After a failed procedure: undoes what it did to the file, so that the
  // file's name holds what it held before and no side file is left.
  virtual void Rollback(const std::string& path) = 0;

  // The block size of the scrambler, from the command line.
  virtual void SetBufferSize(std::size_t size) = 0;

  // Told, between pieces of the file in hand, how far its pass has got; on
  // the thread that runs the procedure. None when empty.
  using ProgressReport = std::function<void(std::uint64_t done, std::uint64_t total)>;
  virtual void SetProgress(ProgressReport progress) = 0;

  // True once the files left may run side by side, each on an engine that
  // ForWorker makes (the password is known). An engine without workers
  // never says so.
  virtual bool ReadyForWorkers() const { return false; }
  // An engine for one more worker of the run: what the run shares, and
  // threads, buffers and a transaction of its own.
  virtual std::unique_ptr<FileEngine> ForWorker() const { return nullptr; }

  // From now on, a procedure whose file is ready for its replace stops
  // there: its outcome is `ready`, and TakeReady hands the file over to the
  // commit of its group. An engine without groups goes on committing each
  // file itself.
  virtual void CommitInGroup(GroupCommit* /*group*/) {}
  virtual bool TakeReady(ReadyFile& /*file*/) { return false; }

  // What the run has little of, shared by the engines of its workers; none
  // for an engine that takes nothing of it (the scheduler then makes one).
  virtual Budget* RunBudget() const { return nullptr; }
  // True when the kelve of a file of `size` bytes runs on the run's lanes,
  // on every CPU: two such files are best run one after the other.
  virtual bool KelvesOnLanes(std::uint64_t /*size*/) const { return false; }
  // How many of the run's lanes the next file's kelve asks for.
  virtual void ShareLanes(std::size_t /*lanes*/) {}
  // Gives back the buffers and side threads that its last file's pass
  // kept, while other engines run the files: the run's room is theirs.
  virtual void LetGoOfRoom() {}
};

}  // namespace Kelve
