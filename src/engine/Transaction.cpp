#include "engine/Transaction.h"

#include <utility>

#include "engine/Budget.h"
#include "engine/Cause.h"

namespace Kelve {

namespace {

constexpr std::string_view kBackupSuffix = ".bak";
// The temporary names, tried in this order; the last is one per directory.
constexpr std::string_view kFirstTemporarySuffix = ".qtx";
constexpr std::string_view kSecondTemporarySuffix = ".$$$";
constexpr std::string_view kSharedTemporaryName = "$$$$$.$$$";

// True when `longer` is `shorter` followed by one of the suffixes of a
// file's own side names.
bool IsSideNameOf(std::string_view longer, std::string_view shorter) {
  if (longer.size() != shorter.size() + kBackupSuffix.size() || !longer.starts_with(shorter)) return false;
  const std::string_view suffix = longer.substr(shorter.size());
  return suffix == kBackupSuffix || suffix == kFirstTemporarySuffix || suffix == kSecondTemporarySuffix;
}

bool IsSharedTemporaryName(std::string_view name) {
  return name.ends_with(kSharedTemporaryName) &&
         platform::DirectoryPart(std::string(name)).size() == name.size() - kSharedTemporaryName.size();
}

}  // namespace

std::string FoldedName(std::string name) {
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return name;
}

bool AreFoldedSideNames(std::string_view x, std::string_view y) {
  if (IsSideNameOf(x, y) || IsSideNameOf(y, x)) return true;
  if (!IsSharedTemporaryName(x) && !IsSharedTemporaryName(y)) return false;
  return platform::DirectoryPart(std::string(x)) == platform::DirectoryPart(std::string(y));
}

bool AreSideNames(const std::string& a, const std::string& b) {
  return AreFoldedSideNames(FoldedName(a), FoldedName(b));
}

namespace {

constexpr std::string_view kSideSuffixes[] = {kBackupSuffix, kFirstTemporarySuffix, kSecondTemporarySuffix};

void Count(std::unordered_map<std::string, std::size_t>& counts, const std::string& key, bool add) {
  if (add) {
    ++counts[key];
    return;
  }
  const auto at = counts.find(key);
  if (at != counts.end() && --at->second == 0) counts.erase(at);
}

}  // namespace

void SideNameIndex::Add(const std::string& folded) { Change(folded, true); }

void SideNameIndex::Remove(const std::string& folded) { Change(folded, false); }

void SideNameIndex::Change(const std::string& folded, bool add) {
  Count(names_, folded, add);
  const std::string directory = platform::DirectoryPart(folded);
  Count(directories_, directory, add);
  if (IsSharedTemporaryName(folded)) Count(sharedNames_, directory, add);
}

// As AreFoldedSideNames, from the side of `folded`: a name added is it with
// a side suffix, or it is a name added with one; or either is the shared
// temporary name of the other's directory.
bool SideNameIndex::Clashes(const std::string& folded) const {
  for (const std::string_view suffix : kSideSuffixes) {
    if (names_.contains(folded + std::string(suffix))) return true;
    if (folded.ends_with(suffix) && names_.contains(folded.substr(0, folded.size() - suffix.size()))) return true;
  }
  const std::string directory = platform::DirectoryPart(folded);
  if (sharedNames_.contains(directory)) return true;
  return IsSharedTemporaryName(folded) && directories_.contains(directory);
}

Transaction::Transaction(std::string path, Budget* budget)
    : path_(std::move(path)), backupPath_(path_ + std::string(kBackupSuffix)), budget_(budget) {}

Transaction::~Transaction() { Rollback(); }

bool Transaction::Open(platform::File::Access access) { return platform::File::Open(path_, access, held_, original_); }

bool Transaction::Backup(bool mayLink) {
  const platform::LinkResult link = mayLink ? platform::HardLink(path_, backupPath_) : platform::LinkResult::NoLinks;
  if (link == platform::LinkResult::Made) {
    backupMade_ = true;
    backupLinked_ = true;
    // The name may have been given to another file since it was opened: the
    // link must lead to the file held open. Whatever it leads to, it is this
    // procedure's own name, which the rollback takes away again.
    backup_ = original_;
    if (!platform::IdentityOf(backupPath_, backup_) || !backup_.SameFile(original_)) return false;
    // The link's look is a look at the file held, as it is after the link.
    return Unwritten(backup_);
  }
  if (link == platform::LinkResult::NoLinks) {
    platform::NewFile copy;
    platform::TimeStamp stamp;
    platform::FileIdentity made;
    if (!held_.GetTimeStamp(stamp) || !platform::NewFile::CreateLike(backupPath_, held_, copy, made) ||
        !held_.CopyTo(copy.file()) || !copy.file().Sync())
      return false;
    // Where an open file cannot have its time set by its name, it is done.
    if (platform::kOpenFilesKeepTheirNames && !copy.file().Close()) return false;
    // As closely as the backup's file system holds it; one that cannot hold
    // this time still keeps the bytes.
    static_cast<void>(platform::SetTimeStamp(backupPath_, stamp));
    if (!platform::IdentityOf(backupPath_, backup_)) return false;
    if (!backup_.SameFile(made)) {
      // Another program has put its own file under the name: it stays.
      copy.Keep();
      return false;
    }
    backupCopy_ = std::move(copy.file());
    copy.Keep();
    backupMade_ = true;
  } else {
    // The name is taken, by another run's backup or a file of the user's,
    // or the link failed otherwise: a copy would be made over the same odds.
    return false;
  }
  platform::FileIdentity now;
  return held_.Identity(now) && Unwritten(now);
}

// A backup changes the file's change time (a link) or may have taken a while
// (a copy), so the state that the replace compares against is read after
// it, as `now`; it is the state read at the open, unless another program has
// written to the file meanwhile.
bool Transaction::Unwritten(const platform::FileIdentity& now) {
  if (now.size != original_.size || now.written != original_.written) return false;
  original_ = now;
  return true;
}

Cause Transaction::CreateTemporary() {
  // Each name is made exclusively: one that is taken fails the create, and
  // the next name is tried.
  for (const std::string& name :
       {path_ + std::string(kFirstTemporarySuffix), path_ + std::string(kSecondTemporarySuffix)}) {
    if (platform::NewFile::CreateLike(name, held_, temporary_, result_)) return Cause::None;
    if (!platform::Exists(name)) return Cause::CreateFile;
  }
  // Never waited for: a file that waited here would hold its own file, its
  // backup and its place in hand while the holder of the name waits for its
  // group, which may wait for this file.
  const std::string directory = platform::DirectoryPart(path_);
  if (budget_ != nullptr) {
    if (!budget_->TakeSharedName(directory)) return Cause::NameInUse;
    sharedNameHeld_ = true;
  }
  const std::string name = directory + std::string(kSharedTemporaryName);
  return platform::NewFile::CreateLike(name, held_, temporary_, result_) ? Cause::None : Cause::CreateFile;
}

void Transaction::ReleaseSharedName() {
  if (!sharedNameHeld_) return;
  sharedNameHeld_ = false;
  budget_->GiveSharedName(platform::DirectoryPart(path_));
}

// The name leads to the very file held, so what it shows is the file's own
// state.
bool Transaction::FileAsRead() {
  platform::FileIdentity now;
  return NameAsRead(now);
}

bool Transaction::NameAsRead(platform::FileIdentity& now) {
  return platform::IdentityOf(path_, now) && now.Unchanged(original_);
}

bool Transaction::BackupIsOwn() {
  platform::FileIdentity now;
  return platform::IdentityOf(backupPath_, now) && (backupLinked_ ? now.SameFile(backup_) : now.Unchanged(backup_));
}

Cause Transaction::FlushData() {
  if (!temporary_.file().Sync()) return Cause::CreateFile;
  dataFlushed_ = true;
  return Cause::None;
}

Cause Transaction::Replace() {
  // Another program may have written to the file, moved it away or put
  // another under its name or its backup's meanwhile; its work is not to be
  // replaced, nor the original given up without its own backup. A linked
  // backup is a name of the file held: a change to it changes the file's
  // count of links, which the one look at the name shows.
  platform::FileIdentity now;
  if (!NameAsRead(now)) return Cause::FileAccess;
  if (backupLinked_ ? now.links != original_.links : !BackupIsOwn()) return Cause::FileAccess;
  if (platform::kOpenFilesKeepTheirNames) {
    if (!held_.Close()) return Cause::FileAccess;
    if (!temporary_.file().Close()) return Cause::CreateFile;
  }
  switch (platform::ReplaceName(path_, temporary_.path(), original_)) {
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
  // Where an open file keeps its name, its names are free only once closed.
  if (platform::kOpenFilesKeepTheirNames) {
    held_.Drop();        // only read from
    backupCopy_.Drop();  // flushed when it was made
  }
  if (!renamed_) temporary_.Discard();
  ReleaseSharedName();
  if (!backupMade_) return;
  backupMade_ = false;
  if (renamed_) {
    // One step, so that the name is never empty; a file that another
    // program has put over the result meanwhile stays, and so does the
    // backup beside it.
    platform::FileIdentity now;
    if (platform::IdentityOf(path_, now) && now.SameFile(result_))
      static_cast<void>(platform::RenameOver(backupPath_, path_));
    return;
  }
  // The name is as this procedure found it or as another program made it:
  // as read, written to, replaced, moved away or deleted. The backup is
  // this procedure's own, and goes, unless its name too was taken meanwhile.
  if (BackupIsOwn()) static_cast<void>(platform::Delete(backupPath_));
}

}  // namespace Kelve
