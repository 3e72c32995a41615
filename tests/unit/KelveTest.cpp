// The per-file procedures with their backup and rollback, on real files.
#include "Kelve.h"

#include <chrono>
#include <filesystem>
#include <set>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "Compress.h"
#include "Crypt.h"
#include "TestSupport.h"
#include "platform/Fault.h"
#include "platform/Files.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Bytes;
using testing_support::MixedData;
using testing_support::ReadFile;
using testing_support::Snapshot;
using testing_support::WriteFile;

const std::string kPassword = "correct horse";

class ProcedureTest : public testing_support::ScratchTest {
 protected:
  void SetUp() override {
    Kelve::ForgetPassword();
    Kelve::SetBufferSize(Kelve::kDefaultBufferSize);
    UsePassword(kPassword);
    platform::FailFileOperation(0);
  }
  void TearDown() override {
    platform::FailFileOperation(0);
    Kelve::ForgetPassword();
  }

  void UsePassword(const std::string& password) {
    Kelve::ForgetPassword();
    prompts_ = 0;
    Kelve::SetPasswordReader([this, password] {
      ++prompts_;
      return password;
    });
  }

  // Runs an operation as the batch run does: a failure is rolled back.
  Kelve::Outcome Process(Kelve::Outcome (*operation)(const std::string&), const std::string& path) {
    Kelve::Outcome outcome = operation(path);
    platform::FailFileOperation(0);
    if (!outcome.success) Kelve::Rollback(path);
    return outcome;
  }

  int prompts_ = 0;
};

// A file's last-write time and permissions, to compare before and after.
struct Stamp {
  fs::file_time_type time;
  fs::perms perms;
  bool operator==(const Stamp&) const = default;
};

Stamp StampOf(const std::string& path) { return {fs::last_write_time(path), fs::symlink_status(path).permissions()}; }

void MakeReadOnly(const std::string& path) {
  fs::permissions(path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
}

TEST_F(ProcedureTest, KelveAndUnkelveRestoreTheBytes) {
  for (std::size_t size : {0u, 1u, 5u, 6u, 7u, 8u, 9999u, 10000u, 10001u, 300000u}) {
    const Bytes plain = MixedData(size, static_cast<std::uint32_t>(size));
    WriteFile("f", plain);
    ASSERT_TRUE(Kelve::KelveFile("f").success) << size;
    const Bytes kelved = ReadFile("f");
    ASSERT_TRUE(Kelve::IsKelved(kelved));
    ASSERT_TRUE(Kelve::UnkelveFile("f").success) << size;
    EXPECT_EQ(ReadFile("f"), plain) << size;
    EXPECT_EQ(Snapshot().size(), 1u) << "backup or temporary file left behind";
  }
  EXPECT_EQ(prompts_, 1);
}

TEST_F(ProcedureTest, KelvedFileIsHeaderLengthAndZlibStream) {
  const Bytes plain = MixedData(50000);
  WriteFile("f", plain);
  ASSERT_TRUE(Kelve::KelveFile("f").success);
  Bytes body = ReadFile("f");
  const Kelve::CheckPair check = Kelve::CheckBytes(kPassword);
  EXPECT_EQ(body[6], check.p);
  EXPECT_EQ(body[7], check.q);
  body.erase(body.begin(), body.begin() + Kelve::kHeaderSize);
  std::uint8_t a = check.p, b = check.q;
  Kelve::ScrambleBlock(body, a, b, Kelve::Direction::Unkelve);
  // What is left is the container of the enciphered file, byte for byte.
  WriteFile("plain", plain);
  ASSERT_TRUE(Crypt::EncipherFile("plain", "enciphered", Crypt::DefaultKey()));
  ASSERT_TRUE(Compress::CompressFile("enciphered", "expected"));
  EXPECT_EQ(body, ReadFile("expected"));
}

#ifndef _WIN32
// Windows files carry no permission bits; every new file gets normal attributes.
constexpr fs::perms kMode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;

TEST_F(ProcedureTest, PermissionBitsAreKeptAndNeverWidened) {
  WriteFile("f", "secret data");
  fs::permissions("f", kMode);
  ASSERT_TRUE(Kelve::Backup("f"));
  EXPECT_EQ(StampOf("f.bak").perms, kMode);
  EXPECT_EQ(StampOf("f.bak"), StampOf("f"));
  Kelve::Rollback("f");
  EXPECT_FALSE(fs::exists("f.bak"));
  // Each layer's temporary file gets the bits of the file it is made from.
  ASSERT_TRUE(Crypt::EncipherFile("f", "f.qtx", Crypt::DefaultKey()));
  EXPECT_EQ(StampOf("f.qtx").perms, kMode);
  ASSERT_TRUE(Compress::CompressFile("f.qtx", "f.$$$"));
  EXPECT_EQ(StampOf("f.$$$").perms, kMode);
  fs::remove("f.qtx");
  fs::remove("f.$$$");
  ASSERT_TRUE(Kelve::KelveFile("f").success);
  EXPECT_EQ(StampOf("f").perms, kMode);
  ASSERT_TRUE(Kelve::UnkelveFile("f").success);
  EXPECT_EQ(StampOf("f").perms, kMode);
}
#endif

TEST_F(ProcedureTest, PasswordIsAskedOnceAndNotForKelvedFiles) {
  WriteFile("a", "aaa");
  WriteFile("b", "bbb");
  ASSERT_TRUE(Kelve::KelveFile("a").success);
  UsePassword(kPassword);
  EXPECT_EQ(Process(Kelve::KelveFile, "a").message, "Already kelved");
  EXPECT_EQ(prompts_, 0);
  EXPECT_EQ(Process(Kelve::UnkelveFile, "b").message, "Already unkelved");
  EXPECT_EQ(prompts_, 0);
  EXPECT_TRUE(Kelve::KelveFile("b").success);
  EXPECT_TRUE(Kelve::UnkelveFile("a").success);
  EXPECT_EQ(prompts_, 1);
  EXPECT_EQ(Snapshot().size(), 2u);
}

TEST_F(ProcedureTest, EmptyPasswordIsFatal) {
  WriteFile("a", "aaa");
  UsePassword("");
  const auto before = Snapshot();
  Kelve::Outcome outcome = Process(Kelve::KelveFile, "a");
  EXPECT_FALSE(outcome.success);
  EXPECT_TRUE(outcome.fatal);
  EXPECT_EQ(outcome.message, "Please enter a valid password!");
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(ProcedureTest, WrongPasswordLeavesTheFileAsItWas) {
  WriteFile("a", MixedData(20000));
  ASSERT_TRUE(Kelve::KelveFile("a").success);
  const auto before = Snapshot();
  const Stamp stamp = StampOf("a");
  UsePassword("wrong");
  EXPECT_EQ(Process(Kelve::UnkelveFile, "a").message, "Invalid password");
  EXPECT_EQ(Snapshot(), before);
  EXPECT_EQ(StampOf("a"), stamp);
}

TEST_F(ProcedureTest, PasswordsWithTheSameCheckBytesAreInterchangeable) {
  // In a 3-byte password the middle byte is weighted by 2 in both sums, so
  // adding 128 to it changes neither.
  const std::string first = "x!y";
  const std::string second = "x\xA1y";
  ASSERT_EQ(Kelve::CheckBytes(first), Kelve::CheckBytes(second));
  WriteFile("a", "shared check bytes");
  UsePassword(first);
  ASSERT_TRUE(Kelve::KelveFile("a").success);
  UsePassword(second);
  ASSERT_TRUE(Kelve::UnkelveFile("a").success);
  EXPECT_EQ(ReadFile("a"), testing_support::ToBytes("shared check bytes"));
}

TEST_F(ProcedureTest, TemporaryNamesFallBackAndNeverOverwrite) {
  WriteFile("x", MixedData(30000));
  WriteFile("x.qtx", "one");
  ASSERT_TRUE(Kelve::KelveFile("x").success);
  WriteFile("x.$$$", "two");
  ASSERT_TRUE(Kelve::UnkelveFile("x").success);
  EXPECT_EQ(ReadFile("x"), MixedData(30000));
  WriteFile("$$$$$.$$$", "three");
  const auto before = Snapshot();
  EXPECT_EQ(Process(Kelve::KelveFile, "x").message, "Unable to create file");
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(ProcedureTest, ExistingBackupNameRefusesTheFile) {
  WriteFile("x", "data");
  WriteFile("x.bak", "an older backup");
  const auto before = Snapshot();
  EXPECT_EQ(Process(Kelve::KelveFile, "x").message, "Unable to create backup");
  EXPECT_EQ(Process(Kelve::UnkelveFile, "x").message, "Unable to create backup");
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(ProcedureTest, ReadOnlyFileIsRefusedUnchanged) {
  WriteFile("plain", "read only");
  WriteFile("kelved", "will be kelved");
  ASSERT_TRUE(Kelve::KelveFile("kelved").success);
  MakeReadOnly("plain");
  MakeReadOnly("kelved");
  const auto before = Snapshot();
  const Stamp stamp = StampOf("kelved");
  EXPECT_EQ(Process(Kelve::KelveFile, "plain").message, "File access error");
  EXPECT_EQ(Process(Kelve::UnkelveFile, "kelved").message, "File access error");
  EXPECT_EQ(Snapshot(), before);
  EXPECT_EQ(StampOf("kelved"), stamp);
}

#ifndef _WIN32
TEST_F(ProcedureTest, EntriesThatAreNoRegularFilesAreNeverOpened) {
  WriteFile("target", "pointed at");
  fs::create_symlink("target", "link");
  ASSERT_EQ(::mkfifo("fifo", 0600), 0);
  for (const char* name : {"link", "fifo"}) {
    EXPECT_EQ(Process(Kelve::KelveFile, name).message, "File access error") << name;
    EXPECT_EQ(Process(Kelve::UnkelveFile, name).message, "File access error") << name;
  }
  EXPECT_TRUE(fs::is_symlink("link"));
  EXPECT_EQ(ReadFile("target"), testing_support::ToBytes("pointed at"));
  EXPECT_EQ(Snapshot().size(), 1u);
}
#endif

TEST_F(ProcedureTest, DamagedKelvedFileIsRolledBackToItsBytesAndTime) {
  WriteFile("x", MixedData(40000));
  ASSERT_TRUE(Kelve::KelveFile("x").success);
  Bytes damaged = ReadFile("x");
  damaged[damaged.size() / 2] ^= 0x40;
  WriteFile("x", damaged);
  const auto before = Snapshot();
  const Stamp stamp = StampOf("x");
  EXPECT_EQ(Process(Kelve::UnkelveFile, "x").message, "Unable to decompress file");
  EXPECT_EQ(Snapshot(), before);
  EXPECT_EQ(StampOf("x"), stamp);
}

TEST_F(ProcedureTest, ShortFilesWithTheSignature) {
  const Bytes signature(Kelve::kSignature.begin(), Kelve::kSignature.end());
  for (std::size_t extra : {0u, 1u}) {
    Bytes data = signature;
    if (extra == 1) data.push_back(0x11);
    WriteFile("s", data);
    const auto before = Snapshot();
    EXPECT_EQ(Process(Kelve::UnkelveFile, "s").message, "File is damaged");
    EXPECT_EQ(Process(Kelve::KelveFile, "s").message, "Already kelved");
    EXPECT_EQ(Snapshot(), before);
  }
  EXPECT_EQ(prompts_, 0);
}

TEST_F(ProcedureTest, FileOf4GiBIsRefusedBeforeAnythingChanges) {
  {
    platform::File file;
    ASSERT_TRUE(platform::File::Create("big", 0600, file));
  }
  fs::resize_file("big", std::uintmax_t{1} << 32);
  EXPECT_EQ(Process(Kelve::KelveFile, "big").message, "File is too large");
  EXPECT_EQ(fs::file_size("big"), std::uintmax_t{1} << 32);
  EXPECT_EQ(std::distance(fs::directory_iterator("."), fs::directory_iterator()), 1);
  EXPECT_EQ(prompts_, 0);
}

TEST_F(ProcedureTest, BackupNeedsATimeWithADosForm) {
  WriteFile("old", "from 1970");
  const std::chrono::sys_seconds year1975{std::chrono::sys_days{std::chrono::January / 2 / 1975}};
  fs::last_write_time("old", fs::file_time_type::clock::from_sys(year1975));
  EXPECT_FALSE(Kelve::Backup("old"));
  EXPECT_FALSE(fs::exists("old.bak"));
  EXPECT_EQ(Process(Kelve::KelveFile, "old").message, "Unable to create backup");
  EXPECT_EQ(Process(Kelve::UnkelveFile, "old").message, "Unable to create backup");
  EXPECT_EQ(Snapshot().size(), 1u);
}

// Every file operation of a procedure, made to fail in turn: after the
// rollback the directory holds what it held before, with the same bytes and
// times, or the procedure succeeded.
void FailEachOperation(Kelve::Outcome (*operation)(const std::string&), const std::string& path,
                       std::set<std::string>& messages) {
  const auto before = Snapshot();
  const Stamp stamp = StampOf(path);
  platform::FailFileOperation(0);
  ASSERT_TRUE(operation(path).success);
  const auto after = Snapshot();
  const unsigned count = platform::FileOperationCount();
  ASSERT_GT(count, 10u);
  // Back to the start for the sweep: the inverse procedure undoes the run.
  for (unsigned n = 1; n <= count; ++n) {
    for (const auto& entry : after) fs::remove(entry.first);
    for (const auto& [name, bytes] : before) WriteFile(name, bytes);
    fs::last_write_time(path, stamp.time);
    const Stamp written = StampOf(path);
    platform::FailFileOperation(n);
    Kelve::Outcome outcome = operation(path);
    platform::FailFileOperation(0);
    if (outcome.success) {
      // Only the deletion of the backup may fail unnoticed.
      auto now = Snapshot();
      now.erase(path + ".bak");
      EXPECT_EQ(now, after) << "operation " << n;
      continue;
    }
    messages.insert(outcome.message);
    Kelve::Rollback(path);
    EXPECT_EQ(Snapshot(), before) << "operation " << n << ": " << outcome.message;
    EXPECT_EQ(StampOf(path), written) << "operation " << n << ": " << outcome.message;
  }
}

TEST_F(ProcedureTest, EveryFailedOperationIsRolledBack) {
  const Bytes plain = MixedData(70000);
  WriteFile("x", plain);
  WriteFile("other", "unrelated");
  std::set<std::string> messages;
  FailEachOperation(Kelve::KelveFile, "x", messages);
  // Now the same for unkelve, starting from the kelved file.
  fs::remove("x.bak");
  WriteFile("x", plain);
  ASSERT_TRUE(Kelve::KelveFile("x").success);
  FailEachOperation(Kelve::UnkelveFile, "x", messages);
  const std::set<std::string> expected = {"File access error",       "Unable to create backup",
                                          "Unable to create file",   "Unable to delete file",
                                          "Unable to access file",   "Unable to compress file",
                                          "Unable to decompress file"};
  EXPECT_EQ(messages, expected);
}

}  // namespace
