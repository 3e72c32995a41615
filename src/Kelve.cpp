#include "Kelve.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "Compress.h"
#include "Crypt.h"
#include "Output.h"
#include "Settings.h"
#include "platform/Console.h"
#include "platform/Files.h"

namespace Kelve {

namespace {

namespace Message {
constexpr std::string_view kFileAccess = "File access error";
constexpr std::string_view kAlreadyKelved = "Already kelved";
constexpr std::string_view kAlreadyUnkelved = "Already unkelved";
constexpr std::string_view kNoPassword = "Please enter a valid password!";
constexpr std::string_view kInvalidPassword = "Invalid password";
constexpr std::string_view kNoBackup = "Unable to create backup";
constexpr std::string_view kCreateFile = "Unable to create file";
constexpr std::string_view kDeleteFile = "Unable to delete file";
constexpr std::string_view kRenameFile = "Unable to access file";
constexpr std::string_view kCompress = "Unable to compress file";
constexpr std::string_view kDecompress = "Unable to decompress file";
constexpr std::string_view kTooLarge = "File is too large";
constexpr std::string_view kDamaged = "File is damaged";
}  // namespace Message

// The container's length field holds 32 bits: a larger file would not come back whole.
constexpr std::uint64_t kMaxPlainSize = 0xFFFFFFFFull;

constexpr std::string_view kBackupSuffix = ".bak";
constexpr char kMask = '*';

std::vector<std::uint8_t> workBuffer(kDefaultBufferSize);

std::string password;
std::function<std::string()> passwordReader = [] { return Output::ReadPassword(kMask); };

// The record of the file being processed: its backup, and whether the
// procedure has already taken the file's own bytes away from its name.
std::string backupName;
bool replaced = false;

void BeginFile() {
  backupName.clear();
  replaced = false;
}

Outcome Failure(std::string_view message) { return Outcome{false, std::string(message), false}; }

bool EnsurePassword() {
  if (password.empty()) password = passwordReader();
  return !password.empty();
}

// The first of the file's temporary names that is free.
std::optional<std::string> ChooseTempName(const std::string& path) {
  for (std::string name : {path + ".qtx", path + ".$$$", std::string("$$$$$.$$$")})
    if (!platform::Exists(name)) return name;
  return std::nullopt;
}

// Lets a finished temporary file take the file's name.
std::optional<Outcome> Replace(const std::string& path, platform::NewFile& next) {
  if (!platform::Delete(path)) return Failure(Message::kDeleteFile);
  replaced = true;
  if (!platform::Rename(next.path(), path)) return Failure(Message::kRenameFile);
  next.Keep();
  return std::nullopt;
}

// One file-to-file layer: writes the next form to a temporary file and lets
// it take the file's name.
using LayerFunction = std::function<bool(const std::string&, const std::string&)>;

std::optional<Outcome> ApplyLayer(const std::string& path, const LayerFunction& layer, std::string_view failure) {
  std::optional<std::string> temp = ChooseTempName(path);
  if (!temp) return Failure(Message::kCreateFile);
  if (!layer(path, *temp)) return Failure(failure);
  platform::NewFile next = platform::NewFile::Adopt(*temp);
  return Replace(path, next);
}

// The scramble layer: reads the source from its current position, writes
// `header` and the scrambled or unscrambled rest to a temporary file, and
// lets that take the file's name.
std::optional<Outcome> ScrambleLayer(const std::string& path, platform::File& source,
                                     std::span<const std::uint8_t> header, CheckPair check, Direction direction) {
  std::uint32_t permissions = 0;
  if (!source.Permissions(permissions)) return Failure(Message::kFileAccess);
  std::optional<std::string> temp = ChooseTempName(path);
  platform::NewFile next;
  if (!temp || !platform::NewFile::Create(*temp, permissions, next)) return Failure(Message::kCreateFile);
  if (!next.file().Write(header)) return Failure(Message::kCreateFile);
  if (!ScramblePass(source, next.file(), check, direction)) return Failure(Message::kFileAccess);
  if (!source.Close() || !next.file().Close()) return Failure(Message::kFileAccess);
  return Replace(path, next);
}

// The file holds its final form: make it durable before the backup goes.
std::optional<Outcome> Finish(const std::string& path) {
  if (!platform::SyncFile(path) || !platform::SyncDirectoryOf(path)) return Failure(Message::kFileAccess);
  platform::Delete(backupName);
  BeginFile();
  return std::nullopt;
}

bool IsRegularFile(const std::string& path) { return platform::KindOf(path) == platform::EntryKind::Regular; }

// Streams a file from its current position to its end through the work
// buffer, block by block: every block but the last is full.
template <typename Transform>
bool StreamBlocks(platform::File& from, platform::File& to, Transform&& transform) {
  for (;;) {
    std::size_t got = 0;
    if (!from.Read(workBuffer, got)) return false;
    if (got == 0) return true;
    std::span<std::uint8_t> block(workBuffer.data(), got);
    transform(block);
    if (!to.Write(block)) return false;
    if (got < workBuffer.size()) return true;
  }
}

}  // namespace

bool IsKelved(std::span<const std::uint8_t> firstBytes) {
  return firstBytes.size() >= kSignature.size() && std::equal(kSignature.begin(), kSignature.end(), firstBytes.begin());
}

CheckPair CheckBytes(std::string_view text) {
  CheckPair check{settings::kCheckStartP, settings::kCheckStartQ};
  const std::size_t n = text.size();
  for (std::size_t i = 1; i <= n; ++i) {
    const std::size_t c = static_cast<unsigned char>(text[i - 1]);
    check.p = static_cast<std::uint8_t>(check.p + c * i);
    check.q = static_cast<std::uint8_t>(check.q + c * (n - i + 1));
  }
  return check;
}

void SetBufferSize(std::size_t size) {
  workBuffer.assign(size, 0);
  workBuffer.shrink_to_fit();
}

std::size_t BufferSize() { return workBuffer.size(); }

void ScrambleBlock(std::span<std::uint8_t> block, std::uint8_t& a, std::uint8_t& b, Direction direction) {
  // The j-th byte of a block (from 1) uses a - j when j is odd and b + j when
  // it is even: kelve subtracts the first and adds the second, unkelve the
  // other way round. As one added delta this repeats every 256 bytes, so a
  // table of one period turns the loop into plain vector additions.
  const std::uint8_t a0 = a;
  const std::uint8_t b0 = b;
  const bool kelve = direction == Direction::Kelve;
  std::array<std::uint8_t, 256> delta;
  for (unsigned i = 0; i < delta.size(); ++i) {
    const unsigned j = i + 1;
    const std::uint8_t add = static_cast<std::uint8_t>(i % 2 == 0 ? j - a0 : b0 + j);
    delta[i] = kelve ? add : static_cast<std::uint8_t>(-add);
  }
  std::uint8_t* bytes = block.data();
  const std::size_t size = block.size();
  std::size_t at = 0;
  for (; at + delta.size() <= size; at += delta.size())
    for (std::size_t i = 0; i < delta.size(); ++i) bytes[at + i] = static_cast<std::uint8_t>(bytes[at + i] + delta[i]);
  for (std::size_t i = 0; at + i < size; ++i) bytes[at + i] = static_cast<std::uint8_t>(bytes[at + i] + delta[i]);
  a = static_cast<std::uint8_t>(a0 - size);
  b = static_cast<std::uint8_t>(b0 + size);
}

bool ScramblePass(platform::File& source, platform::File& target, CheckPair check, Direction direction) {
  std::uint8_t a = check.p;
  std::uint8_t b = check.q;
  return StreamBlocks(source, target, [&](std::span<std::uint8_t> block) { ScrambleBlock(block, a, b, direction); });
}

bool Backup(const std::string& path) {
  platform::File source;
  std::uint32_t permissions = 0;
  platform::TimeStamp stamp;
  if (!platform::File::Open(path, platform::File::Access::ReadExclusive, source) ||
      !source.Permissions(permissions) || !source.GetTimeStamp(stamp))
    return false;
  const std::string name = path + std::string(kBackupSuffix);
  platform::NewFile backup;
  if (!platform::NewFile::Create(name, permissions, backup)) return false;
  // The backup reaches the disk before the file is first replaced.
  if (!StreamBlocks(source, backup.file(), [](std::span<std::uint8_t>) {}) || !backup.file().Sync() || !backup.file().Close() || !source.Close() ||
      !platform::SetTimeStamp(name, stamp) || !platform::SyncDirectoryOf(name))
    return false;
  backup.Keep();
  backupName = name;
  return true;
}

void Rollback(const std::string& path) {
  if (backupName.empty()) return;
  const std::string name = std::exchange(backupName, std::string());
  if (!platform::Exists(name)) return;
  if (replaced || !platform::Exists(path)) {
    if (platform::Exists(path)) platform::Delete(path);
    platform::Rename(name, path);
  } else {
    platform::Delete(name);
  }
  replaced = false;
}

Outcome KelveFile(const std::string& path) {
  BeginFile();
  platform::File file;
  std::uint64_t size = 0;
  std::array<std::uint8_t, kSignature.size()> header{};
  std::size_t got = 0;
  if (!IsRegularFile(path) || !platform::File::Open(path, platform::File::Access::ReadWrite, file) ||
      !file.Size(size) || !file.Read(header, got))
    return Failure(Message::kFileAccess);
  if (got == header.size() && IsKelved(header)) return Failure(Message::kAlreadyKelved);
  if (size > kMaxPlainSize) return Failure(Message::kTooLarge);
  if (!EnsurePassword()) return Outcome{false, std::string(Message::kNoPassword), true};
  const CheckPair check = CheckBytes(password);
  if (!file.Close()) return Failure(Message::kFileAccess);

  if (!Backup(path)) return Failure(Message::kNoBackup);
  const Crypt::CipherKey key = Crypt::DefaultKey();
  auto encipher = [&](const std::string& from, const std::string& to) { return Crypt::EncipherFile(from, to, key); };
  if (auto failure = ApplyLayer(path, encipher, Message::kFileAccess)) return *failure;
  if (auto failure = ApplyLayer(path, Compress::CompressFile, Message::kCompress)) return *failure;

  if (!platform::File::Open(path, platform::File::Access::ReadWrite, file)) return Failure(Message::kFileAccess);
  std::array<std::uint8_t, kHeaderSize> kelvedHeader{};
  std::copy(kSignature.begin(), kSignature.end(), kelvedHeader.begin());
  kelvedHeader[kSignature.size()] = check.p;
  kelvedHeader[kSignature.size() + 1] = check.q;
  if (auto failure = ScrambleLayer(path, file, kelvedHeader, check, Direction::Kelve)) return *failure;
  if (auto failure = Finish(path)) return *failure;
  return Outcome{true, {}, false};
}

Outcome UnkelveFile(const std::string& path) {
  BeginFile();
  if (!IsRegularFile(path)) return Failure(Message::kFileAccess);
  if (!Backup(path)) return Failure(Message::kNoBackup);
  platform::File file;
  std::array<std::uint8_t, kHeaderSize> header{};
  std::size_t got = 0;
  if (!platform::File::Open(path, platform::File::Access::ReadWrite, file) || !file.Read(header, got))
    return Failure(Message::kFileAccess);
  if (!IsKelved(std::span(header.data(), got))) return Failure(Message::kAlreadyUnkelved);
  if (got < kHeaderSize) return Failure(Message::kDamaged);
  // The backup already exists while the prompt waits; should the user end the
  // program there, it goes too, since the file has not been touched.
  platform::DeleteOnInterrupt(backupName);
  const bool havePassword = EnsurePassword();
  platform::DeleteOnInterrupt("");
  if (!havePassword) return Outcome{false, std::string(Message::kNoPassword), true};
  const CheckPair check = CheckBytes(password);
  if (header[kSignature.size()] != check.p || header[kSignature.size() + 1] != check.q)
    return Failure(Message::kInvalidPassword);

  if (auto failure = ScrambleLayer(path, file, {}, check, Direction::Unkelve)) return *failure;
  if (auto failure = ApplyLayer(path, Compress::DecompressFile, Message::kDecompress)) return *failure;
  const Crypt::CipherKey key = Crypt::DefaultKey();
  auto decipher = [&](const std::string& from, const std::string& to) { return Crypt::DecipherFile(from, to, key); };
  if (auto failure = ApplyLayer(path, decipher, Message::kFileAccess)) return *failure;
  if (auto failure = Finish(path)) return *failure;
  return Outcome{true, {}, false};
}

void SetPasswordReader(std::function<std::string()> reader) { passwordReader = std::move(reader); }

void ForgetPassword() {
  volatile char* bytes = password.data();
  for (std::size_t i = 0; i < password.size(); ++i) bytes[i] = 0;
  password.clear();
}

}  // namespace Kelve
