// The file-system operations the program needs, with the guarantees it relies
// on: regular files only, new files created exclusively, renames that never
// replace an existing file unless asked to. Every operation that can fail a
// procedure passes through the fault seam of Fault.h, so that tests can make
// any one of them fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace platform {

enum class EntryKind { Missing, Regular, Directory, Other };

// What kind of entry a path names, without following a symbolic link; Other
// also when the entry exists but cannot be examined.
[[nodiscard]] EntryKind KindOf(const std::string& path);

[[nodiscard]] bool Exists(const std::string& path);

// The directory part of a path, with its separator ("docs/" for
// "docs/a.txt"); empty for a bare name.
std::string DirectoryPart(const std::string& path);

// The separator that joins a folder's path and a name in it.
#if defined(_WIN32)
inline constexpr char kSeparator = '\\';
#else
inline constexpr char kSeparator = '/';
#endif

// A last-write time at the platform's full resolution. Any date is accepted.
struct TimeStamp {
  std::int64_t seconds = 0;
  std::int32_t nanoseconds = 0;
  bool operator==(const TimeStamp&) const = default;
};

// Which file a name leads to, and the state that any write or rename of it
// changes: its size, its last-write time and its change time.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t index = 0;
  std::uint64_t size = 0;
  std::uint64_t links = 0;
  TimeStamp written;
  TimeStamp changed;

  [[nodiscard]] bool SameFile(const FileIdentity& other) const {
    return device == other.device && index == other.index;
  }
  // The same file, not written to, resized or renamed since.
  [[nodiscard]] bool Unchanged(const FileIdentity& other) const {
    return SameFile(other) && size == other.size && written == other.written && changed == other.changed;
  }
};

// The identity of the entry a path names, without following a symbolic link;
// false when there is none or it cannot be examined.
[[nodiscard]] bool IdentityOf(const std::string& path, FileIdentity& identity);

// Sets the last-write time; false when the file system refuses it.
[[nodiscard]] bool SetTimeStamp(const std::string& path, const TimeStamp& stamp);

[[nodiscard]] bool Delete(const std::string& path);

// Renames a file; fails rather than replace an existing file under `to`.
[[nodiscard]] bool Rename(const std::string& from, const std::string& to);

// Renames a file in one step over the file that `to` names.
[[nodiscard]] bool RenameOver(const std::string& from, const std::string& to);

// Where a replace stopped: done, the name found holding another file than
// `expected`, or the step that failed.
enum class ReplaceStep { Done, Changed, Delete, Rename };

// Lets `from` take the name of the file under `path` in one step, the old
// file going with it: the name holds the old file or the new one, and is
// never empty. On Windows the file is replaced only while no other program
// holds it and it is still `expected`; on POSIX, where a rename over a name
// takes whatever the name holds, the caller checks the identity just
// before.
[[nodiscard]] ReplaceStep ReplaceName(const std::string& path, const std::string& from, const FileIdentity& expected);

// True where a file that this process holds open keeps its name: it can be
// neither deleted nor renamed over until it is closed (Windows).
#if defined(_WIN32)
inline constexpr bool kOpenFilesKeepTheirNames = true;
#else
inline constexpr bool kOpenFilesKeepTheirNames = false;
#endif

// How an attempt at a second name went: made; refused because the name is
// taken; impossible where the file system has no hard links for this file
// (none at all, another device, too many links, or not allowed to this
// user); or failed otherwise.
enum class LinkResult { Made, NameTaken, NoLinks, Failed };

// Gives an existing file a second name, never replacing an existing one.
[[nodiscard]] LinkResult HardLink(const std::string& existing, const std::string& link);

// The identity of a directory given by its directory part ("" for the
// current one), following symbolic links, so that two paths to one
// directory give one identity.
[[nodiscard]] bool DirectoryIdentity(const std::string& directoryPart, FileIdentity& identity);

// Flushes the directory that holds `path`, so that the names made and
// removed in it are durable. Outside the fault seam unless `counted`: a
// flush that serves several files' procedures is counted in each of them
// by its caller.
[[nodiscard]] bool SyncDirectoryOf(const std::string& path, bool counted = true);

// One flush of a whole file system, where the platform has one that reports
// what went wrong: syncfs on Linux 5.8 and later, which reports every write
// error of the file system since the flush was opened (other programs' as
// well). Opened before the writes that it is to cover.
class FileSystemFlush {
 public:
  FileSystemFlush() = default;
  FileSystemFlush(const FileSystemFlush&) = delete;
  FileSystemFlush& operator=(const FileSystemFlush&) = delete;
  ~FileSystemFlush();

  // Opens the file system that holds the directory given by its directory
  // part; false where there is no such flush.
  [[nodiscard]] bool Open(const std::string& directoryPart);
  // The device of the file system opened.
  std::uint64_t device() const { return device_; }
  // Writes every changed file of the file system to the disk; false when
  // the flush, or any write since the last one, failed. Outside the fault
  // seam: it serves several files' procedures, and is counted in each of
  // them by its caller.
  [[nodiscard]] bool Flush();

 private:
  std::intptr_t handle_ = -1;
  std::uint64_t device_ = 0;
};

// An open file; closed when the object goes.
class File {
 public:
  enum class Access {
    Read,       // an existing file opened for reading
    ReadWrite,  // an existing file opened for reading and writing
    // An existing file opened for reading that other runs may read as
    // well but not change: held with a shared lock on POSIX, and on
    // Windows, as for Read, shared with readers only.
    ReadShared,
  };

  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Opens an existing regular file; never follows a symbolic link. While it
  // is open, no other run of this program opens it: it holds an advisory
  // lock on POSIX (where the file system has locks; NFS drops it when any
  // descriptor of the file closes, so keep every one open until the end),
  // and on Windows other programs may read the file but not write or
  // delete it. On Windows a file opened for writing opens only while every
  // other program that holds it shares deleting, so that its backup can
  // always go again. Fails on a file that another run holds. `identity`
  // gets the file's identity as opened.
  [[nodiscard]] static bool Open(const std::string& path, Access access, File& file, FileIdentity& identity);
  [[nodiscard]] static bool Open(const std::string& path, Access access, File& file) {
    FileIdentity identity;
    return Open(path, access, file, identity);
  }
  // Creates a new file that did not exist, with the owner, group, permission
  // bits and extended attributes of `model` where the process may set them,
  // locked as Open locks. Where the owner could be set (the process may give
  // files away, on a file system that keeps owners) and setting it fails,
  // the file goes again and the create fails. `made` is the new file's
  // identity as created.
  [[nodiscard]] static bool CreateLike(const std::string& path, File& model, File& file, FileIdentity& made);

  // Reads until the buffer is full or the file ends; `got` is the count read.
  [[nodiscard]] bool Read(std::span<std::uint8_t> buffer, std::size_t& got);
  [[nodiscard]] bool Write(std::span<const std::uint8_t> data);
  // Copies the whole file from its start to `target`'s position, leaving this
  // file's own position where it was; the fastest means the platform has.
  [[nodiscard]] bool CopyTo(File& target);
  [[nodiscard]] bool Size(std::uint64_t& size);
  [[nodiscard]] bool Identity(FileIdentity& identity);
  [[nodiscard]] bool GetTimeStamp(TimeStamp& stamp);
  // Flushes the file's data (and what is needed to read it back) to the disk.
  [[nodiscard]] bool Sync();
  // Starts writing a range back to the disk, so that a later Sync has little
  // left to do; with `wait`, also waits until the range is on the disk. Only
  // a hint: it cannot fail, and Sync reports what went wrong.
  void WriteBack(std::uint64_t offset, std::uint64_t length, bool wait);
  [[nodiscard]] bool Close();
  // Closes a file given up, whose close nothing depends on: outside the
  // fault seam, so that the count of a procedure's operations does not
  // depend on when its objects go.
  void Drop() noexcept;

 private:
  std::intptr_t handle_ = -1;
};

// A file this program created: deleted when the object goes, unless Keep()
// was called, so that no failure leaves a half-made file behind.
class NewFile {
 public:
  NewFile() = default;
  NewFile(NewFile&& other) noexcept;
  NewFile& operator=(NewFile&& other) noexcept;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile();

  [[nodiscard]] static bool CreateLike(const std::string& path, File& model, NewFile& file, FileIdentity& made);

  File& file() { return file_; }
  const std::string& path() const { return path_; }
  void Keep() { path_.clear(); }
  // Closes and deletes the file now.
  void Discard();

 private:
  File file_;
  std::string path_;
};

// One entry that a directory search reports: `path` is the mask's directory
// part followed by `name`.
struct FoundEntry {
  std::string path;
  std::string name;
  bool directory = false;
};

// Lists the entries matching a mask with `*` and `?` in its last component,
// in the order the directory gives them; a mask with a wildcard lists only
// regular files and directories (never a symbolic link, a FIFO, a device or
// a socket). False when the search could not be made at all.
[[nodiscard]] bool FindFiles(const std::string& mask, std::vector<FoundEntry>& entries);

// The identities of the program's own standard input, output and error
// where they are regular files (a redirection to or from a file).
std::vector<FileIdentity> StandardStreamFiles();

// True when, since ClearHandleShortage on this thread, a file or directory
// could not be opened or created on it because the process had no file
// handle left (EMFILE), so that the caller may try again with fewer files
// in hand.
void ClearHandleShortage();
[[nodiscard]] bool HadHandleShortage();

// The path of the running executable.
std::string ExecutablePath();

}  // namespace platform
