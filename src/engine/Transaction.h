// One file's change, from its backup to its commit or rollback.
//
// What is on the disk after each step, and what a crash there leaves:
//
// 0. Open. The file is held, and locked against other runs of the program,
//    until the transaction ends; so is each side file from its creation.
// 1. Backup. `name.bak`, only where that name is free, is a second hard
//    link to the file, or, where the file system has none, a copy flushed
//    to the disk. The file's data are never written to, so from here on the
//    original bytes are under `name` and under `name.bak`. A crash leaves
//    both names on the same bytes (or one of them missing, since the link
//    is not yet flushed): the original survives whole.
// 2. Write. The new form goes into a temporary file beside the file, made
//    exclusively under a name that was free. A crash leaves a partial
//    temporary file beside the untouched original.
// 3. Flush the temporary file's data, then the directory. Now the finished
//    form and both names of the original are on the disk. This must come
//    before the replace: otherwise a crash just after it could leave the
//    name on a file whose data never reached the disk, with the backup's
//    name lost as well.
// 4. Replace: the temporary file is renamed over the file's name in one
//    step; the original stays under the backup's name. A crash leaves the
//    name on the original or on the finished form, never empty. (On
//    Windows the step is taken only while no other program holds the
//    file.)
// 5. Flush the directory again, so that the name durably holds the finished
//    form, and only then delete the backup. A crash before this flush may
//    bring the old names back after a restart, which step 3 made safe. The
//    backup of a kelved file holds its plain text: if it cannot be deleted,
//    the file is not done, and the rollback renames the backup over the
//    result in one step, so that the name is never empty.
//
// At every moment the original bytes are on the disk under the file's name or
// under `name.bak`, the name holds a form of the file, and a finished form
// under it is complete.
//
// The flushes of steps 3 and 5 are the caller's (Group.h): for a file alone,
// three of its own (four with a copied backup, whose data are flushed when
// it is made); for a group of files, three for the whole group, each step
// taken for every file of the group before the next step of any. Either way
// each file goes through the steps in this order, so what a crash leaves of
// it is what it leaves of a file alone.
//
// The rollback undoes the steps that were taken, and no more: what another
// program made of the name meanwhile (deleted, moved, replaced or written
// to) stays, and the backup, this procedure's own, goes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

#include "engine/Cause.h"
#include "platform/Fault.h"
#include "platform/Files.h"

namespace Kelve {

// True when the procedure of one of the two files may make or take a name
// that the other uses: a name and its backup or temporary names, or the
// directory's shared temporary name beside any file. A-Z match either case.
bool AreSideNames(const std::string& a, const std::string& b);
// The same for names already folded by FoldedName, which a caller that
// compares one name with many folds once.
bool AreFoldedSideNames(std::string_view x, std::string_view y);
// A-Z in lower case.
std::string FoldedName(std::string name);

// The folded names of many files, for the question whether a name is a side
// name of any of them (AreFoldedSideNames) in a few lookups, whatever their
// number. Each name added is removed once; a name may be added twice.
class SideNameIndex {
 public:
  void Add(const std::string& folded);
  void Remove(const std::string& folded);
  // True when AreFoldedSideNames holds for `folded` and a name added.
  bool Clashes(const std::string& folded) const;

 private:
  void Change(const std::string& folded, bool add);
  std::unordered_map<std::string, std::size_t> names_;
  // The directory parts of the names, and of those that are the
  // directory's shared temporary name.
  std::unordered_map<std::string, std::size_t> directories_;
  std::unordered_map<std::string, std::size_t> sharedNames_;
};

class Budget;

class Transaction {
 public:
  // `budget` gives out the directory's shared temporary name among the
  // files of the run; without one, the name's exclusive create alone keeps
  // two files off it.
  explicit Transaction(std::string path, Budget* budget = nullptr);
  // Rolls back unless committed.
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  const std::string& path() const { return path_; }
  const std::string& backupPath() const { return backupPath_; }
  // The file's size as the backup found it.
  std::uint64_t size() const { return original_.size; }

  // Opens the file and keeps it in hand until the commit or the rollback is
  // over, so that no other run of the program takes it meanwhile.
  [[nodiscard]] bool Open(platform::File::Access access);
  platform::File& held() { return held_; }
  // The file's identity as opened (until the backup, then as backed up).
  const platform::FileIdentity& identity() const { return original_; }

  // Makes the backup of the file held: a hard link where the file system
  // allows one and `mayLink` says so, else a copy with the file's bytes,
  // time stamp and permission bits. The file must not have changed since it
  // was opened. Only under a free name: a taken name
  // refuses the file, and a link that fails for any other reason than a
  // file system without links is no reason for a copy.
  [[nodiscard]] bool Backup(bool mayLink);

  // The file operations of the procedure count here.
  platform::FaultCounter* faults() { return &faults_; }

  // Creates the temporary file, under the first free one of the file's
  // temporary names, with the owner, group and bits of the file held. The
  // last of them is one per directory: while one file of the run holds it,
  // from choosing it until its rename, another that needs it fails at once
  // with NameInUse, to be tried again once it is free. CreateFile when no
  // name could be made.
  [[nodiscard]] Cause CreateTemporary();
  platform::File& temporary() { return temporary_.file(); }

  // True while the name still leads to the file held, and no other program
  // has written to it, resized it or renamed it since the backup.
  [[nodiscard]] bool FileAsRead();

  // Flushes the temporary file's data to the disk; where a group's data are
  // flushed together, the group's flush stands for it. A full disk can show
  // only here.
  [[nodiscard]] Cause FlushData();
  void DataFlushed() { dataFlushed_ = true; }
  bool IsDataFlushed() const { return dataFlushed_; }
  // The device that the file is on.
  std::uint64_t device() const { return original_.device; }

  // Lets the temporary file take the file's name, once it is sure that the
  // file and its backup are still those it made. Its data and then its
  // directory must have been flushed. The cause of the failure, None if
  // there was none.
  [[nodiscard]] Cause Replace();
  bool IsReplaced() const { return renamed_; }

  // Once the directory has been flushed after the replace: deletes the
  // backup, and the file is done. When `backupMustGo`, a backup that cannot
  // be deleted fails the commit, and the rollback then gives it the name
  // back: a kelved file is not done while its plain text lies beside it.
  [[nodiscard]] Cause Commit(bool backupMustGo);
  bool IsCommitted() const { return committed_; }

  // Undoes what the procedure did, and only that: the temporary file goes;
  // if the procedure replaced the name, the backup takes it back in one
  // step; if not, whatever another program made of the name stays, and the
  // backup, a second name or a copy of the procedure's own, goes.
  void Rollback() noexcept;

 private:
  void Undo();
  void ReleaseSharedName();
  // FileAsRead, with what the name showed in `now`.
  bool NameAsRead(platform::FileIdentity& now);
  // The backup's name still leads to the backup this procedure made.
  bool BackupIsOwn();
  // The file as found after its backup, `now`, is as opened: it becomes the
  // state that the replace compares against.
  bool Unwritten(const platform::FileIdentity& now);

  platform::FaultCounter faults_;
  std::string path_;
  std::string backupPath_;
  Budget* budget_;
  bool sharedNameHeld_ = false;
  bool backupMade_ = false;
  bool backupLinked_ = false;
  bool committed_ = false;
  bool dataFlushed_ = false;
  bool renamed_ = false;
  platform::FileIdentity original_;
  platform::FileIdentity backup_;
  platform::FileIdentity result_;
  // Closed as the transaction goes, once its rollback is over: until then
  // they keep other runs off the file and its side files.
  platform::File held_;
  platform::File backupCopy_;
  platform::NewFile temporary_;
};

}  // namespace Kelve
