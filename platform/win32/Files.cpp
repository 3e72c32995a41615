// File operations on Windows. A file to be replaced is opened sharing
// nothing, so that no other program reads, writes or deletes it while it is
// processed; new files are created with CREATE_NEW so that an existing name
// is never overwritten, and MoveFileW never replaces an existing file. Every
// name goes to the wide functions in its full `\\?\` form, so that a name
// outside the ANSI code page reaches the file it names and no best-fit
// neighbour, and a name Windows would change (a trailing dot, `CON.txt`)
// reaches it as found.
#include "platform/Files.h"

#include <windows.h>

#include <vector>

#include "platform/Fault.h"
#include "platform/Match.h"
#include "platform/win32/Text.h"

namespace platform {

using win32::FilePathW;

namespace {

HANDLE Handle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

thread_local bool handleShortage = false;

// A failed open or create: false, and noted when the process had no handle
// left.
bool NoteShortage() {
  if (GetLastError() == ERROR_TOO_MANY_OPEN_FILES) handleShortage = true;
  return false;
}

constexpr std::int64_t kTicksPerSecond = 10000000;
// Seconds from 1601, where Windows counts file times from, to 1970.
constexpr std::int64_t kEpochOffset = 11644473600;
// The piece size of a copy.
constexpr DWORD kCopyPiece = 1 << 17;
// How often a delete that meets a file held for a moment is tried again,
// and how long it waits before each try.
constexpr int kDeleteAttempts = 50;
constexpr DWORD kDeletePauseMs = 20;
// The longest path Windows has, in UTF-16 code units.
constexpr std::size_t kLongestPath = 32768;

TimeStamp StampOf(const FILETIME& time) {
  const std::int64_t ticks = static_cast<std::int64_t>(time.dwHighDateTime) << 32 | time.dwLowDateTime;
  return {ticks / kTicksPerSecond - kEpochOffset, static_cast<std::int32_t>(ticks % kTicksPerSecond * 100)};
}

// Windows has no change time in this form; the handle's sharing keeps other
// writers out while a file is processed.
FileIdentity IdentityFrom(const BY_HANDLE_FILE_INFORMATION& info) {
  FileIdentity identity;
  identity.device = info.dwVolumeSerialNumber;
  identity.index = static_cast<std::uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
  identity.size = static_cast<std::uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
  identity.links = info.nNumberOfLinks;
  identity.written = StampOf(info.ftLastWriteTime);
  return identity;
}

bool Seek(HANDLE file, std::int64_t to, DWORD method, std::int64_t* now) {
  LARGE_INTEGER distance, result;
  distance.QuadPart = to;
  if (!SetFilePointerEx(file, distance, &result, method)) return false;
  if (now != nullptr) *now = result.QuadPart;
  return true;
}

}  // namespace

EntryKind KindOf(const std::string& path) {
  if (FileOperationFails(FileOperation::Examine)) return EntryKind::Other;
  const DWORD attributes = GetFileAttributesW(FilePathW(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? EntryKind::Missing : EntryKind::Other;
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return EntryKind::Directory;
  if (attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) return EntryKind::Other;
  return EntryKind::Regular;
}

bool Exists(const std::string& path) { return GetFileAttributesW(FilePathW(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

std::string DirectoryPart(const std::string& path) {
  const std::string::size_type cut = path.find_last_of("\\/:");
  return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

namespace {

// The identity of a file or directory, opened for its attributes only: this
// open conflicts with no other program's sharing. `flags` says whether a
// link is followed.
bool IdentityByOpening(const std::string& path, DWORD flags, FileIdentity& identity) {
  HANDLE file =
      CreateFileW(FilePathW(path).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  const bool ok = GetFileInformationByHandle(file, &info) != 0;
  static_cast<void>(CloseHandle(file));  // opened for its attributes only
  if (ok) identity = IdentityFrom(info);
  return ok;
}

}  // namespace

bool IdentityOf(const std::string& path, FileIdentity& identity) {
  if (FileOperationFails(FileOperation::Examine)) return false;
  return IdentityByOpening(path, FILE_FLAG_OPEN_REPARSE_POINT, identity);
}

bool SetTimeStamp(const std::string& path, const TimeStamp& stamp) {
  if (FileOperationFails(FileOperation::SetTime)) return false;
  HANDLE file = CreateFileW(FilePathW(path).c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const std::int64_t ticks = (stamp.seconds + kEpochOffset) * kTicksPerSecond + stamp.nanoseconds / 100;
  FILETIME written{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  const bool ok = SetFileTime(file, nullptr, nullptr, &written) != 0;
  return CloseHandle(file) != 0 && ok;
}

// A file that another program holds only for a moment (another run that
// looks at it and lets go, a virus scanner, an indexer) is waited for, for
// a second at most.
bool Delete(const std::string& path) {
  if (FileOperationFails(FileOperation::Delete)) return false;
  const std::wstring name = FilePathW(path);
  for (int attempt = 0;; ++attempt) {
    if (DeleteFileW(name.c_str())) return true;
    if (GetLastError() != ERROR_SHARING_VIOLATION || attempt == kDeleteAttempts) return false;
    Sleep(kDeletePauseMs);
  }
}

bool Rename(const std::string& from, const std::string& to) {
  if (FileOperationFails(FileOperation::Rename)) return false;
  return MoveFileW(FilePathW(from).c_str(), FilePathW(to).c_str()) != 0;
}

// Windows keeps a deleted file under its name for as long as any program
// holds it open with delete sharing, and takes the name away only when the
// last handle goes; a rename onto that name fails meanwhile, and a delete
// then rename would leave the name empty once that program closes the file.
// So the file goes only when no other program holds it: an open with delete
// access that shares nothing fails while any other handle exists, whatever
// its share mode, and leaves the file as it was. Then the new file takes the
// name in one step, replacing the old: should another program open the old
// file in between, Windows refuses that replace. Either way the name holds
// the file it held or the new one, and is never empty, not for a moment.
ReplaceStep ReplaceName(const std::string& path, const std::string& from, const FileIdentity& expected) {
  if (FileOperationFails(FileOperation::Delete)) return ReplaceStep::Delete;
  const std::wstring name = FilePathW(path);
  HANDLE file = CreateFileW(name.c_str(), DELETE | FILE_READ_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    // Held open by another program: the file is where it was, and what
    // failed is the access to it, as when the rename is refused.
    return GetLastError() == ERROR_SHARING_VIOLATION ? ReplaceStep::Rename : ReplaceStep::Delete;
  }
  BY_HANDLE_FILE_INFORMATION info;
  const bool regular = GetFileInformationByHandle(file, &info) &&
                       !(info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
  // Checked while the handle keeps every other program out.
  const bool same = regular && IdentityFrom(info).SameFile(expected);
  static_cast<void>(CloseHandle(file));  // its work was to prove no one else holds the file
  if (!regular) return ReplaceStep::Delete;
  if (!same) return ReplaceStep::Changed;
  if (FileOperationFails(FileOperation::Rename)) return ReplaceStep::Rename;
  return MoveFileExW(FilePathW(from).c_str(), name.c_str(), MOVEFILE_REPLACE_EXISTING) ? ReplaceStep::Done
                                                                                       : ReplaceStep::Rename;
}

bool RenameOver(const std::string& from, const std::string& to) {
  if (FileOperationFails(FileOperation::Rename)) return false;
  return MoveFileExW(FilePathW(from).c_str(), FilePathW(to).c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

LinkResult HardLink(const std::string& existing, const std::string& link) {
  if (FileOperationFails(FileOperation::Link)) return LinkResult::Failed;
  if (HardLinksRefused()) return LinkResult::NoLinks;
  if (CreateHardLinkW(FilePathW(link).c_str(), FilePathW(existing).c_str(), nullptr)) return LinkResult::Made;
  switch (GetLastError()) {
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return LinkResult::NameTaken;
    case ERROR_INVALID_FUNCTION:  // FAT and exFAT
    case ERROR_NOT_SUPPORTED:
    case ERROR_NOT_SAME_DEVICE:
    case ERROR_TOO_MANY_LINKS:
      return LinkResult::NoLinks;
    default:
      return LinkResult::Failed;
  }
}

bool DirectoryIdentity(const std::string& directoryPart, FileIdentity& identity) {
  return IdentityByOpening(directoryPart.empty() ? std::string(".") : directoryPart, 0, identity);
}

// A directory's entries are made durable by the file system's own journal.
bool SyncDirectoryOf(const std::string&, bool counted) {
  return !counted || !FileOperationFails(FileOperation::SyncDirectory);
}

// Windows has no flush of a whole volume that an unprivileged program may
// make: each file is flushed alone.
FileSystemFlush::~FileSystemFlush() {
  if (handle_ != -1) static_cast<void>(CloseHandle(reinterpret_cast<HANDLE>(handle_)));
}
bool FileSystemFlush::Open(const std::string&) { return false; }
bool FileSystemFlush::Flush() { return false; }

bool File::Open(const std::string& path, Access access, File& file, FileIdentity& identity) {
  static_cast<void>(file.Close());  // what it held is given up
  if (FileOperationFails(FileOperation::Open)) return false;
  DWORD rights = GENERIC_READ;
  DWORD share = FILE_SHARE_READ;
  // A file opened for writing is one to be replaced, and is opened with
  // delete access and sharing nothing: it opens only while no other program
  // holds it, and no other program opens it until it is let go. A file that
  // another program holds fails here, before any backup exists. A backup
  // link made while another program held the file would stay in the folder,
  // its delete pending, until that program closed it, and would count as a
  // second link of the file meanwhile.
  if (access == Access::ReadWrite) {
    rights |= GENERIC_WRITE | DELETE;
    share = 0;
  }
  HANDLE handle =
      CreateFileW(FilePathW(path).c_str(), rights, share, nullptr, OPEN_EXISTING,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return NoteShortage();
  // Windows refuses write access to a read-only file; the attribute is
  // tested here as well, for file systems (and emulations) that let a
  // privileged user through.
  BY_HANDLE_FILE_INFORMATION info;
  const DWORD refused = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT |
                        (access == Access::ReadWrite ? FILE_ATTRIBUTE_READONLY : 0);
  if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &info) ||
      (info.dwFileAttributes & refused)) {
    static_cast<void>(CloseHandle(handle));  // refused: nothing was done with it
    return false;
  }
  identity = IdentityFrom(info);
  file.handle_ = reinterpret_cast<std::intptr_t>(handle);
  return true;
}

// Windows files carry no permission bits to copy. A new file keeps the
// attributes of the file it stands in for that say who sees it and who
// indexes it (hidden, system, not content-indexed), so that a hidden file
// stays hidden once kelved or restored; and it is marked for archiving, as
// every changed file is, so that backup tools take it. It shares nothing
// while it is open, which keeps other runs out as a lock would.
bool File::CreateLike(const std::string& path, File& like, File& file, FileIdentity& made) {
  static_cast<void>(file.Close());  // what it held is given up
  if (FileOperationFails(FileOperation::Create)) return false;
  constexpr DWORD kKept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(Handle(like.handle_), &info)) return false;
  HANDLE handle = CreateFileW(FilePathW(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              (info.dwFileAttributes & kKept) | FILE_ATTRIBUTE_ARCHIVE, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return NoteShortage();
  file.handle_ = reinterpret_cast<std::intptr_t>(handle);
  BY_HANDLE_FILE_INFORMATION madeInfo;
  if (!GetFileInformationByHandle(handle, &madeInfo)) {
    // No file of this create's is left behind.
    file.Drop();
    static_cast<void>(DeleteFileW(FilePathW(path).c_str()));
    return false;
  }
  made = IdentityFrom(madeInfo);
  return true;
}

bool File::Read(std::span<std::uint8_t> buffer, std::size_t& got) {
  got = 0;
  if (FileOperationFails(FileOperation::Read)) return false;
  while (got < buffer.size()) {
    DWORD read = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buffer.size() - got, 1u << 30));
    if (!ReadFile(Handle(handle_), buffer.data() + got, want, &read, nullptr)) return false;
    if (read == 0) break;
    got += read;
  }
  return true;
}

bool File::Write(std::span<const std::uint8_t> data) {
  if (FileOperationFails(FileOperation::Write)) return false;
  std::size_t done = 0;
  while (done < data.size()) {
    DWORD written = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 30));
    if (!WriteFile(Handle(handle_), data.data() + done, want, &written, nullptr) || written == 0) return false;
    done += written;
  }
  return true;
}

bool File::CopyTo(File& target) {
  if (FileOperationFails(FileOperation::Copy)) return false;
  HANDLE from = Handle(handle_);
  std::int64_t position = 0;
  if (!Seek(from, 0, FILE_CURRENT, &position) || !Seek(from, 0, FILE_BEGIN, nullptr)) return false;
  std::vector<std::uint8_t> piece(kCopyPiece);
  bool ok = true;
  for (;;) {
    DWORD read = 0;
    if (!ReadFile(from, piece.data(), kCopyPiece, &read, nullptr)) {
      ok = false;
      break;
    }
    if (read == 0) break;
    DWORD written = 0;
    if (!WriteFile(Handle(target.handle_), piece.data(), read, &written, nullptr) || written != read) {
      ok = false;
      break;
    }
  }
  return Seek(from, position, FILE_BEGIN, nullptr) && ok;
}

bool File::Size(std::uint64_t& size) {
  if (FileOperationFails(FileOperation::Examine)) return false;
  LARGE_INTEGER value;
  if (!GetFileSizeEx(Handle(handle_), &value)) return false;
  size = static_cast<std::uint64_t>(value.QuadPart);
  return true;
}

bool File::Identity(FileIdentity& identity) {
  if (FileOperationFails(FileOperation::Examine)) return false;
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(Handle(handle_), &info)) return false;
  identity = IdentityFrom(info);
  return true;
}

bool File::GetTimeStamp(TimeStamp& stamp) {
  if (FileOperationFails(FileOperation::Examine)) return false;
  FILETIME written;
  if (!GetFileTime(Handle(handle_), nullptr, nullptr, &written)) return false;
  stamp = StampOf(written);
  return true;
}

bool File::Sync() {
  if (FileOperationFails(FileOperation::Sync)) return false;
  CountFlush();
  return FlushFileBuffers(Handle(handle_)) != 0;
}

// Windows writes a file back on its own; the final flush waits for the rest.
void File::WriteBack(std::uint64_t, std::uint64_t, bool) {}

bool File::Close() {
  if (handle_ == -1) return true;
  HANDLE handle = Handle(handle_);
  handle_ = -1;
  const bool failed = FileOperationFails(FileOperation::Close);
  return CloseHandle(handle) != 0 && !failed;
}

void File::Drop() noexcept {
  if (handle_ == -1) return;
  static_cast<void>(CloseHandle(Handle(handle_)));  // given up
  handle_ = -1;
}

namespace {

// Two characters are the same when Windows's own ordinal case folding says
// so (`ω` and `Ω` are).
bool SameCharacter(std::string_view a, std::string_view b) {
  const std::wstring x = win32::Utf16(a);
  const std::wstring y = win32::Utf16(b);
  return CompareStringOrdinal(x.data(), static_cast<int>(x.size()), y.data(), static_cast<int>(y.size()), TRUE) ==
         CSTR_EQUAL;
}

}  // namespace

// Only the long name counts, never an 8.3 alias.
const MatchRules& NameRules() {
  static const MatchRules rules{true, true, SameCharacter};
  return rules;
}

bool FindFiles(const std::string& mask, std::vector<FoundEntry>& entries) {
  entries.clear();
  if (FileOperationFails(FileOperation::Find)) return false;
  const std::string prefix = DirectoryPart(mask);
  std::string pattern = mask.substr(prefix.size());
  // The file system also matches a mask against 8.3 aliases, so that
  // "*.txt" finds "c.txtx" through "C~1.TXT"; with a wildcard, every entry
  // is listed and only the long names that the program's own matcher
  // accepts are kept. A name without one is the file the user named, even
  // by its alias; as everywhere in Windows, `name.` means `name`.
  const bool wild = pattern.find_first_of("*?") != std::string::npos;
  // A mask that ends in a dot, such as `*.`, takes names without an
  // extension: those without a dot that match the rest of it.
  const bool noExtension = wild && pattern.size() > 1 && pattern.back() == '.';
  if (noExtension) pattern.pop_back();
  if (!wild)
    while (pattern.size() > 1 && pattern.back() == '.') pattern.pop_back();
  WIN32_FIND_DATAW data;
  HANDLE search = FindFirstFileW(FilePathW(prefix + (wild ? std::string("*") : pattern)).c_str(), &data);
  if (search == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_NO_MORE_FILES;
  }
  do {
    FoundEntry found;
    found.name = win32::Utf8(data.cFileName);
    if (wild &&
        (!MaskMatches(found.name, pattern, NameRules()) || (noExtension && found.name.find('.') != std::string::npos)))
      continue;
    // A wildcard never matches a symbolic link or a junction (a reparse
    // point that names another file); placeholders and deduplicated files
    // are ordinary files.
    if (wild && (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
        IsReparseTagNameSurrogate(data.dwReserved0))
      continue;
    found.path = prefix + found.name;
    found.directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    entries.push_back(std::move(found));
  } while (FindNextFileW(search, &data));
  FindClose(search);
  return true;
}

std::vector<FileIdentity> StandardStreamFiles() {
  std::vector<FileIdentity> files;
  for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    const HANDLE handle = GetStdHandle(which);
    BY_HANDLE_FILE_INFORMATION info;
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE && GetFileType(handle) == FILE_TYPE_DISK &&
        GetFileInformationByHandle(handle, &info))
      files.push_back(IdentityFrom(info));
  }
  return files;
}

void ClearHandleShortage() { handleShortage = false; }

bool HadHandleShortage() { return handleShortage; }

std::string ExecutablePath() {
  // A path may be longer than MAX_PATH; the buffer grows until it fits.
  std::wstring buffer(MAX_PATH + 1, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return {};
    if (length < buffer.size()) return win32::Utf8(std::wstring_view(buffer.data(), length));
    if (buffer.size() >= kLongestPath) return {};
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace platform
