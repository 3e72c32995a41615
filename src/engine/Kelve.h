// The kelve engine: the per-file kelve and unkelve procedures, each run
// through one transaction (the backup, the temporary file, the replace and
// the rollback, in Transaction.h) and one pass of the stages (Pipeline.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "engine/FileEngine.h"
#include "engine/Group.h"
#include "format/Format.h"

namespace platform {
class File;
}

namespace Kelve {

class Transaction;
struct Workers;

// The state of one worker of a run (the batch run's own thread is one): the
// password once asked for, the buffer size, the side threads and buffers of
// its passes, and the transaction of the file in hand. The batch run owns
// it.
class Engine : public FileEngine {
 public:
  Engine();
  ~Engine() override;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  void SetBufferSize(std::size_t size) override;
  std::size_t BufferSize() const { return bufferSize_; }

  // An engine for one more worker of the batch run: the same password and
  // buffer size, and threads, buffers and a transaction of its own.
  std::unique_ptr<FileEngine> ForWorker() const override;
  // Once the password is known.
  bool ReadyForWorkers() const override { return !password_.empty(); }

  // What the password prompt gave: the password, and whether it was typed
  // the same the second time where it was asked twice.
  struct PasswordAnswer {
    std::string password;
    bool matched = true;
    bool passable = true;  // no character that the console could not pass on
  };
  // Where the password comes from the first time a file needs it; the masked
  // prompt unless a caller says otherwise. `repeat` asks for it twice, as a
  // kelve does at a console.
  using PasswordReader = std::function<PasswordAnswer(bool repeat)>;
  void SetPasswordReader(PasswordReader reader);
  // A reader whose answer always matches.
  void SetPasswordReader(std::function<std::string()> reader);
  // Wipes the password cached for the run.
  void ForgetPassword();

  void SetProgress(ProgressReport progress) override { progress_ = std::move(progress); }

  [[nodiscard]] Outcome KelveFile(const std::string& path) override;
  [[nodiscard]] Outcome UnkelveFile(const std::string& path) override;
  [[nodiscard]] Outcome TestFile(const std::string& path) override;
  void Rollback(const std::string& path) override;

  void CommitInGroup(GroupCommit* group) override { group_ = group; }
  Budget* RunBudget() const override { return budget_.get(); }
  void LetGoOfRoom() override;
  bool KelvesOnLanes(std::uint64_t size) const override;
  void ShareLanes(std::size_t lanes) override;
  bool TakeReady(ReadyFile& file) override;

 private:
  // A worker's engine, on the run's budget.
  explicit Engine(std::shared_ptr<Budget> budget);
  std::unique_ptr<Workers> FreshWorkers() const;
  [[nodiscard]] bool EnsurePassword(bool repeat);
  std::function<void(std::uint64_t)> ProgressOf(std::uint64_t total) const;
  Outcome NoPassword();
  std::optional<Outcome> CheckHeader(platform::File& file, CheckPair& check);
  Transaction& Begin(const std::string& path);
  Outcome Succeeded();
  Outcome Finish(Transaction& transaction, bool backupMustGo);

  std::string password_;
  PasswordReader passwordReader_;
  ProgressReport progress_;
  Cause refused_ = Cause::None;  // why the password typed was refused
  std::size_t bufferSize_ = kDefaultBufferSize;
  // What the run has little of, shared by its workers' engines.
  std::shared_ptr<Budget> budget_;
  std::unique_ptr<Workers> workers_;
  std::unique_ptr<Transaction> transaction_;
  GroupCommit* group_ = nullptr;
  // The file ready for its group's commit, until taken.
  ReadyFile ready_;
};

}  // namespace Kelve
