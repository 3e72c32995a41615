#include "engine/Kelve.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "engine/Budget.h"
#include "engine/Cause.h"
#include "engine/Group.h"
#include "engine/JobPool.h"
#include "engine/Pipeline.h"
#include "engine/Transaction.h"
#include "format/Compress.h"
#include "platform/Console.h"
#include "platform/Fault.h"
#include "platform/Files.h"
#include "screen/Output.h"

namespace Kelve {

namespace {

// The container's length field holds 32 bits: a larger file would not come back whole.
constexpr std::uint64_t kMaxPlainSize = 0xFFFFFFFFull;

constexpr char kMask = '*';

// The temporary file is written back to the disk in steps of this size
// while it is being made: each step is started once written, so that the
// disk works beside the pipeline and the final flush finds little left to
// do.
constexpr std::uint64_t kWriteBackStep = 8u << 20;
// The bytes written and not yet waited for on the disk, at most: more, and
// the pass waits for the oldest of them. Waited for one step later, a pass
// that makes its bytes faster than a disk takes them went at the disk's
// pace of the moment, the read of its next bytes waiting behind each wait;
// this far behind, the waits are rare, and what the final flush finds
// still to do stays bounded.
constexpr std::uint64_t kWriteBackLag = 64u << 20;
// A file whose last piece of this size or more is not yet written back
// starts it at the end of its pass.
constexpr std::uint64_t kEarlyWriteBack = 1u << 20;

Outcome Failure(Cause cause) { return Outcome{false, cause, false}; }

bool IsRegularFile(const std::string& path) { return platform::KindOf(path) == platform::EntryKind::Regular; }

ReadFunction ReaderOf(platform::File& file) {
  return [&file](std::span<std::uint8_t> buffer, std::size_t& got) { return file.Read(buffer, got); };
}

// Appends to the temporary file and writes it back step by step.
class Writer {
 public:
  explicit Writer(platform::File& file) : file_(file) {}
  bool Write(std::span<const std::uint8_t> bytes) {
    if (!file_.Write(bytes)) return false;
    written_ += bytes.size();
    if (written_ - started_ >= kWriteBackStep) {
      file_.WriteBack(started_, written_ - started_, false);
      started_ = written_;
      if (started_ - waited_ > kWriteBackLag) {
        const std::uint64_t until = started_ - kWriteBackLag;
        file_.WriteBack(waited_, until - waited_, true);
        waited_ = until;
      }
    }
    return true;
  }
  WriteFunction Function() {
    return [this](std::span<const std::uint8_t> bytes) { return Write(bytes); };
  }
  // Once the last byte is written: starts writing back what is not yet on
  // its way, for a file large enough that its group's flush would otherwise
  // find it all still to do, so that the disk works while other files are
  // made.
  void Finish() {
    if (written_ - started_ >= kEarlyWriteBack || started_ > 0) file_.WriteBack(started_, written_ - started_, false);
  }

 private:
  platform::File& file_;
  std::uint64_t written_ = 0;
  std::uint64_t started_ = 0;  // written back from here on
  std::uint64_t waited_ = 0;   // on the disk up to here
};

// The cause of a failure, unless another program has deleted, moved,
// replaced or written to the file meanwhile, which then explains it: a
// backup that could not be made, bytes that do not decompress, a kelved
// form cut short.
Cause UnlessChanged(Transaction& transaction, Cause cause) {
  return transaction.FileAsRead() ? cause : Cause::FileAccess;
}

}  // namespace

Engine::Engine() : Engine(std::make_shared<Budget>()) {}

Engine::Engine(std::shared_ptr<Budget> budget)
    : passwordReader_([](bool repeat) {
        PasswordAnswer answer;
        answer.password = Output::ReadPassword(kMask, repeat, answer.matched, answer.passable);
        return answer;
      }),
      budget_(std::move(budget)) {
  workers_ = FreshWorkers();
}

// A large file's segments may use every CPU: as many lanes as the run's
// pool has free. Its helpers start with the first large file.
std::unique_ptr<Workers> Engine::FreshWorkers() const {
  auto workers = std::make_unique<Workers>();
  workers->lanes = JobPool::kMostLanes;
  workers->jobs = std::make_unique<JobPool::Runner>(budget_.get());
  return workers;
}

bool Engine::KelvesOnLanes(std::uint64_t size) const {
  return size >= workers_->parallelFrom && budget_->Workers(0) > 1 && Compress::ParallelDeflater::Available();
}

void Engine::ShareLanes(std::size_t lanes) { workers_->lanes = lanes; }

void Engine::LetGoOfRoom() {
  transaction_.reset();
  workers_.reset();
  workers_ = FreshWorkers();
}

Engine::~Engine() {
  transaction_.reset();
  ForgetPassword();
}

void Engine::SetBufferSize(std::size_t size) { bufferSize_ = size; }

std::unique_ptr<FileEngine> Engine::ForWorker() const {
  // The run's budget is one for all its workers.
  auto engine = std::unique_ptr<Engine>(new Engine(budget_));
  engine->bufferSize_ = bufferSize_;
  engine->password_ = password_;
  engine->SetPasswordReader([] { return std::string(); });
  return engine;
}

void Engine::SetPasswordReader(PasswordReader reader) { passwordReader_ = std::move(reader); }

void Engine::SetPasswordReader(std::function<std::string()> reader) {
  passwordReader_ = [reader = std::move(reader)](bool) { return PasswordAnswer{reader(), true}; };
}

void Engine::ForgetPassword() {
  volatile char* bytes = password_.data();
  for (std::size_t i = 0; i < password_.size(); ++i) bytes[i] = 0;
  password_.clear();
}

bool Engine::EnsurePassword(bool repeat) {
  refused_ = Cause::None;
  if (password_.empty()) {
    PasswordAnswer answer = passwordReader_(repeat);
    password_ = std::move(answer.password);
    if (!answer.passable)
      refused_ = Cause::Unpassable;
    else if (!answer.matched)
      refused_ = Cause::NoMatch;
  }
  if (platform::Interrupted() || refused_ != Cause::None) ForgetPassword();
  return !password_.empty();
}

// No usable password: fatal, unless an interrupt ended the prompt.
Outcome Engine::NoPassword() {
  if (platform::Interrupted()) return Failure(Cause::Interrupted);
  return Outcome{false, refused_ != Cause::None ? refused_ : Cause::NoPassword, true};
}

ProgressFunction Engine::ProgressOf(std::uint64_t total) const {
  if (!progress_) return {};
  return [this, total](std::uint64_t done) { progress_(done, total); };
}

// A new file starts a new transaction; one that a failed procedure left is
// rolled back as it goes.
Transaction& Engine::Begin(const std::string& path) {
  transaction_ = std::make_unique<Transaction>(path, budget_.get());
  return *transaction_;
}

// The file is done. (A failure's transaction stays for the rollback.)
Outcome Engine::Succeeded() {
  transaction_.reset();
  return Outcome{true, {}, false};
}

void Engine::Rollback(const std::string& path) {
  if (transaction_ && transaction_->path() == path) transaction_.reset();
}

Outcome Engine::KelveFile(const std::string& path) {
  Transaction& transaction = Begin(path);
  const platform::FaultScope faults(transaction.faults());
  platform::File& held = transaction.held();
  std::array<std::uint8_t, kSignature.size()> first{};
  std::size_t got = 0;
  // The open refuses anything but a regular file.
  if (!transaction.Open(platform::File::Access::ReadWrite) || !held.Read(first, got)) return Failure(Cause::FileAccess);
  const std::uint64_t size = transaction.identity().size;
  if (got == first.size() && IsKelved(first)) return Failure(Cause::AlreadyKelved);
  if (size > kMaxPlainSize) return Failure(Cause::TooLarge);
  // The file's other names would keep the plain text.
  if (transaction.identity().links > 1) return Failure(Cause::OtherLinks);
  if (!EnsurePassword(true)) return NoPassword();
  const CheckPair check = CheckBytes(password_);

  if (!transaction.Backup(true)) return Failure(UnlessChanged(transaction, Cause::NoBackup));
  if (const Cause failure = transaction.CreateTemporary(); failure != Cause::None) return Failure(failure);
  Writer writer(transaction.temporary());
  const Cause fault = KelveStream(std::span(first.data(), got), size, ReaderOf(held), writer.Function(), check,
                                  bufferSize_, *workers_, ProgressOf(size));
  if (fault != Cause::None) return Failure(fault);
  writer.Finish();
  return Finish(transaction, true);
}

// The new form is complete: an interrupt no longer undoes the file, whose
// commit waits only for the disk. In a group, the file is handed over ready,
// with its data flushed unless the group flushes them; alone, it is
// committed here.
Outcome Engine::Finish(Transaction& transaction, bool backupMustGo) {
  if (group_ != nullptr) {
    if (!group_->SharesDataFlush())
      if (const Cause failure = transaction.FlushData(); failure != Cause::None) return Failure(failure);
    ready_ = ReadyFile(std::move(transaction_), backupMustGo);
    Outcome outcome{true, Cause::None, false};
    outcome.ready = true;
    return outcome;
  }
  ReadyFile file(std::move(transaction_), backupMustGo);
  const Cause failure = CommitAlone(file);
  if (failure == Cause::None) return Succeeded();
  // Kept for the rollback.
  transaction_ = std::move(file.transaction);
  return Failure(failure);
}

bool Engine::TakeReady(ReadyFile& file) {
  if (!ready_.transaction) return false;
  file = std::move(ready_);
  return true;
}

// An unkelve's checks of the header, in its order: the signature, the
// header whole, then the password and its check bytes. None once they pass.
std::optional<Outcome> Engine::CheckHeader(platform::File& file, CheckPair& check) {
  std::array<std::uint8_t, kHeaderSize> header{};
  std::size_t got = 0;
  if (!file.Read(header, got)) return Failure(Cause::FileAccess);
  if (!IsKelved(std::span(header.data(), got))) return Failure(Cause::AlreadyUnkelved);
  if (got < kHeaderSize) return Failure(Cause::Damaged);
  if (!EnsurePassword(false)) return NoPassword();
  check = CheckBytes(password_);
  if (header[kSignature.size()] != check.p || header[kSignature.size() + 1] != check.q)
    return Failure(Cause::InvalidPassword);
  return std::nullopt;
}

Outcome Engine::UnkelveFile(const std::string& path) {
  Transaction& transaction = Begin(path);
  const platform::FaultScope faults(transaction.faults());
  // The backup comes first, so the file is opened for reading whether or not
  // it may be written; a read-only file fails once its backup is made. That
  // backup is a copy: a link to a read-only file cannot always be deleted.
  // A file that another run holds is refused here; so is anything but a
  // regular file.
  platform::File& held = transaction.held();
  const bool writable = transaction.Open(platform::File::Access::ReadWrite);
  if (!writable && !transaction.Open(platform::File::Access::Read))
    return Failure(IsRegularFile(path) ? Cause::NoBackup : Cause::FileAccess);
  if (!transaction.Backup(writable)) return Failure(UnlessChanged(transaction, Cause::NoBackup));
  if (!writable) return Failure(Cause::FileAccess);
  // The file stays in hand while the prompt waits; should the user end the
  // program there, the rollback takes the backup away again.
  CheckPair check{};
  if (std::optional<Outcome> failed = CheckHeader(held, check))
    return failed->cause == Cause::Damaged ? Failure(UnlessChanged(transaction, Cause::Damaged)) : *failed;

  if (const Cause failure = transaction.CreateTemporary(); failure != Cause::None) return Failure(failure);
  Writer writer(transaction.temporary());
  const Cause fault = UnkelveStream(ReaderOf(held), writer.Function(), check, bufferSize_, transaction.size(),
                                    *workers_, ProgressOf(transaction.size()));
  if (fault == Cause::Damaged || fault == Cause::Decompress) return Failure(UnlessChanged(transaction, fault));
  if (fault != Cause::None) return Failure(fault);
  writer.Finish();
  // A kelved backup beside the plain file is harmless: its deletion may fail.
  return Finish(transaction, false);
}

// The unkelve's checks, in its order, on the file as it is: the signature,
// the header whole, the password, then the whole pass into nothing. The
// file is only read, under a shared lock, so that a run that would change
// it meanwhile leaves it alone.
Outcome Engine::TestFile(const std::string& path) {
  transaction_.reset();
  platform::FaultCounter counter;
  const platform::FaultScope faults(&counter);
  platform::File file;
  platform::FileIdentity identity;
  if (!platform::File::Open(path, platform::File::Access::ReadShared, file, identity))
    return Failure(Cause::FileAccess);
  CheckPair check{};
  if (std::optional<Outcome> failed = CheckHeader(file, check)) return *failed;
  const Cause fault =
      UnkelveStream(ReaderOf(file), {}, check, bufferSize_, identity.size, *workers_, ProgressOf(identity.size));
  // Bytes that another program wrote meanwhile explain any failure.
  platform::FileIdentity now;
  if (fault != Cause::None && fault != Cause::Interrupted && fault != Cause::NotEnoughMemory &&
      !(file.Identity(now) && now.Unchanged(identity)))
    return Failure(Cause::FileAccess);
  if (fault != Cause::None) return Failure(fault);
  return Outcome{true, Cause::None, false};
}

}  // namespace Kelve
