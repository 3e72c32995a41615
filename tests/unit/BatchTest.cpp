// The batch run: which files a mask finds, in which order, and the lines,
// counts and statuses it shows, with an engine that the test supplies.
#include "cli/Batch.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "FrontEndSupport.h"
#include "Reference.h"
#include "TestSupport.h"
#include "engine/Kelve.h"
#include "engine/Transaction.h"
#include "platform/Console.h"
#include "platform/Fault.h"
#include "platform/Files.h"
#include "screen/Output.h"

namespace {

using namespace testing_support;

class BatchRunTest : public ScratchTest {
 protected:
  void SetUp() override {
    WriteFile("a.txt", "a");
    WriteFile(".profile", "p");
    std::filesystem::create_directory("sub.txt");
    std::filesystem::create_directory("docs");
    WriteFile("docs/b.txt", "b");
  }
};

TEST_F(BatchRunTest, MaskFindsOnlyFilesNotDirectoriesOrDotNames) {
  FakeEngine engine;
  Result result = RunMain({"+k", "*.txt"}, engine);
  EXPECT_EQ(engine.calls, std::vector<std::string>{"kelve a.txt"});
  const std::vector<std::string> expected = {"", "1 file has been found!", "", Padded("a.txt", "OK"),
                                             "", "1 file was kelved."};
  EXPECT_EQ(result.lines, expected);
  EXPECT_EQ(result.status, 0);
}

TEST_F(BatchRunTest, NothingFoundEndsTheRun) {
  for (std::string mask : {".p*", "sub*", "none", "missing/*.txt"}) {
    FakeEngine engine;
    Result result = RunMain({"+k", mask}, engine);
    EXPECT_EQ(result.lines, (std::vector<std::string>{"", "No files have been found!"})) << mask;
    EXPECT_EQ(result.status, 1) << mask;
    EXPECT_TRUE(engine.calls.empty());
  }
}

TEST_F(BatchRunTest, DirectoryPartOfTheMaskIsKept) {
  FakeEngine engine;
  Result result = RunMain({"-k", "docs/*.txt"}, engine);
  EXPECT_EQ(engine.calls, std::vector<std::string>{"unkelve docs/b.txt"});
  ASSERT_GE(result.lines.size(), 4u);
  EXPECT_EQ(result.lines[3], Padded("b.txt", "OK"));
  EXPECT_EQ(result.lines.back(), "1 file was unkelved.");
}

TEST_F(BatchRunTest, QuestionMarkMatchesOneCharacterAndNamesAreSorted) {
  WriteFile("c.txt", "c");
  WriteFile("ab.txt", "ab");
  FakeEngine engine;
  RunMain({"+k", "?.txt"}, engine);
  EXPECT_EQ(engine.calls, (std::vector<std::string>{"kelve a.txt", "kelve c.txt"}));
}

TEST_F(BatchRunTest, LongNameKeepsOneSpaceBeforeItsStatus) {
  for (std::size_t length : {49u, 50u, 60u}) {
    const std::string name(length - 4, 'n');
    WriteFile(name + ".txt", "x");
    FakeEngine engine;
    Result result = RunMain({"+k", name + ".txt"}, engine);
    ASSERT_GE(result.lines.size(), 4u);
    EXPECT_EQ(result.lines[3], name + ".txt" + std::string(length < 50 ? 50 - length : 1, ' ') + "OK");
  }
}

TEST_F(BatchRunTest, FailuresAreRolledBackAndCounted) {
  WriteFile("b.txt", "b");
  WriteFile("c.txt", "c");
  FakeEngine engine;
  engine.outcomes["b.txt"] = {false, Kelve::Cause::InvalidPassword, false};
  Result result = RunMain({"-k", "?.txt"}, engine);
  const std::vector<std::string> calls = {"unkelve a.txt", "unkelve b.txt", "rollback b.txt", "unkelve c.txt"};
  EXPECT_EQ(engine.calls, calls);
  const std::vector<std::string> expected = {"",
                                             "3 files have been found!",
                                             "",
                                             Padded("a.txt", "OK"),
                                             Padded("b.txt", "Invalid password"),
                                             Padded("c.txt", "OK"),
                                             "",
                                             "2 of 3 files were unkelved."};
  EXPECT_EQ(result.lines, expected);
  EXPECT_EQ(result.status, 1);
}

TEST_F(BatchRunTest, AllFailing) {
  WriteFile("b.txt", "b");
  FakeEngine engine;
  engine.outcomes["a.txt"] = {false, Kelve::Cause::AlreadyKelved, false};
  engine.outcomes["b.txt"] = {false, Kelve::Cause::FileAccess, false};
  Result result = RunMain({"+k", "?.txt"}, engine);
  EXPECT_EQ(result.lines.back(), "No files were kelved.");
  EXPECT_EQ(result.status, 1);
}

TEST_F(BatchRunTest, FatalOutcomeStopsTheRunWithoutSummary) {
  WriteFile("b.txt", "b");
  FakeEngine engine;
  engine.outcomes["a.txt"] = {false, Kelve::Cause::NoPassword, true};
  Result result = RunMain({"+k", "?.txt"}, engine);
  EXPECT_EQ(engine.calls, (std::vector<std::string>{"kelve a.txt", "rollback a.txt"}));
  const std::vector<std::string> expected = {"", "2 files have been found!", "", "Please enter a valid password!"};
  EXPECT_EQ(result.lines, expected);
  EXPECT_EQ(result.status, 1);
}

}  // namespace
