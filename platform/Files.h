// The file-system operations the program needs, with the guarantees it relies
// on: regular files only, new files created exclusively, renames that never
// replace an existing file. Every operation passes through the fault seam of
// Fault.h so that tests can make any one of them fail.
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
EntryKind KindOf(const std::string& path);

bool Exists(const std::string& path);

// A last-write time. `dos` is the time in DOS date-time form (local time,
// 2-second steps, date in the high half); the other fields carry the full
// resolution where the platform has it.
struct TimeStamp {
  std::uint32_t dos = 0;
  std::int64_t seconds = 0;
  std::int32_t nanoseconds = 0;
};

bool SetTimeStamp(const std::string& path, const TimeStamp& stamp);

bool Delete(const std::string& path);

// Renames a file; fails rather than replace an existing file under `to`.
bool Rename(const std::string& from, const std::string& to);

// Flushes a file's data to the disk.
bool SyncFile(const std::string& path);

// Flushes the directory that holds `path`, so that a rename in it is durable.
bool SyncDirectoryOf(const std::string& path);

// An open file; closed when the object goes.
class File {
 public:
  enum class Access {
    Read,           // an existing file opened for reading
    ReadWrite,      // an existing file opened for reading and writing
    ReadExclusive,  // an existing file opened for reading, no other access meanwhile
  };

  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Opens an existing regular file; never follows a symbolic link.
  static bool Open(const std::string& path, Access access, File& file);
  // Creates a new file that did not exist, with the given permission bits.
  static bool Create(const std::string& path, std::uint32_t permissions, File& file);

  // Reads until the buffer is full or the file ends; `got` is the count read.
  bool Read(std::span<std::uint8_t> buffer, std::size_t& got);
  bool Write(std::span<const std::uint8_t> data);
  bool Size(std::uint64_t& size);
  bool Permissions(std::uint32_t& permissions);
  // The last-write time; false when it cannot be read or has no DOS form
  // (before 1980).
  bool GetTimeStamp(TimeStamp& stamp);
  bool Sync();
  bool Close();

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

  static bool Create(const std::string& path, std::uint32_t permissions, NewFile& file);
  // Takes charge of a closed file that this program created under `path`.
  static NewFile Adopt(const std::string& path);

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
// in the order the directory gives them. False when the search could not be
// made at all.
bool FindFiles(const std::string& mask, std::vector<FoundEntry>& entries);

// The path of the running executable.
std::string ExecutablePath();

}  // namespace platform
