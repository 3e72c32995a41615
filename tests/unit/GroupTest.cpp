// The commit of several files ready for their replace, with their flushes
// shared: the files are done only once it is over, each file that fails is
// rolled back alone, and a shared flush that fails leaves each file to its
// own.
#include "engine/Group.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Reference.h"
#include "engine/Kelve.h"
#include "engine/Transaction.h"
#include "platform/Fault.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Bytes;
using testing_support::MixedData;
using testing_support::Snapshot;

const std::string kPassword = "together";
// The directory's flushes of a commit, where the platform flushes directories.
#ifdef _WIN32
constexpr std::size_t kDirectoryFlushes = 0;
#else
constexpr std::size_t kDirectoryFlushes = 2;
#endif

class GroupTest : public testing_support::ScratchTest {
 protected:
  void SetUp() override {
    engine_.SetPasswordReader([] { return kPassword; });
    for (int i = 0; i < 4; ++i) {
      const std::string name = std::string("f").append(std::to_string(i));
      plain_[name] = MixedData(3000 + 20000 * static_cast<std::size_t>(i), i + 1);
      kelved_[name] = testing_support::ReferenceKelve(plain_[name], kPassword, Kelve::kDefaultBufferSize);
    }
  }
  void TearDown() override {
    platform::FailFileOperation(0);
    platform::FailFileSystemFlushes(false);
    platform::RefuseHardLinks(false);
  }

  void LayOut(const std::map<std::string, Bytes>& forms) {
    for (const auto& entry : fs::directory_iterator(".")) fs::remove(entry.path());
    for (const auto& [name, bytes] : forms) testing_support::WriteFile(name, bytes);
  }

  // Runs each file's procedure up to its commit, which it leaves to the
  // group; every file must get that far.
  std::vector<Kelve::ReadyFile> Prepare(bool kelve) {
    engine_.CommitInGroup(group_.get());
    std::vector<Kelve::ReadyFile> ready;
    for (const auto& [name, bytes] : plain_) {
      const Kelve::Outcome outcome = kelve ? engine_.KelveFile(name) : engine_.UnkelveFile(name);
      EXPECT_TRUE(outcome.success && outcome.ready) << name << ": " << outcome.message();
      ready.emplace_back();
      EXPECT_TRUE(engine_.TakeReady(ready.back())) << name;
    }
    return ready;
  }

  std::vector<Kelve::Cause> Commit(std::vector<Kelve::ReadyFile>& ready) {
    std::vector<Kelve::Cause> causes(ready.size());
    group_->Commit(ready, causes);
    return causes;
  }

  Kelve::Engine engine_;
  std::unique_ptr<Kelve::GroupCommit> group_ = std::make_unique<Kelve::GroupCommit>("");
  std::map<std::string, Bytes> plain_;
  std::map<std::string, Bytes> kelved_;
};

// Nothing is replaced before the commit; after it every file holds its new
// form, nothing lies beside it, and the group made three flushes in all
// where its data share one (else one of its own for each file, and the
// directory's two where directories are flushed).
TEST_F(GroupTest, FilesAreReplacedTogetherWithTheirFlushesShared) {
  LayOut(plain_);
  for (const bool kelve : {true, false}) {
    [[maybe_unused]] const auto& from = kelve ? plain_ : kelved_;
    const auto& to = kelve ? kelved_ : plain_;
    const unsigned before = platform::FlushCount();
    std::vector<Kelve::ReadyFile> ready = Prepare(kelve);
#ifndef _WIN32
    // (On Windows the files held are shared with no reader meanwhile.)
    for (const auto& [name, bytes] : from) EXPECT_EQ(testing_support::ReadFile(name), bytes) << name;
#endif
    for (Kelve::Cause cause : Commit(ready)) EXPECT_EQ(cause, Kelve::Cause::None);
    EXPECT_EQ(Snapshot(), to) << kelve;
    const unsigned flushes = platform::FlushCount() - before;
    EXPECT_EQ(flushes, group_->SharesDataFlush() ? 3u : plain_.size() + kDirectoryFlushes) << kelve;
  }
}

// The shared flush fails (as after another program's write error): each
// file is flushed alone, and its own flush decides; later files are flushed
// by their own procedures. Where each file's own flush fails too, as on a
// full disk, each says "Unable to create file" and is as it was.
TEST_F(GroupTest, AFailedSharedFlushLeavesEachFileToItsOwn) {
  if (!group_->SharesDataFlush()) GTEST_SKIP() << "no flush of a whole file system here";
  platform::FailFileSystemFlushes(true);
  LayOut(plain_);
  std::vector<Kelve::ReadyFile> ready = Prepare(true);
  // From here, each file's first operation is the shared flush as counted
  // for it, and its second is its own flush.
  platform::FailFileOperation(2);
  for (Kelve::Cause cause : Commit(ready)) EXPECT_EQ(cause, Kelve::Cause::CreateFile);
  platform::FailFileOperation(0);
  EXPECT_EQ(Snapshot(), plain_);
  EXPECT_FALSE(group_->SharesDataFlush());

  ready = Prepare(true);
  const unsigned before = platform::FlushCount();
  for (Kelve::Cause cause : Commit(ready)) EXPECT_EQ(cause, Kelve::Cause::None);
  EXPECT_EQ(Snapshot(), kelved_);
  EXPECT_EQ(platform::FlushCount() - before, 2u) << "the directory's two flushes only";
}

// Each operation of the commit made to fail in every file, with a linked
// and a copied backup, with the shared flush and without: each file is
// either done, or as it was and says why; nothing lies beside it.
TEST_F(GroupTest, EachFailedOperationOfTheCommitUndoesItsFileOnly) {
  for (const bool linked : {true, false}) {
    for (const bool sharedFails : {false, true}) {
      platform::RefuseHardLinks(!linked);
      for (unsigned n = 1;; ++n) {
        group_ = std::make_unique<Kelve::GroupCommit>("");  // a new run's
        platform::FailFileSystemFlushes(sharedFails);
        LayOut(plain_);
        std::vector<Kelve::ReadyFile> ready = Prepare(true);
        platform::FailFileOperation(n);
        const std::vector<Kelve::Cause> causes = Commit(ready);
        platform::FailFileOperation(0);
        const std::string what = "operation " + std::to_string(n) + (linked ? ", linked" : ", copied") +
                                 (sharedFails ? ", shared flush failing" : "");
        std::size_t failed = 0;
        std::size_t i = 0;
        for (const auto& [name, bytes] : plain_) {
          const Kelve::Cause cause = causes[i++];
          failed += cause != Kelve::Cause::None ? 1 : 0;
          EXPECT_EQ(testing_support::ReadFile(name), cause == Kelve::Cause::None ? kelved_.at(name) : bytes)
              << name << ", " << what << ": " << Kelve::MessageOf(cause);
        }
        EXPECT_EQ(Snapshot().size(), plain_.size()) << what;
        if (failed == 0) break;  // past the commit's last operation
        ASSERT_LT(n, 40u) << what;
      }
    }
  }
}

}  // namespace
