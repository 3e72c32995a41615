// The per-file procedures with their backup and rollback, on real files.
#include "engine/Kelve.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <tuple>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "Reference.h"
#include "platform/Fault.h"
#include "platform/Files.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Bytes;
using testing_support::MixedData;
using testing_support::ReadFile;
using testing_support::ReferenceKelve;
using testing_support::Snapshot;
using testing_support::WriteFile;

const std::string kPassword = "correct horse";

using Operation = Kelve::Outcome (Kelve::Engine::*)(const std::string&);
constexpr Operation kKelve = &Kelve::Engine::KelveFile;
constexpr Operation kUnkelve = &Kelve::Engine::UnkelveFile;
constexpr Operation kTest = &Kelve::Engine::TestFile;

class ProcedureTest : public testing_support::ScratchTest {
 public:
  void SetUp() override {
    UsePassword(kPassword);
    platform::FailFileOperation(0);
  }
  void TearDown() override {
    platform::FailFileOperation(0);
    platform::RefuseHardLinks(false);
    platform::ObserveFileOperations(nullptr);
  }

  void UsePassword(const std::string& password) {
    engine_.ForgetPassword();
    prompts_ = 0;
    engine_.SetPasswordReader([this, password] {
      ++prompts_;
      return password;
    });
  }

  Kelve::Outcome Run(Operation operation, const std::string& path) { return (engine_.*operation)(path); }
  // The kelved form of `plain`, made under the name "f".
  Bytes KelvedForm(const Bytes& plain) {
    WriteFile("f", plain);
    EXPECT_TRUE(Run(kKelve, "f").success);
    return ReadFile("f");
  }
  void Rollback(const std::string& path) { engine_.Rollback(path); }

  // Runs an operation as the batch run does: a failure is rolled back.
  Kelve::Outcome Process(Operation operation, const std::string& path) {
    Kelve::Outcome outcome = Run(operation, path);
    platform::FailFileOperation(0);
    if (!outcome.success) engine_.Rollback(path);
    return outcome;
  }

  Kelve::Engine engine_;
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
    ASSERT_TRUE(Run(kKelve, "f").success) << size;
    const Bytes kelved = ReadFile("f");
    ASSERT_TRUE(Kelve::IsKelved(kelved));
    ASSERT_TRUE(Run(kUnkelve, "f").success) << size;
    EXPECT_EQ(ReadFile("f"), plain) << size;
    EXPECT_EQ(Snapshot().size(), 1u) << "backup or temporary file left behind";
  }
  EXPECT_EQ(prompts_, 1);
}

// The streamed pass writes exactly the layer-by-layer form, at the piece
// boundaries of the pipeline and of the scrambler's blocks.
TEST_F(ProcedureTest, KelvedBytesAreTheLayerByLayerForm) {
  constexpr std::size_t kPiece = 61440;
  for (std::size_t blockSize : {Kelve::kDefaultBufferSize, std::size_t{10001}, Kelve::kMaxBufferSize}) {
    engine_.SetBufferSize(blockSize);
    for (std::size_t size :
         {std::size_t{0}, std::size_t{6}, kPiece - 1, kPiece, kPiece + 1, 5 * kPiece + 3, std::size_t{3} << 20}) {
      const Bytes plain = MixedData(size, static_cast<std::uint32_t>(size + blockSize));
      WriteFile("f", plain);
      ASSERT_TRUE(Run(kKelve, "f").success) << size;
      ASSERT_EQ(ReadFile("f"), ReferenceKelve(plain, kPassword, blockSize)) << size << " " << blockSize;
      ASSERT_TRUE(Run(kUnkelve, "f").success) << size;
      ASSERT_EQ(ReadFile("f"), plain) << size << " " << blockSize;
    }
  }
}

#ifndef _WIN32
// Windows files carry no permission bits; every new file gets normal attributes.
constexpr fs::perms kMode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;

TEST_F(ProcedureTest, PermissionBitsAreKeptAndNeverWidened) {
  WriteFile("f", MixedData(100000));
  fs::permissions("f", kMode);
  const Stamp stamp = StampOf("f");
  // The side files as another program would see them while they exist.
  std::set<fs::perms> seen;
  std::optional<Stamp> backup;
  platform::ObserveFileOperations([&] {
    std::error_code error;
    for (const char* name : {"f.qtx", "f.bak"})
      if (fs::exists(name, error)) seen.insert(fs::symlink_status(name, error).permissions());
    if (fs::exists("f.bak", error) && fs::file_size("f.bak", error) == 100000) backup = StampOf("f.bak");
  });
  platform::RefuseHardLinks(true);
  ASSERT_TRUE(Run(kKelve, "f").success);
  EXPECT_EQ(StampOf("f").perms, kMode);
  ASSERT_TRUE(Run(kUnkelve, "f").success);
  EXPECT_EQ(StampOf("f").perms, kMode);
  EXPECT_EQ(seen, std::set<fs::perms>{kMode});
  // The copied backup has the file's time as well as its bits.
  ASSERT_TRUE(backup.has_value());
  EXPECT_EQ(*backup, stamp);
}

// The new forms are made with the file's bits, which the umask may narrow: the
// bits that it took away, and a set-id bit, are set again.
TEST_F(ProcedureTest, PermissionBitsSurviveTheUmask) {
  const mode_t umaskBefore = ::umask(027);
  for (const fs::perms mode : {kMode, fs::perms::all, fs::perms::owner_all | fs::perms::group_all | fs::perms::set_gid,
                               fs::perms::owner_read | fs::perms::others_write}) {
    SCOPED_TRACE(static_cast<unsigned>(mode));
    WriteFile("f", "some bytes");
    fs::permissions("f", mode);
    ASSERT_TRUE(Run(kKelve, "f").success);
    EXPECT_EQ(StampOf("f").perms, mode);
    ASSERT_TRUE(Run(kUnkelve, "f").success);
    EXPECT_EQ(StampOf("f").perms, mode);
    fs::remove("f");
  }
  ::umask(umaskBefore);
}
#endif

TEST_F(ProcedureTest, PasswordIsAskedOnceAndNotForKelvedFiles) {
  WriteFile("a", "aaa");
  WriteFile("b", "bbb");
  ASSERT_TRUE(Run(kKelve, "a").success);
  UsePassword(kPassword);
  EXPECT_EQ(Process(kKelve, "a").message(), "Already kelved");
  EXPECT_EQ(prompts_, 0);
  EXPECT_EQ(Process(kUnkelve, "b").message(), "Already unkelved");
  EXPECT_EQ(prompts_, 0);
  EXPECT_TRUE(Run(kKelve, "b").success);
  EXPECT_TRUE(Run(kUnkelve, "a").success);
  EXPECT_EQ(prompts_, 1);
  EXPECT_EQ(Snapshot().size(), 2u);
}

TEST_F(ProcedureTest, EmptyPasswordIsFatal) {
  WriteFile("a", "aaa");
  UsePassword("");
  const auto before = Snapshot();
  Kelve::Outcome outcome = Process(kKelve, "a");
  EXPECT_FALSE(outcome.success);
  EXPECT_TRUE(outcome.fatal);
  EXPECT_EQ(outcome.message(), "Please enter a valid password!");
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(ProcedureTest, WrongPasswordLeavesTheFileAsItWas) {
  WriteFile("a", MixedData(20000));
  ASSERT_TRUE(Run(kKelve, "a").success);
  const auto before = Snapshot();
  const Stamp stamp = StampOf("a");
  UsePassword("wrong");
  EXPECT_EQ(Process(kUnkelve, "a").message(), "Invalid password");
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
  ASSERT_TRUE(Run(kKelve, "a").success);
  UsePassword(second);
  ASSERT_TRUE(Run(kUnkelve, "a").success);
  EXPECT_EQ(ReadFile("a"), testing_support::ToBytes("shared check bytes"));
}

TEST_F(ProcedureTest, TemporaryNamesFallBackAndNeverOverwrite) {
  WriteFile("x", MixedData(30000));
  WriteFile("x.qtx", "one");
  ASSERT_TRUE(Run(kKelve, "x").success);
  WriteFile("x.$$$", "two");
  ASSERT_TRUE(Run(kUnkelve, "x").success);
  EXPECT_EQ(ReadFile("x"), MixedData(30000));
  WriteFile("$$$$$.$$$", "three");
  const auto before = Snapshot();
  EXPECT_EQ(Process(kKelve, "x").message(), "Unable to create file");
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(ProcedureTest, ExistingBackupNameRefusesTheFile) {
  WriteFile("x", "data");
  WriteFile("x.bak", "an older backup");
  const auto before = Snapshot();
  EXPECT_EQ(Process(kKelve, "x").message(), "Unable to create backup");
  EXPECT_EQ(Process(kUnkelve, "x").message(), "Unable to create backup");
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(ProcedureTest, ReadOnlyFileIsRefusedUnchanged) {
  WriteFile("plain", "read only");
  WriteFile("kelved", "will be kelved");
  ASSERT_TRUE(Run(kKelve, "kelved").success);
  MakeReadOnly("plain");
  MakeReadOnly("kelved");
  const auto before = Snapshot();
  const Stamp stamp = StampOf("kelved");
  EXPECT_EQ(Process(kKelve, "plain").message(), "File access error");
  EXPECT_EQ(Process(kUnkelve, "kelved").message(), "File access error");
  EXPECT_EQ(Snapshot(), before);
  EXPECT_EQ(StampOf("kelved"), stamp);
}

#ifndef _WIN32
TEST_F(ProcedureTest, EntriesThatAreNoRegularFilesAreNeverOpened) {
  WriteFile("target", "pointed at");
  fs::create_symlink("target", "link");
  ASSERT_EQ(::mkfifo("fifo", 0600), 0);
  for (const char* name : {"link", "fifo"}) {
    EXPECT_EQ(Process(kKelve, name).message(), "File access error") << name;
    EXPECT_EQ(Process(kUnkelve, name).message(), "File access error") << name;
  }
  EXPECT_TRUE(fs::is_symlink("link"));
  EXPECT_EQ(ReadFile("target"), testing_support::ToBytes("pointed at"));
  EXPECT_EQ(Snapshot().size(), 1u);
}
#endif

TEST_F(ProcedureTest, DamagedKelvedFileIsRolledBackToItsBytesAndTime) {
  WriteFile("x", MixedData(40000));
  ASSERT_TRUE(Run(kKelve, "x").success);
  Bytes damaged = ReadFile("x");
  damaged[damaged.size() / 2] ^= 0x40;
  WriteFile("x", damaged);
  const auto before = Snapshot();
  const Stamp stamp = StampOf("x");
  EXPECT_EQ(Process(kUnkelve, "x").message(), "Unable to decompress file");
  EXPECT_EQ(Snapshot(), before);
  EXPECT_EQ(StampOf("x"), stamp);
}

// Damaged kelved files, each with the message it must give, at every layer's
// boundary. The file stays as it was and nothing is left beside it.
TEST_F(ProcedureTest, DamagedKelvedFilesFailUnchanged) {
  WriteFile("x", MixedData(100000, 11));
  ASSERT_TRUE(Run(kKelve, "x").success);
  const Bytes good = ReadFile("x");
  const std::size_t size = good.size();
  auto cut = [&](std::size_t length) { return Bytes(good.begin(), good.begin() + length); };
  // Any change to a scrambled byte changes the container byte under it.
  auto add = [&](std::size_t at, int delta) {
    Bytes changed = good;
    changed[at] = static_cast<std::uint8_t>(changed[at] + delta);
    return changed;
  };
  Bytes trailing = good;
  trailing.insert(trailing.end(), {0x00, 0x01});
  const std::string kDecompress = "Unable to decompress file";
  struct Case {
    const char* what;
    Bytes file;
    std::string message;
  };
  const Case cases[] = {
      {"cut inside the signature", cut(3), "Already unkelved"},
      {"cut after the signature", cut(6), "File is damaged"},
      {"cut after the header", cut(8), kDecompress},
      {"cut inside the length", cut(10), kDecompress},
      {"cut after the length", cut(12), kDecompress},
      {"cut after the zlib header", cut(14), kDecompress},
      {"cut inside the body", cut(size / 2), kDecompress},
      {"cut before the check value", cut(size - 4), kDecompress},
      {"cut inside the check value", cut(size - 1), kDecompress},
      {"signature changed", add(0, 1), "Already unkelved"},
      {"check byte changed", add(6, 1), "Invalid password"},
      {"length larger", add(8, 1), kDecompress},
      {"length smaller", add(8, -1), kDecompress},
      {"length's high byte changed", add(11, 1), kDecompress},
      {"zlib header changed", add(12, 1), kDecompress},
      {"body changed", add(size / 2, 0x10), kDecompress},
      {"check value changed", add(size - 2, 1), kDecompress},
      {"bytes after the stream", trailing, kDecompress},
  };
  for (const Case& c : cases) {
    WriteFile("x", c.file);
    const auto before = Snapshot();
    const Stamp stamp = StampOf("x");
    // A test finds what the unkelve will say.
    EXPECT_EQ(Process(kTest, "x").message(), c.message) << c.what;
    EXPECT_EQ(Process(kUnkelve, "x").message(), c.message) << c.what;
    EXPECT_EQ(Snapshot(), before) << c.what;
    EXPECT_EQ(StampOf("x"), stamp) << c.what;
  }
}

// No single flipped bit anywhere in a kelved file restores wrong bytes: the
// file fails and stays as it was, or (for the padding bits at the end of the
// deflate data, which carry nothing) gives back the very plain bytes.
TEST_F(ProcedureTest, NoFlippedBitRestoresWrongBytes) {
  const Bytes plain = MixedData(300, 12);
  WriteFile("x", plain);
  ASSERT_TRUE(Run(kKelve, "x").success);
  const Bytes good = ReadFile("x");
  std::size_t failed = 0;
  for (std::size_t bit = 0; bit < 8 * good.size(); ++bit) {
    Bytes damaged = good;
    damaged[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    WriteFile("x", damaged);
    const bool success = Process(kUnkelve, "x").success;
    ASSERT_EQ(ReadFile("x"), success ? plain : damaged) << "bit " << bit;
    ASSERT_EQ(Snapshot().size(), 1u) << "bit " << bit;
    failed += success ? 0 : 1;
  }
  EXPECT_GT(failed, 8 * good.size() - 8);
}

// A kelve is not done while the plain text lies beside it: a backup that
// cannot be deleted fails the file, and the backup takes the name back.
TEST_F(ProcedureTest, KelveWhoseBackupStaysIsUndone) {
  const Bytes plain = MixedData(90000, 13);
  WriteFile("x", plain);
  platform::FailFileOperation(0);
  ASSERT_TRUE(Run(kKelve, "x").success);
  const unsigned deleteBackup = platform::FileOperationCount();  // the last operation
  const Bytes kelved = ReadFile("x");
  ASSERT_TRUE(Run(kUnkelve, "x").success);

  platform::FailFileOperation(deleteBackup);
  EXPECT_EQ(Process(kKelve, "x").message(), "Unable to delete file");
  EXPECT_EQ(ReadFile("x"), plain);
  EXPECT_EQ(Snapshot().size(), 1u);

  // Should even the rename back fail, the kelved file stays, with its
  // backup beside it, and the status says so.
  platform::FailFileOperation(deleteBackup);
  EXPECT_EQ(Run(kKelve, "x").message(), "Unable to delete file");
  platform::FailFileOperation(2);  // the rollback looks at the name, then renames
  engine_.Rollback("x");
  platform::FailFileOperation(0);
  EXPECT_EQ(ReadFile("x"), kelved);
  EXPECT_EQ(ReadFile("x.bak"), plain);
}

// A file with other names would keep its plain text under them.
TEST_F(ProcedureTest, FileWithOtherHardLinksIsRefused) {
  WriteFile("x", "linked twice");
  fs::create_hard_link("x", "y");
  const auto before = Snapshot();
  EXPECT_EQ(Process(kKelve, "x").message(), "File has other hard links");
  EXPECT_EQ(Snapshot(), before);
  EXPECT_EQ(prompts_, 0);
}

TEST_F(ProcedureTest, ShortFilesWithTheSignature) {
  const Bytes signature(Kelve::kSignature.begin(), Kelve::kSignature.end());
  for (std::size_t extra : {0u, 1u}) {
    Bytes data = signature;
    if (extra == 1) data.push_back(0x11);
    WriteFile("s", data);
    const auto before = Snapshot();
    EXPECT_EQ(Process(kUnkelve, "s").message(), "File is damaged");
    EXPECT_EQ(Process(kKelve, "s").message(), "Already kelved");
    EXPECT_EQ(Snapshot(), before);
  }
  EXPECT_EQ(prompts_, 0);
}

TEST_F(ProcedureTest, FileOf4GiBIsRefusedBeforeAnythingChanges) {
  std::ofstream("big", std::ios::binary).close();
  fs::resize_file("big", std::uintmax_t{1} << 32);
  EXPECT_EQ(Process(kKelve, "big").message(), "File is too large");
  EXPECT_EQ(fs::file_size("big"), std::uintmax_t{1} << 32);
  EXPECT_EQ(std::distance(fs::directory_iterator("."), fs::directory_iterator()), 1);
  EXPECT_EQ(prompts_, 0);
}

// A hard-linked backup and a copied one give the same files, with three
// flushes per file for the first and four for the second.
TEST_F(ProcedureTest, CopiedBackupGivesTheSameResults) {
  const Bytes plain = MixedData(500000, 9);
  std::map<bool, std::pair<Bytes, unsigned>> results;
  for (bool linked : {true, false}) {
    platform::RefuseHardLinks(!linked);
    WriteFile("f", plain);
    const unsigned flushes = platform::FlushCount();
    ASSERT_TRUE(Run(kKelve, "f").success) << linked;
    const unsigned kelveFlushes = platform::FlushCount() - flushes;
    const Bytes kelved = ReadFile("f");
    ASSERT_TRUE(Run(kUnkelve, "f").success) << linked;
    EXPECT_EQ(platform::FlushCount() - flushes, 2 * kelveFlushes) << linked;
    EXPECT_EQ(ReadFile("f"), plain) << linked;
    EXPECT_EQ(Snapshot().size(), 1u) << linked;
    results[linked] = {kelved, kelveFlushes};
  }
  EXPECT_EQ(results[true].first, results[false].first);
#ifndef _WIN32
  EXPECT_EQ(results[true].second, 3u);
  EXPECT_EQ(results[false].second, 4u);
#endif
}

#ifndef _WIN32
// Every look at the file's name, while a large file is kelved and unkelved,
// finds the whole original or the whole finished form, and never nothing:
// the replace renames the new form over the name in one step.
TEST_F(ProcedureTest, NameHoldsTheOriginalOrTheFinishedForm) {
  const Bytes plain = MixedData(24u << 20, 5);
  WriteFile("f", plain);
  ASSERT_TRUE(Run(kKelve, "f").success);
  const Bytes kelved = ReadFile("f");
  ASSERT_TRUE(Run(kUnkelve, "f").success);
  auto head = [](const Bytes& bytes) { return std::string(bytes.begin(), bytes.begin() + 64); };

  // What each look found: the first bytes and the size, or nothing.
  std::set<std::pair<std::string, std::uintmax_t>> seen;
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    while (!done) {
      std::ifstream in("f", std::ios::binary);
      if (!in) {
        seen.insert({{}, 0});
        continue;
      }
      std::string first(64, '\0');
      in.read(first.data(), 64);
      first.resize(static_cast<std::size_t>(in.gcount()));
      in.clear();
      in.seekg(0, std::ios::end);
      seen.insert({first, static_cast<std::uintmax_t>(in.tellg())});
    }
  });
  const bool kelve = Run(kKelve, "f").success;
  const bool unkelve = Run(kUnkelve, "f").success;
  done = true;
  watcher.join();
  ASSERT_TRUE(kelve && unkelve);
  const std::set<std::pair<std::string, std::uintmax_t>> allowed = {{head(plain), plain.size()},
                                                                    {head(kelved), kelved.size()}};
  for (const auto& look : seen) EXPECT_TRUE(allowed.count(look)) << "size " << look.second;
  EXPECT_TRUE(seen.count({head(plain), plain.size()}));
  // Before each file operation of both procedures, with a linked and with a
  // copied backup, the name is there: no step removes it before the replace.
  for (bool linked : {true, false}) {
    platform::RefuseHardLinks(!linked);
    unsigned missing = 0;
    unsigned operations = 0;
    platform::WatchFileOperations([&](unsigned, platform::FileOperation) {
      ++operations;
      if (!fs::exists("f")) ++missing;
    });
    EXPECT_TRUE(Run(kKelve, "f").success);
    EXPECT_TRUE(Run(kUnkelve, "f").success);
    platform::WatchFileOperations(nullptr);
    EXPECT_GT(operations, 10u);
    EXPECT_EQ(missing, 0u) << (linked ? "linked" : "copied");
  }
}

// Another program that appends to the file while it is processed: the file
// fails, and what it wrote stays in the file.
TEST_F(ProcedureTest, WriterMeanwhileFailsTheFileAndLosesNothing) {
  const Bytes plain = MixedData(300000, 4);
  const std::size_t kelvedSize = ReferenceKelve(plain, kPassword, Kelve::kDefaultBufferSize).size();
  const Bytes more = testing_support::ToBytes("a line appended meanwhile\n");
  struct Moment {
    const char* what;
    std::function<bool()> now;
  };
  const Moment moments[] = {
      {"while the file is read", [] { return fs::exists("f.qtx"); }},
      {"before the replace", [&] { return fs::exists("f.qtx") && fs::file_size("f.qtx") == kelvedSize; }},
  };
  for (const Moment& moment : moments) {
    WriteFile("f", plain);
    bool appended = false;
    platform::ObserveFileOperations([&] {
      if (appended || !moment.now()) return;
      std::ofstream("f", std::ios::binary | std::ios::app)
          .write(reinterpret_cast<const char*>(more.data()), more.size());
      appended = true;
    });
    EXPECT_EQ(Process(kKelve, "f").message(), "File access error") << moment.what;
    platform::ObserveFileOperations(nullptr);
    Bytes expected = plain;
    expected.insert(expected.end(), more.begin(), more.end());
    EXPECT_EQ(ReadFile("f"), expected) << moment.what;
    EXPECT_EQ(Snapshot().size(), 1u) << moment.what;
  }
}

// What another program may do to a file while it is processed, and what the
// directory then holds: the file as that program made it, and nothing else.
struct OtherProgram {
  const char* what;
  std::function<void()> act;
  std::function<std::map<std::string, Bytes>(const Bytes& original)> leaves;
};

const OtherProgram kOtherPrograms[] = {
    {"delete", [] { fs::remove("f"); }, [](const Bytes&) { return std::map<std::string, Bytes>{}; }},
    {"move away", [] { fs::rename("f", "moved"); },
     [](const Bytes& original) {
       return std::map<std::string, Bytes>{{"moved", original}};
     }},
    {"replace by rename",
     [] {
       WriteFile("f.swp", "an editor's save");
       fs::rename("f.swp", "f");
     },
     [](const Bytes&) {
       return std::map<std::string, Bytes>{{"f", testing_support::ToBytes("an editor's save")}};
     }},
    {"append", [] { std::ofstream("f", std::ios::binary | std::ios::app) << "more"; },
     [](const Bytes& original) {
       Bytes longer = original;
       for (char c : std::string("more")) longer.push_back(static_cast<std::uint8_t>(c));
       return std::map<std::string, Bytes>{{"f", longer}};
     }},
    {"truncate", [] { fs::resize_file("f", 10); },
     [](const Bytes& original) {
       return std::map<std::string, Bytes>{{"f", Bytes(original.begin(), original.begin() + 10)}};
     }},
};

// Another program acts just before each file operation from the first after
// the file's size was read (until then, the file as changed is the file to
// process) up to the check before the replace, with a linked and a copied backup: the file
// fails with "File access error", and is left as that program made it, with
// no backup or temporary file beside it.
TEST_F(ProcedureTest, AnotherProgramsChangeAtAnyMomentIsLeftAsItMadeIt) {
  const Bytes plain = MixedData(150000, 8);
  const Bytes kelved = KelvedForm(plain);
  for (bool linked : {true, false}) {
    platform::RefuseHardLinks(!linked);
    for (const auto& [operation, original] : {std::pair{kKelve, plain}, std::pair{kUnkelve, kelved}}) {
      // The operations of an undisturbed run: the check is the first look at
      // the name after the directory's first flush.
      std::vector<platform::FileOperation> trace;
      platform::WatchFileOperations([&](unsigned, platform::FileOperation op) { trace.push_back(op); });
      fs::remove("f");
      WriteFile("f", original);
      ASSERT_TRUE(Run(operation, "f").success);
      platform::WatchFileOperations(nullptr);
      const auto flush = std::find(trace.begin(), trace.end(), platform::FileOperation::SyncDirectory);
      ASSERT_NE(flush, trace.end());
      const unsigned check = static_cast<unsigned>(flush - trace.begin()) + 2;
      for (const OtherProgram& other : kOtherPrograms) {
        for (unsigned at = 4; at <= check; ++at) {
          for (const auto& entry : Snapshot()) fs::remove(entry.first);
          WriteFile("f", original);
          std::atomic<bool> acted{false};
          platform::WatchFileOperations([&](unsigned number, platform::FileOperation) {
            if (number == at && !acted.exchange(true)) other.act();
          });
          const Kelve::Outcome outcome = Process(operation, "f");
          platform::WatchFileOperations(nullptr);
          const std::string where = std::string(other.what) + " before operation " + std::to_string(at) +
                                    (operation == kKelve ? " of kelve" : " of unkelve") +
                                    (linked ? ", linked" : ", copied");
          ASSERT_TRUE(acted) << where;
          EXPECT_EQ(outcome.message(), "File access error") << where;
          EXPECT_EQ(Snapshot(), other.leaves(original)) << where;
        }
      }
    }
  }
}

// The one exception, as the README gives it: a change in the instant after
// the last check, just before the replace renames the new form over the
// name. A file deleted or moved away then has the finished form put under
// its name (a moved one keeps the original under its new name); a write
// then is lost with the backup, and a file renamed over the name then is
// replaced.
TEST_F(ProcedureTest, AnotherProgramsChangeJustBeforeTheReplaceIsAsTheReadmeSays) {
  const Bytes plain = MixedData(150000, 8);
  const Bytes kelved = KelvedForm(plain);
  for (bool linked : {true, false}) {
    platform::RefuseHardLinks(!linked);
    for (const auto& [operation, original, finished] :
         {std::tuple{kKelve, plain, kelved}, std::tuple{kUnkelve, kelved, plain}}) {
      const std::map<std::string, std::pair<std::string, std::map<std::string, Bytes>>> expected = {
          {"delete", {"", {{"f", finished}}}},
          {"move away", {"", {{"f", finished}, {"moved", original}}}},
          {"replace by rename", {"", {{"f", finished}}}},
          {"append", {"", {{"f", finished}}}},
          {"truncate", {"", {{"f", finished}}}},
      };
      for (const OtherProgram& other : kOtherPrograms) {
        for (const auto& entry : Snapshot()) fs::remove(entry.first);
        WriteFile("f", original);
        bool checked = false;
        bool acted = false;
        platform::WatchFileOperations([&](unsigned, platform::FileOperation op) {
          if (op == platform::FileOperation::SyncDirectory) checked = true;
          if (checked && !acted && op == platform::FileOperation::Rename) {
            acted = true;
            other.act();
          }
        });
        const Kelve::Outcome outcome = Process(operation, "f");
        platform::WatchFileOperations(nullptr);
        const std::string where = std::string(other.what) +
                                  (operation == kKelve ? " during kelve" : " during unkelve") +
                                  (linked ? ", linked" : ", copied");
        ASSERT_TRUE(acted) << where;
        EXPECT_EQ(outcome.message(), expected.at(other.what).first) << where;
        EXPECT_EQ(Snapshot(), expected.at(other.what).second) << where;
      }
    }
  }
}

// A file put under the name by another program during the procedure is
// neither replaced nor deleted; the backup, the procedure's own second name
// of the original, goes with the rest of the procedure.
TEST_F(ProcedureTest, FileRecreatedUnderTheNameIsKept) {
  const Bytes plain = MixedData(200000, 6);
  WriteFile("f", plain);
  bool recreated = false;
  platform::ObserveFileOperations([&] {
    if (recreated || !fs::exists("f.qtx") || fs::file_size("f.qtx") == 0) return;
    fs::remove("f");
    std::ofstream("f", std::ios::binary) << "someone else's file";
    recreated = true;
  });
  EXPECT_EQ(Process(kKelve, "f").message(), "File access error");
  platform::ObserveFileOperations(nullptr);
  EXPECT_EQ(Snapshot(), (std::map<std::string, Bytes>{{"f", testing_support::ToBytes("someone else's file")}}));
}

TEST_F(ProcedureTest, OwnerAndGroupAreKept) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  for (bool linked : {true, false}) {
    platform::RefuseHardLinks(!linked);
    WriteFile("theirs", MixedData(70000));
    ASSERT_EQ(::chown("theirs", 4321, 4322), 0);
    ASSERT_TRUE(Run(kKelve, "theirs").success);
    struct stat st {};
    ASSERT_EQ(::stat("theirs", &st), 0);
    EXPECT_EQ(st.st_uid, 4321u) << linked;
    EXPECT_EQ(st.st_gid, 4322u) << linked;
    ASSERT_TRUE(Run(kUnkelve, "theirs").success);
    ASSERT_EQ(::stat("theirs", &st), 0);
    EXPECT_EQ(st.st_uid, 4321u) << linked;
    EXPECT_EQ(st.st_gid, 4322u) << linked;
  }
}

// As root, an owner that cannot be given to the new file fails the file:
// left as it was, it keeps the owner it has.
TEST_F(ProcedureTest, OwnerThatCannotBeSetFailsTheFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  WriteFile("theirs", MixedData(70000));
  ASSERT_EQ(::chown("theirs", 4321, 4322), 0);
  const auto before = Snapshot();
  unsigned setOwner = 0;
  platform::WatchFileOperations([&](unsigned number, platform::FileOperation operation) {
    if (operation == platform::FileOperation::SetOwner) setOwner = number;
  });
  ASSERT_TRUE(Run(kKelve, "theirs").success);
  platform::WatchFileOperations(nullptr);
  ASSERT_TRUE(Run(kUnkelve, "theirs").success);
  ASSERT_NE(setOwner, 0u);
  platform::FailFileOperation(setOwner);
  EXPECT_EQ(Process(kKelve, "theirs").message(), "Unable to create file");
  EXPECT_EQ(Snapshot(), before);
  struct stat st {};
  ASSERT_EQ(::stat("theirs", &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
}

// A file that another run of the program holds is not touched: the kelve
// fails at the open, the unkelve at the backup, which comes first.
TEST_F(ProcedureTest, FileThatAnotherRunHoldsIsLeftAlone) {
  WriteFile("plain", MixedData(5000));
  WriteFile("kelved", MixedData(5000, 3));
  ASSERT_TRUE(Run(kKelve, "kelved").success);
  const auto before = Snapshot();
  for (const auto& [operation, name, message] :
       {std::tuple{kKelve, "plain", "File access error"}, std::tuple{kUnkelve, "kelved", "Unable to create backup"}}) {
    const int other = ::open(name, O_RDONLY);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(Process(operation, name).message(), std::string(message)) << name;
    ::close(other);
    EXPECT_EQ(Snapshot(), before) << name;
  }
}

// A test reads the file and nothing else: no byte, time stamp or entry
// changes, whoever may write to it, and the file is held against runs that
// would change it, while other tests may read it too.
TEST_F(ProcedureTest, TestChangesNothingAndHoldsTheFileShared) {
  WriteFile("good", MixedData(300000, 5));
  WriteFile("empty", Bytes());
  WriteFile("plain", MixedData(5000, 6));
  ASSERT_TRUE(Run(kKelve, "good").success);
  ASSERT_TRUE(Run(kKelve, "empty").success);
  WriteFile("read-only", ReadFile("good"));
  MakeReadOnly("read-only");
  WriteFile("held", ReadFile("good"));
  std::vector<bool> repeats;
  engine_.ForgetPassword();
  engine_.SetPasswordReader([&](bool repeat) {
    repeats.push_back(repeat);
    return Kelve::Engine::PasswordAnswer{kPassword, true};
  });
  const auto before = Snapshot();
  std::map<std::string, platform::FileIdentity> identities;
  for (const auto& [name, bytes] : before) ASSERT_TRUE(platform::IdentityOf(name, identities[name]));
  const int other = ::open("held", O_RDONLY);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  for (const auto& [name, message] : {std::pair{"good", ""}, std::pair{"empty", ""}, std::pair{"read-only", ""},
                                      std::pair{"plain", "Already unkelved"}, std::pair{"held", "File access error"}})
    EXPECT_EQ(Process(kTest, name).message(), std::string(message)) << name;
  ::close(other);
  EXPECT_EQ(repeats, std::vector<bool>{false});
  EXPECT_EQ(Snapshot(), before);
  for (const auto& [name, identity] : identities) {
    platform::FileIdentity now;
    ASSERT_TRUE(platform::IdentityOf(name, now));
    EXPECT_TRUE(now.Unchanged(identity)) << name;
  }
  // Held by another test, the file is tested; a kelve leaves it alone.
  const int tester = ::open("plain", O_RDONLY);
  ASSERT_GE(tester, 0);
  ASSERT_EQ(::flock(tester, LOCK_SH | LOCK_NB), 0);
  EXPECT_EQ(Process(kTest, "plain").message(), "Already unkelved");
  EXPECT_EQ(Process(kKelve, "plain").message(), "File access error");
  ::close(tester);
  EXPECT_EQ(Snapshot(), before);
}

// A backup name that is taken when the link is made refuses the file, even
// should it be free again at once: no copy is made in its place.
TEST_F(ProcedureTest, TakenBackupNameIsNeverAReasonForACopy) {
  WriteFile("x", MixedData(5000));
  std::vector<platform::FileOperation> after;
  bool linking = false;
  platform::WatchFileOperations([&](unsigned, platform::FileOperation operation) {
    if (linking) {
      after.push_back(operation);
      fs::remove("x.bak");
    }
    if (operation == platform::FileOperation::Link && !linking) {
      WriteFile("x.bak", "another run's backup");
      linking = true;
    }
  });
  EXPECT_EQ(Process(kKelve, "x").message(), "Unable to create backup");
  platform::WatchFileOperations(nullptr);
  EXPECT_EQ(std::count(after.begin(), after.end(), platform::FileOperation::Create), 0);
  EXPECT_EQ(Snapshot(), (std::map<std::string, Bytes>{{"x", MixedData(5000)}}));
}

// A backup that another program replaces during the procedure: the file is
// not replaced, and nothing under either name is the procedure's to take.
TEST_F(ProcedureTest, BackupReplacedMeanwhileStopsTheReplace) {
  for (bool linked : {true, false}) {
    platform::RefuseHardLinks(!linked);
    const Bytes plain = MixedData(200000, 2);
    WriteFile("f", plain);
    bool replaced = false;
    platform::ObserveFileOperations([&] {
      if (replaced || !fs::exists("f.qtx") || fs::file_size("f.qtx") == 0) return;
      WriteFile("other", "someone's own f.bak");
      fs::rename("other", "f.bak");
      replaced = true;
    });
    EXPECT_EQ(Process(kKelve, "f").message(), "File access error") << linked;
    platform::ObserveFileOperations(nullptr);
    EXPECT_EQ(Snapshot(),
              (std::map<std::string, Bytes>{{"f", plain}, {"f.bak", testing_support::ToBytes("someone's own f.bak")}}))
        << linked;
    fs::remove("f.bak");
  }
}

// The shared temporary name belongs to the file's own directory, which may
// be another file system than the current one.
TEST_F(ProcedureTest, ThirdTemporaryNameIsInTheFilesDirectory) {
  fs::create_directory("sub");
  WriteFile("sub/x", MixedData(30000));
  WriteFile("sub/x.qtx", "one");
  WriteFile("sub/x.$$$", "two");
  ASSERT_TRUE(Run(kKelve, "sub/x").success);
  ASSERT_TRUE(Run(kUnkelve, "sub/x").success);
  EXPECT_EQ(ReadFile("sub/x"), MixedData(30000));
  EXPECT_EQ(Snapshot().size(), 3u);
  WriteFile("sub/$$$$$.$$$", "three");
  EXPECT_EQ(Process(kKelve, "sub/x").message(), "Unable to create file");
  EXPECT_EQ(ReadFile("sub/x"), MixedData(30000));
}
#endif

#ifdef __linux__
// Bytes this process has handed to write calls (copy_file_range included).
std::uint64_t BytesWritten() {
  std::ifstream io("/proc/self/io");
  for (std::string key; io >> key;) {
    std::uint64_t value = 0;
    io >> value;
    if (key == "wchar:") return value;
  }
  return 0;
}

// With a linked backup the file is written once: kelving writes little more
// than the kelved form, unkelving little more than the plain bytes.
TEST_F(ProcedureTest, WritesLittleMoreThanTheResult) {
  const Bytes plain = MixedData(64u << 20, 8);
  WriteFile("f", plain);
  constexpr std::uint64_t kSlack = 1u << 20;
  std::uint64_t before = BytesWritten();
  ASSERT_TRUE(Run(kKelve, "f").success);
  const std::uint64_t kelved = fs::file_size("f");
  EXPECT_LE(BytesWritten() - before, kelved + kSlack);
  before = BytesWritten();
  ASSERT_TRUE(Run(kUnkelve, "f").success);
  EXPECT_LE(BytesWritten() - before, plain.size() + kSlack);
}
#endif

// Dates that have no DOS form, common on POSIX, are no reason to refuse a file.
TEST_F(ProcedureTest, AnyDateIsAccepted) {
  using namespace std::chrono;
  for (const sys_days day : {sys_days{January / 1 / 1970}, sys_days{March / 3 / 2150}}) {
    for (bool linked : {true, false}) {
      platform::RefuseHardLinks(!linked);
      WriteFile("old", "a file with a date");
      const fs::file_time_type time = fs::file_time_type::clock::from_sys(sys_seconds{day});
      fs::last_write_time("old", time);
      std::optional<fs::file_time_type> backup;
      platform::ObserveFileOperations([&] {
        std::error_code error;
        if (fs::exists("old.bak", error)) backup = fs::last_write_time("old.bak", error);
      });
      ASSERT_TRUE(Run(kKelve, "old").success) << linked;
      platform::ObserveFileOperations(nullptr);
#ifndef _WIN32
      // (The C++ library's file clock of the Windows build does not read such
      // dates back.)
      EXPECT_EQ(backup, time) << linked;
#endif
      ASSERT_TRUE(Run(kUnkelve, "old").success) << linked;
      EXPECT_EQ(ReadFile("old"), testing_support::ToBytes("a file with a date"));
      EXPECT_EQ(Snapshot().size(), 1u);
    }
  }
}

// Every file operation of a procedure, made to fail in turn: after the
// rollback the directory holds what it held before, with the same bytes and
// times, or the procedure succeeded.
void FailEachOperation(ProcedureTest& test, Operation operation, const std::string& path,
                       std::set<std::string>& messages) {
  const auto before = Snapshot();
  const Stamp stamp = StampOf(path);
  platform::FailFileOperation(0);
  ASSERT_TRUE(test.Run(operation, path).success);
  const auto after = Snapshot();
  const unsigned count = platform::FileOperationCount();
  ASSERT_GT(count, 10u);
  // Back to the start for the sweep: the inverse procedure undoes the run.
  for (unsigned n = 1; n <= count; ++n) {
    for (const auto& entry : after) fs::remove(entry.first);
    fs::remove(path + ".bak");  // the kelved backup that an unkelve may leave
    for (const auto& [name, bytes] : before) WriteFile(name, bytes);
    fs::last_write_time(path, stamp.time);
    const Stamp written = StampOf(path);
    platform::FailFileOperation(n);
    Kelve::Outcome outcome = test.Run(operation, path);
    platform::FailFileOperation(0);
    if (outcome.success) {
      // Only the deletion of the kelved backup of an unkelved file, and the
      // time of a copied backup, may fail unnoticed.
      auto now = Snapshot();
      if (operation == kUnkelve) now.erase(path + ".bak");
      EXPECT_EQ(now, after) << "operation " << n;
      continue;
    }
    messages.insert(std::string(outcome.message()));
    test.Rollback(path);
    EXPECT_EQ(Snapshot(), before) << "operation " << n << ": " << outcome.message();
    EXPECT_EQ(StampOf(path), written) << "operation " << n << ": " << outcome.message();
  }
}

TEST_F(ProcedureTest, EveryFailedOperationIsRolledBack) {
  const Bytes plain = MixedData(200000);
  for (bool linked : {true, false}) {
    platform::RefuseHardLinks(!linked);
    WriteFile("x", plain);
    WriteFile("other", "unrelated");
    std::set<std::string> messages;
    FailEachOperation(*this, kKelve, "x", messages);
    // Now the same for unkelve, starting from the kelved file.
    fs::remove("x.bak");
    WriteFile("x", plain);
    ASSERT_TRUE(Run(kKelve, "x").success);
    FailEachOperation(*this, kUnkelve, "x", messages);
    // zlib and the container are no file operations: their messages come
    // from their own causes only.
    const std::set<std::string> expected = {"File access error", "Unable to create backup", "Unable to create file",
                                            "Unable to delete file", "Unable to access file"};
    EXPECT_EQ(messages, expected) << linked;
    fs::remove("x.bak");
  }
}

}  // namespace
