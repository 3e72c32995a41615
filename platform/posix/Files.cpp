// File operations on POSIX. Only regular files are opened; a file counts as
// read-only when all its write permission bits are clear, also for root. New
// files are created exclusively and never through a symbolic link, and a
// rename never replaces an existing file unless asked to.
#include "platform/Files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <vector>
#if defined(__linux__)
#include <sys/utsname.h>
#include <sys/xattr.h>
#endif

#include "platform/Fault.h"
#include "platform/Match.h"

namespace platform {

namespace {

constexpr mode_t kWriteBits = S_IWUSR | S_IWGRP | S_IWOTH;
constexpr mode_t kPermissionBits = 07777;
// The piece size of a copy made by reading and writing.
constexpr std::size_t kCopyPiece = 1 << 17;
// From this size on, a file opened is read with the kernel told that it
// goes from start to end: a larger read-ahead than the kernel's own 128 KiB.
constexpr off_t kSequentialHintSize = 1 << 20;
// The most that one write() call hands the kernel. From 2 MiB on, Linux
// fills the page cache with folios of 2 MiB, taken from the largest free
// blocks; on a virtual machine that gives free memory back to its host,
// those blocks come back slowly. Measured there, 256 MiB written after 3 s
// idle: 1.0 to 1.5 s in calls of 2, 4 or 8 MiB, 0.07 to 0.10 s in calls of
// 1 MiB or less; with no idle spell 0.19 s against 0.09 to 0.11 s.
constexpr std::size_t kWritePiece = 1 << 20;

int Fd(std::intptr_t handle) { return static_cast<int>(handle); }

thread_local bool handleShortage = false;

// Opens as ::open does, and notes a failure for want of a file handle.
int OpenNoting(const char* path, int flags, mode_t mode = 0) {
  const int fd = ::open(path, flags, mode);
  if (fd < 0 && errno == EMFILE) handleShortage = true;
  return fd;
}

TimeStamp StampOf(const struct timespec& time) {
  return {static_cast<std::int64_t>(time.tv_sec), static_cast<std::int32_t>(time.tv_nsec)};
}

FileIdentity IdentityFrom(const struct stat& st) {
  FileIdentity identity;
  identity.device = static_cast<std::uint64_t>(st.st_dev);
  identity.index = static_cast<std::uint64_t>(st.st_ino);
  identity.size = static_cast<std::uint64_t>(st.st_size);
  identity.links = static_cast<std::uint64_t>(st.st_nlink);
  identity.written = StampOf(st.st_mtim);
  identity.changed = StampOf(st.st_ctim);
  return identity;
}

// Takes the exclusive advisory lock that keeps two runs of the program off
// one file, or the shared one that keeps a run that would change it off,
// without waiting. True when it is held, or when the file system has no
// such locks (NFS also refuses an exclusive lock through a descriptor
// opened for reading only); false when another run holds it.
bool Lock(int fd, bool shared) {
  for (;;) {
    if (::flock(fd, (shared ? LOCK_SH : LOCK_EX) | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    return errno == ENOLCK || errno == EOPNOTSUPP || errno == EBADF || errno == EINVAL;
  }
}

// After a read or write that said EAGAIN on a file opened with O_NONBLOCK:
// clears the flag, so that the call may be made again and wait. False when
// the failure was another, or the flag cannot be cleared.
bool WaitsFromNowOn(int fd) {
  if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
  const int status = ::fcntl(fd, F_GETFL);
  return status != -1 && (status & O_NONBLOCK) != 0 && ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) == 0;
}

int Flush(int fd, bool dataOnly) {
  CountFlush();
#if defined(__linux__)
  if (dataOnly) return ::fdatasync(fd);
#else
  (void)dataOnly;
#endif
  return ::fsync(fd);
}

// Extended attributes, and with them access control lists, where the
// platform has them; a name the target cannot take is left out.
void CopyExtendedAttributes(int from, int to) {
#if defined(__linux__)
  ssize_t size = ::flistxattr(from, nullptr, 0);
  if (size <= 0) return;
  std::vector<char> names(static_cast<std::size_t>(size));
  size = ::flistxattr(from, names.data(), names.size());
  if (size <= 0) return;
  std::vector<char> value;
  for (std::size_t at = 0; at < static_cast<std::size_t>(size);) {
    const char* name = names.data() + at;
    at += std::char_traits<char>::length(name) + 1;
    ssize_t length = ::fgetxattr(from, name, nullptr, 0);
    if (length < 0) continue;
    value.resize(static_cast<std::size_t>(length));
    length = ::fgetxattr(from, name, value.data(), value.size());
    if (length >= 0) ::fsetxattr(to, name, value.data(), static_cast<std::size_t>(length), 0);
  }
#else
  (void)from;
  (void)to;
#endif
}

}  // namespace

EntryKind KindOf(const std::string& path) {
  if (FileOperationFails(FileOperation::Examine)) return EntryKind::Other;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return errno == ENOENT || errno == ENOTDIR ? EntryKind::Missing : EntryKind::Other;
  if (S_ISREG(st.st_mode)) return EntryKind::Regular;
  if (S_ISDIR(st.st_mode)) return EntryKind::Directory;
  return EntryKind::Other;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string DirectoryPart(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

bool IdentityOf(const std::string& path, FileIdentity& identity) {
  if (FileOperationFails(FileOperation::Examine)) return false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  identity = IdentityFrom(st);
  return true;
}

bool SetTimeStamp(const std::string& path, const TimeStamp& stamp) {
  if (FileOperationFails(FileOperation::SetTime)) return false;
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(stamp.seconds);
  times[1].tv_nsec = stamp.nanoseconds;
  return ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

bool Delete(const std::string& path) {
  if (FileOperationFails(FileOperation::Delete)) return false;
  return ::unlink(path.c_str()) == 0;
}

bool Rename(const std::string& from, const std::string& to) {
  if (FileOperationFails(FileOperation::Rename)) return false;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // File systems without RENAME_NOREPLACE: a hard link fails on an existing
  // name just the same, and the old name then goes.
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  // The file is under its new name either way.
  static_cast<void>(::unlink(from.c_str()));
  return true;
}

// A deleted name is gone at once on POSIX, whoever keeps the file open.
ReplaceStep ReplaceName(const std::string& path, const std::string& from, const FileIdentity&) {
  return RenameOver(from, path) ? ReplaceStep::Done : ReplaceStep::Rename;
}

bool RenameOver(const std::string& from, const std::string& to) {
  if (FileOperationFails(FileOperation::Rename)) return false;
  return ::rename(from.c_str(), to.c_str()) == 0;
}

LinkResult HardLink(const std::string& existing, const std::string& link) {
  if (FileOperationFails(FileOperation::Link)) return LinkResult::Failed;
  if (HardLinksRefused()) return LinkResult::NoLinks;
  // linkat without AT_SYMLINK_FOLLOW links the entry itself, never what a
  // symbolic link points to.
  if (::linkat(AT_FDCWD, existing.c_str(), AT_FDCWD, link.c_str(), 0) == 0) return LinkResult::Made;
  switch (errno) {
    case EEXIST:
      return LinkResult::NameTaken;
    case EPERM:  // no links on this file system, or not to this user's file
    case EXDEV:
    case EOPNOTSUPP:
    case EMLINK:
      return LinkResult::NoLinks;
    default:
      return LinkResult::Failed;
  }
}

bool DirectoryIdentity(const std::string& directoryPart, FileIdentity& identity) {
  struct stat st {};
  if (::stat(directoryPart.empty() ? "." : directoryPart.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  identity = IdentityFrom(st);
  return true;
}

bool SyncDirectoryOf(const std::string& path, bool counted) {
  if (counted && FileOperationFails(FileOperation::SyncDirectory)) return false;
  const std::string part = DirectoryPart(path);
  const std::string directory = part.empty() ? "." : part;
  int fd = OpenNoting(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = Flush(fd, false) == 0;
  return ::close(fd) == 0 && ok;
}

namespace {

// True on a kernel whose syncfs reports write errors (Linux 5.8 on).
bool SyncfsReports() {
#if defined(__linux__)
  struct utsname name {};
  if (::uname(&name) != 0) return false;
  unsigned major = 0;
  unsigned minor = 0;
  if (std::sscanf(name.release, "%u.%u", &major, &minor) != 2) return false;
  return major > 5 || (major == 5 && minor >= 8);
#else
  return false;
#endif
}

}  // namespace

FileSystemFlush::~FileSystemFlush() {
  if (handle_ >= 0) static_cast<void>(::close(static_cast<int>(handle_)));
}

bool FileSystemFlush::Open(const std::string& directoryPart) {
  if (handle_ >= 0 || !SyncfsReports()) return false;
  const int fd = OpenNoting(directoryPart.empty() ? "." : directoryPart.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    static_cast<void>(::close(fd));
    return false;
  }
  handle_ = fd;
  device_ = IdentityFrom(st).device;
  return true;
}

bool FileSystemFlush::Flush() {
#if defined(__linux__)
  if (handle_ < 0 || FileSystemFlushesFail()) return false;
  CountFlush();
  return ::syncfs(static_cast<int>(handle_)) == 0;
#else
  return false;
#endif
}

bool File::Open(const std::string& path, Access access, File& file, FileIdentity& identity) {
  static_cast<void>(file.Close());  // what it held is given up
  if (FileOperationFails(FileOperation::Open)) return false;
  // O_NONBLOCK keeps a FIFO from blocking the open; such an entry is refused
  // straight after by the regular-file test. On a regular file it changes
  // nothing (should a file system make a read say EAGAIN, the read clears
  // it), so it stays.
  int flags = (access == Access::ReadWrite ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = OpenNoting(path.c_str(), flags);
  if (fd < 0) return false;
  struct stat st {};
  bool usable = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (access == Access::ReadWrite && (st.st_mode & kWriteBits) == 0) usable = false;
  // Another run that holds the file is left alone with it.
  if (usable) usable = Lock(fd, access == Access::ReadShared);
  if (!usable) {
    static_cast<void>(::close(fd));  // opened for this check only
    return false;
  }
#if defined(POSIX_FADV_SEQUENTIAL)
  // Only a file longer than the kernel's own read-ahead gains by it.
  if (st.st_size >= kSequentialHintSize) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
  identity = IdentityFrom(st);
  file.handle_ = fd;
  return true;
}

namespace {

// Gives a new file, `made` as it was created, the owner and group of
// `owner`. Where the process may not give files away (EPERM, also from a
// file system that keeps no owners), it keeps at least the group if it may;
// any other failure is one. `changed` when the owner or the group was set.
bool SetOwner(int fd, const struct stat& made, const struct stat& owner, bool& changed) {
  changed = false;
  if (made.st_uid == owner.st_uid && made.st_gid == owner.st_gid) return true;
  if (FileOperationFails(FileOperation::SetOwner)) return false;
  changed = true;
  if (::fchown(fd, owner.st_uid, owner.st_gid) == 0) return true;
  if (errno != EPERM && errno != EINVAL && errno != EOPNOTSUPP) return false;
  const int groupOnly = ::fchown(fd, static_cast<uid_t>(-1), owner.st_gid);
  (void)groupOnly;  // a group this user is no member of stays the creator's
  return true;
}

// Creates `path` exclusively with exactly the bits asked for, whatever the
// umask, and locked; `owner` first (where the process may set it), since a
// change of owner clears the set-id bits. `made` is the new file's identity.
int CreateFile(const std::string& path, mode_t mode, const struct stat& owner, FileIdentity& made) {
  int fd = OpenNoting(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0777);
  if (fd < 0) return -1;
  struct stat st {};
  bool changed = false;
  bool done = ::fstat(fd, &st) == 0 && SetOwner(fd, st, owner, changed);
  // The bits are set where the umask or a change of owner left others.
  done = done && ((!changed && (st.st_mode & kPermissionBits) == mode) || ::fchmod(fd, mode) == 0);
  // Another run that found the new name may have locked it first.
  if (!done || !Lock(fd, false)) {
    // Already failing: the empty file just made goes again.
    static_cast<void>(::close(fd));
    static_cast<void>(::unlink(path.c_str()));
    return -1;
  }
  made = IdentityFrom(st);
  return fd;
}

}  // namespace

bool File::CreateLike(const std::string& path, File& model, File& file, FileIdentity& made) {
  static_cast<void>(file.Close());  // what it held is given up
  if (FileOperationFails(FileOperation::Create)) return false;
  struct stat st {};
  if (::fstat(Fd(model.handle_), &st) != 0) return false;
  int fd = CreateFile(path, st.st_mode & kPermissionBits, st, made);
  if (fd < 0) return false;
  CopyExtendedAttributes(Fd(model.handle_), fd);
  file.handle_ = fd;
  return true;
}

bool File::Read(std::span<std::uint8_t> buffer, std::size_t& got) {
  got = 0;
  if (FileOperationFails(FileOperation::Read)) return false;
  while (got < buffer.size()) {
    ssize_t n = ::read(Fd(handle_), buffer.data() + got, buffer.size() - got);
    if (n < 0) {
      if (errno == EINTR || WaitsFromNowOn(Fd(handle_))) continue;
      return false;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

bool File::Write(std::span<const std::uint8_t> data) {
  if (FileOperationFails(FileOperation::Write)) return false;
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(Fd(handle_), data.data() + done, std::min(data.size() - done, kWritePiece));
    if (n < 0) {
      if (errno == EINTR || WaitsFromNowOn(Fd(handle_))) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool File::CopyTo(File& target) {
  if (FileOperationFails(FileOperation::Copy)) return false;
  const int from = Fd(handle_);
  const int to = Fd(target.handle_);
  off_t at = 0;
#if defined(__linux__)
  // copy_file_range keeps the data in the kernel, or shares its blocks where
  // the file system can; reading at an explicit offset leaves this file's
  // position alone.
  for (;;) {
    ssize_t n = ::copy_file_range(from, &at, to, nullptr, std::size_t{1} << 30, 0);
    if (n > 0) continue;
    if (n == 0) return true;
    if (errno == EINTR) continue;
    if (at != 0 || (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)) return false;
    break;
  }
#endif
  std::vector<std::uint8_t> piece(kCopyPiece);
  for (;;) {
    ssize_t n = ::pread(from, piece.data(), piece.size(), at);
    if (n < 0) {
      if (errno == EINTR || WaitsFromNowOn(from)) continue;
      return false;
    }
    if (n == 0) return true;
    at += n;
    for (ssize_t done = 0; done < n;) {
      ssize_t written = ::write(to, piece.data() + done, static_cast<std::size_t>(n - done));
      if (written < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      done += written;
    }
  }
}

bool File::Size(std::uint64_t& size) {
  if (FileOperationFails(FileOperation::Examine)) return false;
  struct stat st {};
  if (::fstat(Fd(handle_), &st) != 0) return false;
  size = static_cast<std::uint64_t>(st.st_size);
  return true;
}

bool File::Identity(FileIdentity& identity) {
  if (FileOperationFails(FileOperation::Examine)) return false;
  struct stat st {};
  if (::fstat(Fd(handle_), &st) != 0) return false;
  identity = IdentityFrom(st);
  return true;
}

bool File::GetTimeStamp(TimeStamp& stamp) {
  if (FileOperationFails(FileOperation::Examine)) return false;
  struct stat st {};
  if (::fstat(Fd(handle_), &st) != 0) return false;
  stamp = StampOf(st.st_mtim);
  return true;
}

bool File::Sync() {
  if (FileOperationFails(FileOperation::Sync)) return false;
  return Flush(Fd(handle_), true) == 0;
}

void File::WriteBack(std::uint64_t offset, std::uint64_t length, bool wait) {
#if defined(__linux__)
  const unsigned flags =
      wait ? SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER : SYNC_FILE_RANGE_WRITE;
  ::sync_file_range(Fd(handle_), static_cast<off_t>(offset), static_cast<off_t>(length), flags);
#else
  (void)offset;
  (void)length;
  (void)wait;
#endif
}

bool File::Close() {
  if (handle_ < 0) return true;
  int fd = Fd(handle_);
  handle_ = -1;
  bool failed = FileOperationFails(FileOperation::Close);
  return ::close(fd) == 0 && !failed;
}

void File::Drop() noexcept {
  if (handle_ < 0) return;
  static_cast<void>(::close(Fd(handle_)));  // given up
  handle_ = -1;
}

bool FindFiles(const std::string& mask, std::vector<FoundEntry>& entries) {
  entries.clear();
  if (FileOperationFails(FileOperation::Find)) return false;
  const std::string prefix = DirectoryPart(mask);
  const std::string pattern = mask.substr(prefix.size());
  DIR* directory = ::opendir(prefix.empty() ? "." : prefix.c_str());
  if (directory == nullptr) {
    if (errno == EMFILE) handleShortage = true;
    return false;
  }
  // A wildcard never matches an entry that is no regular file (a symbolic
  // link, a FIFO, a device, a socket), just as the batch never takes a
  // directory; a name given without one is kept, and fails when opened.
  const bool wild = pattern.find_first_of("*?") != std::string::npos;
  // The stream is this call's own, so no other thread reads from it.
  while (struct dirent* entry = ::readdir(directory)) {  // NOLINT(concurrency-mt-unsafe)
    if (!MaskMatches(entry->d_name, pattern, NameRules())) continue;
    FoundEntry found;
    found.name = entry->d_name;
    found.path = prefix + found.name;
    // The listing's own type of the entry, where the file system gives it,
    // spares a look at each one.
    mode_t type = 0;
    if (entry->d_type == DT_REG) {
      type = S_IFREG;
    } else if (entry->d_type == DT_DIR) {
      type = S_IFDIR;
    } else if (entry->d_type != DT_UNKNOWN) {
      type = S_IFLNK;  // no regular file nor folder: what kind does not matter
    } else {
      struct stat st {};
      if (::lstat(found.path.c_str(), &st) == 0) type = st.st_mode & S_IFMT;
    }
    found.directory = S_ISDIR(type);
    if (wild && !(S_ISREG(type) || S_ISDIR(type))) continue;
    entries.push_back(std::move(found));
  }
  ::closedir(directory);
  return true;
}

// Byte for byte, with the file system's own case.
const MatchRules& NameRules() {
  static const MatchRules rules;
  return rules;
}

std::vector<FileIdentity> StandardStreamFiles() {
  std::vector<FileIdentity> files;
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) files.push_back(IdentityFrom(st));
  }
  return files;
}

void ClearHandleShortage() { handleShortage = false; }

bool HadHandleShortage() { return handleShortage; }

std::string ExecutablePath() {
  char buffer[4096];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return {};
  return std::string(buffer, static_cast<std::size_t>(n));
}

}  // namespace platform
