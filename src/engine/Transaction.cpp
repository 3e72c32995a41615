#include "engine/Transaction.h"

#include <condition_variable>
#include <mutex>
#include <set>
#include <utility>

#include "engine/Cause.h"

namespace Kelve {

namespace {

constexpr std::string_view kBackupSuffix = ".bak";
// The temporary names, tried in this order; the last is one per directory.
constexpr std::string_view kFirstTemporarySuffix = ".qtx";
constexpr std::string_view kSecondTemporarySuffix = ".$$$";
constexpr std::string_view kSharedTemporaryName = "$$$$$.$$$";

// The directories whose shared temporary name a procedure holds.
class SharedNames {
 public:
  void Take(const std::string& directory) {
    std::unique_lock<std::mutex> lock(mutex_);
    freed_.wait(lock, [&] { return held_.count(directory) == 0; });
    held_.insert(directory);
  }
  void Give(const std::string& directory) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      held_.erase(directory);
    }
    freed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  std::set<std::string> held_;
};

SharedNames sharedNames;

std::string Folded(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

}  // namespace

bool AreSideNames(const std::string& a, const std::string& b) {
  const std::string x = Folded(a);
  const std::string y = Folded(b);
  for (std::string_view suffix : {kBackupSuffix, kFirstTemporarySuffix, kSecondTemporarySuffix})
    if (x + std::string(suffix) == y || y + std::string(suffix) == x) return true;
  const std::string directory = platform::DirectoryPart(x);
  return directory == platform::DirectoryPart(y) &&
         (x == directory + std::string(kSharedTemporaryName) || y == directory + std::string(kSharedTemporaryName));
}

Transaction::Transaction(std::string path) : path_(std::move(path)), backupPath_(path_ + std::string(kBackupSuffix)) {}

Transaction::~Transaction() { Rollback(); }

bool Transaction::Backup(platform::File& held, bool mayLink) {
  if (!held.Identity(original_)) return false;
  if (mayLink && platform::HardLink(path_, backupPath_)) {
    backupMade_ = true;
    backupLinked_ = true;
    // The name may have been given to another file since it was opened: the
    // link must lead to the file held open. The rollback sorts out which
    // name to keep.
    platform::FileIdentity linked;
    if (!platform::IdentityOf(backupPath_, linked) || !linked.SameFile(original_)) return false;
  } else {
    platform::NewFile copy;
    platform::TimeStamp stamp;
    if (!held.GetTimeStamp(stamp) || !platform::NewFile::CreateLike(backupPath_, held, copy) ||
        !held.CopyTo(copy.file()) || !copy.file().Sync() || !copy.file().Close())
      return false;
    // As closely as the backup's file system holds it; one that cannot hold
    // this time still keeps the bytes.
    static_cast<void>(platform::SetTimeStamp(backupPath_, stamp));
    copy.Keep();
    backupMade_ = true;
  }
  // A link changes the file's change time, so the state that the replace
  // compares against is read after it.
  return held.Identity(original_);
}

bool Transaction::CreateTemporary(platform::File& held) {
  for (const std::string& name :
       {path_ + std::string(kFirstTemporarySuffix), path_ + std::string(kSecondTemporarySuffix)}) {
    if (platform::Exists(name)) continue;
    return platform::NewFile::CreateLike(name, held, temporary_) && temporary_.file().Identity(result_);
  }
  const std::string directory = platform::DirectoryPart(path_);
  sharedNames.Take(directory);
  sharedNameHeld_ = true;
  const std::string name = directory + std::string(kSharedTemporaryName);
  return !platform::Exists(name) && platform::NewFile::CreateLike(name, held, temporary_) &&
         temporary_.file().Identity(result_);
}

void Transaction::ReleaseSharedName() {
  if (!sharedNameHeld_) return;
  sharedNameHeld_ = false;
  sharedNames.Give(platform::DirectoryPart(path_));
}

Cause Transaction::Replace(platform::File& held) {
  // A full disk can show only here, when the data are flushed.
  if (!temporary_.file().Sync()) return Cause::CreateFile;
  if (!platform::SyncDirectoryOf(path_)) return Cause::FileAccess;
  // Another program may have written to the file or put another under its
  // name meanwhile; its work is not to be replaced.
  platform::FileIdentity now;
  if (!platform::IdentityOf(path_, now) || !now.Unchanged(original_)) return Cause::FileAccess;
  if (!held.Close()) return Cause::FileAccess;
  if (!temporary_.file().Close()) return Cause::CreateFile;
  switch (platform::DeleteAndRename(path_, temporary_.path(), original_)) {
    case platform::ReplaceStep::Changed:
      return Cause::FileAccess;
    case platform::ReplaceStep::Delete:
      return Cause::DeleteFile;
    case platform::ReplaceStep::Rename:
      return Cause::AccessFile;
    case platform::ReplaceStep::Done:
      break;
  }
  renamed_ = true;
  temporary_.Keep();
  ReleaseSharedName();
  return Cause::None;
}

Cause Transaction::Commit(bool backupMustGo) {
  if (!platform::SyncDirectoryOf(path_)) return Cause::FileAccess;
  if (backupMade_ && !platform::Delete(backupPath_) && backupMustGo) return Cause::DeleteFile;
  committed_ = true;
  backupMade_ = false;
  return Cause::None;
}

// Each step is the best that can be done: one that fails leaves the names as
// they are, both forms whole, for the user to sort out by the README. So
// does one that throws, since the rollback also runs while an exception
// unwinds.
void Transaction::Rollback() noexcept {
  try {
    Undo();
  } catch (...) {
    // As a failed step: the names stay as they are.
  }
}

void Transaction::Undo() {
  if (committed_) return;
  const platform::FaultScope scope(&faults_);
  temporary_.Discard();
  ReleaseSharedName();
  if (!backupMade_) return;
  backupMade_ = false;
  platform::FileIdentity now;
  if (!platform::IdentityOf(path_, now)) {
    if (platform::KindOf(path_) == platform::EntryKind::Missing)
      static_cast<void>(platform::Rename(backupPath_, path_));
    return;
  }
  if (renamed_ && now.SameFile(result_)) {
    // One step, so that the name is never empty.
    static_cast<void>(platform::RenameOver(backupPath_, path_));
    return;
  }
  // A linked backup that is the very file under the name is only a second
  // name, whatever was written to it; a copy is spare only while the file is
  // as it was read.
  platform::FileIdentity backup;
  const bool spare =
      backupLinked_ ? platform::IdentityOf(backupPath_, backup) && backup.SameFile(now) : now.Unchanged(original_);
  if (spare) static_cast<void>(platform::Delete(backupPath_));
}

}  // namespace Kelve
