// The transaction's own rules, apart from the procedures that use it.
#include "engine/Transaction.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <utility>

#include "TestSupport.h"
#include "platform/Fault.h"
#include "platform/Files.h"

namespace {

using testing_support::Bytes;
using testing_support::ReadFile;
using testing_support::Snapshot;
using testing_support::ToBytes;
using testing_support::WriteFile;

class TransactionTest : public testing_support::ScratchTest {
 protected:
  void TearDown() override { platform::RefuseHardLinks(false); }
};

// Each step taken, with a linked and with a copied backup: a transaction
// that goes without its commit leaves the directory as it was; one that
// commits leaves only the new form under the name.
TEST_F(TransactionTest, UndoneUnlessCommittedAndDoneOnlyWhole) {
  for (bool linked : {true, false}) {
    platform::RefuseHardLinks(!linked);
    for (int steps = 0; steps <= 3; ++steps) {
      WriteFile("f", "the original");
      WriteFile("other", "unrelated");
      const auto before = Snapshot();
      {
        Kelve::Transaction transaction("f");
        ASSERT_TRUE(transaction.Open(platform::File::Access::ReadWrite));
        if (steps >= 1) {
          ASSERT_TRUE(transaction.Backup(true));
        }
        if (steps >= 2) {
          ASSERT_EQ(transaction.CreateTemporary(), Kelve::Cause::None);
          ASSERT_TRUE(transaction.temporary().Write(ToBytes("the new form")));
        }
        if (steps >= 3) {
          ASSERT_EQ(transaction.Replace(), Kelve::Cause::None);
        }
      }
      EXPECT_EQ(Snapshot(), before) << linked << " after " << steps << " steps";
    }
    Kelve::Transaction transaction("f");
    ASSERT_TRUE(transaction.Open(platform::File::Access::ReadWrite));
    ASSERT_TRUE(transaction.Backup(true));
    ASSERT_EQ(transaction.CreateTemporary(), Kelve::Cause::None);
    ASSERT_TRUE(transaction.temporary().Write(ToBytes("the new form")));
    ASSERT_EQ(transaction.Replace(), Kelve::Cause::None);
    ASSERT_EQ(transaction.Commit(true), Kelve::Cause::None);
    EXPECT_EQ(Snapshot(),
              (std::map<std::string, Bytes>{{"f", ToBytes("the new form")}, {"other", ToBytes("unrelated")}}))
        << linked;
  }
}

#ifndef _WIN32
// A file written to by another program after the backup is not replaced:
// the replace says so, and the rollback leaves the other program's bytes.
// (On Windows the file held open keeps other writers out.)
TEST_F(TransactionTest, AFileChangedMeanwhileIsNotReplaced) {
  WriteFile("f", "the original");
  {
    Kelve::Transaction transaction("f");
    ASSERT_TRUE(transaction.Open(platform::File::Access::ReadWrite));
    ASSERT_TRUE(transaction.Backup(true));
    ASSERT_EQ(transaction.CreateTemporary(), Kelve::Cause::None);
    std::ofstream("f", std::ios::binary | std::ios::app) << ", and more";
    EXPECT_EQ(transaction.Replace(), Kelve::Cause::FileAccess);
  }
  EXPECT_EQ(Snapshot(), (std::map<std::string, Bytes>{{"f", ToBytes("the original, and more")}}));
}
#endif

TEST(SideNames, NamesThatOneProcedureMayTakeBesideAnother) {
  const struct {
    const char* a;
    const char* b;
    bool side;
  } cases[] = {
      {"x", "x.bak", true},     {"x.qtx", "x", true},      {"x", "x.$$$", true},         {"x", "X.BAK", true},
      {"d/x", "d/x.bak", true}, {"x", "$$$$$.$$$", true},  {"d/$$$$$.$$$", "d/y", true}, {"x", "x.bak.bak", false},
      {"x", "y.bak", false},    {"d/x", "e/x.bak", false}, {"d/$$$$$.$$$", "y", false},  {"x.bak", "x.qtx", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Kelve::AreSideNames(c.a, c.b), c.side) << c.a << " " << c.b;
    // The index of names held answers the same, from either side, and
    // forgets a name once it is removed as often as it was added.
    for (const auto& [held, candidate] : {std::pair(c.a, c.b), std::pair(c.b, c.a)}) {
      Kelve::SideNameIndex index;
      index.Add(Kelve::FoldedName("other/name"));
      index.Add(Kelve::FoldedName(held));
      index.Add(Kelve::FoldedName(held));
      EXPECT_EQ(index.Clashes(Kelve::FoldedName(candidate)), c.side) << held << " held, " << candidate;
      index.Remove(Kelve::FoldedName(held));
      EXPECT_EQ(index.Clashes(Kelve::FoldedName(candidate)), c.side) << held << " still held, " << candidate;
      index.Remove(Kelve::FoldedName(held));
      EXPECT_FALSE(index.Clashes(Kelve::FoldedName(candidate))) << held << " gone, " << candidate;
    }
  }
}

}  // namespace
