// File operations on POSIX. Only regular files are opened; a file counts as
// read-only when all its write permission bits are clear, also for root. New
// files are created exclusively and never through a symbolic link, and a
// rename never replaces an existing file.
#include "platform/Files.h"

#include <cerrno>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Fault.h"

namespace platform {

namespace {

constexpr mode_t kWriteBits = S_IWUSR | S_IWGRP | S_IWOTH;
constexpr mode_t kPermissionBits = 07777;

int Fd(std::intptr_t handle) { return static_cast<int>(handle); }

// The DOS date-time form of a time in local time; false before 1980 or past
// what its 7-bit year can hold.
bool ToDosTime(std::time_t time, std::uint32_t& dos) {
  struct tm local {};
  if (::localtime_r(&time, &local) == nullptr) return false;
  int year = local.tm_year + 1900;
  if (year < 1980 || year > 2107) return false;
  std::uint32_t date = static_cast<std::uint32_t>(((year - 1980) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
  std::uint32_t clock = static_cast<std::uint32_t>((local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2));
  dos = (date << 16) | clock;
  return true;
}

}  // namespace

EntryKind KindOf(const std::string& path) {
  if (FileOperationFails()) return EntryKind::Other;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR ? EntryKind::Missing : EntryKind::Other;
  if (S_ISREG(st.st_mode)) return EntryKind::Regular;
  if (S_ISDIR(st.st_mode)) return EntryKind::Directory;
  return EntryKind::Other;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool SetTimeStamp(const std::string& path, const TimeStamp& stamp) {
  if (FileOperationFails()) return false;
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(stamp.seconds);
  times[1].tv_nsec = stamp.nanoseconds;
  return ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

bool Delete(const std::string& path) {
  if (FileOperationFails()) return false;
  return ::unlink(path.c_str()) == 0;
}

bool Rename(const std::string& from, const std::string& to) {
  if (FileOperationFails()) return false;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // File systems without RENAME_NOREPLACE: a hard link fails on an existing
  // name just the same, and the old name then goes.
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  ::unlink(from.c_str());
  return true;
}

bool SyncFile(const std::string& path) {
  if (FileOperationFails()) return false;
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  return ::close(fd) == 0 && ok;
}

bool SyncDirectoryOf(const std::string& path) {
  if (FileOperationFails()) return false;
  std::string::size_type slash = path.rfind('/');
  std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  return ::close(fd) == 0 && ok;
}

bool File::Open(const std::string& path, Access access, File& file) {
  file.Close();
  if (FileOperationFails()) return false;
  // O_NONBLOCK keeps a FIFO from blocking the open; such an entry is refused
  // straight after by the regular-file test.
  int flags = (access == Access::ReadWrite ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) return false;
  struct stat st {};
  bool usable = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (access == Access::ReadWrite && (st.st_mode & kWriteBits) == 0) usable = false;
  if (usable) {
    int status = ::fcntl(fd, F_GETFL);
    usable = status != -1 && ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) == 0;
  }
  if (!usable) {
    ::close(fd);
    return false;
  }
  file.handle_ = fd;
  return true;
}

bool File::Create(const std::string& path, std::uint32_t permissions, File& file) {
  file.Close();
  if (FileOperationFails()) return false;
  mode_t mode = static_cast<mode_t>(permissions & kPermissionBits);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0777);
  if (fd < 0) return false;
  // The umask may have taken bits away; the new file gets exactly the bits asked for.
  if (::fchmod(fd, mode) != 0) {
    ::close(fd);
    ::unlink(path.c_str());
    return false;
  }
  file.handle_ = fd;
  return true;
}

bool File::Read(std::span<std::uint8_t> buffer, std::size_t& got) {
  got = 0;
  if (FileOperationFails()) return false;
  while (got < buffer.size()) {
    ssize_t n = ::read(Fd(handle_), buffer.data() + got, buffer.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

bool File::Write(std::span<const std::uint8_t> data) {
  if (FileOperationFails()) return false;
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(Fd(handle_), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool File::Size(std::uint64_t& size) {
  if (FileOperationFails()) return false;
  struct stat st {};
  if (::fstat(Fd(handle_), &st) != 0) return false;
  size = static_cast<std::uint64_t>(st.st_size);
  return true;
}

bool File::Permissions(std::uint32_t& permissions) {
  if (FileOperationFails()) return false;
  struct stat st {};
  if (::fstat(Fd(handle_), &st) != 0) return false;
  permissions = st.st_mode & kPermissionBits;
  return true;
}

bool File::GetTimeStamp(TimeStamp& stamp) {
  if (FileOperationFails()) return false;
  struct stat st {};
  if (::fstat(Fd(handle_), &st) != 0 || !ToDosTime(st.st_mtim.tv_sec, stamp.dos)) return false;
  stamp.seconds = st.st_mtim.tv_sec;
  stamp.nanoseconds = static_cast<std::int32_t>(st.st_mtim.tv_nsec);
  return true;
}

bool File::Sync() {
  if (FileOperationFails()) return false;
  return ::fsync(Fd(handle_)) == 0;
}

bool File::Close() {
  if (handle_ < 0) return true;
  int fd = Fd(handle_);
  handle_ = -1;
  bool failed = FileOperationFails();
  return ::close(fd) == 0 && !failed;
}

namespace {

// Matches a name against a pattern in which `*` stands for any run of bytes
// and `?` for any one byte; every other byte stands for itself.
bool Matches(const char* pattern, const char* name) {
  const char* starPattern = nullptr;
  const char* starName = nullptr;
  while (*name) {
    if (*pattern == '*') {
      starPattern = ++pattern;
      starName = name;
    } else if (*pattern == '?' || *pattern == *name) {
      ++pattern;
      ++name;
    } else if (starPattern) {
      pattern = starPattern;
      name = ++starName;
    } else {
      return false;
    }
  }
  while (*pattern == '*') ++pattern;
  return *pattern == '\0';
}

}  // namespace

bool FindFiles(const std::string& mask, std::vector<FoundEntry>& entries) {
  entries.clear();
  if (FileOperationFails()) return false;
  std::string::size_type slash = mask.rfind('/');
  std::string prefix = slash == std::string::npos ? "" : mask.substr(0, slash + 1);
  std::string pattern = slash == std::string::npos ? mask : mask.substr(slash + 1);
  DIR* directory = ::opendir(prefix.empty() ? "." : prefix.c_str());
  if (directory == nullptr) return false;
  while (struct dirent* entry = ::readdir(directory)) {
    if (!Matches(pattern.c_str(), entry->d_name)) continue;
    FoundEntry found;
    found.name = entry->d_name;
    found.path = prefix + found.name;
    struct stat st {};
    found.directory = ::lstat(found.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    entries.push_back(std::move(found));
  }
  ::closedir(directory);
  return true;
}

std::string ExecutablePath() {
  char buffer[4096];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return {};
  return std::string(buffer, static_cast<std::size_t>(n));
}

}  // namespace platform
