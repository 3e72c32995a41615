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

// Each test starts from this tree, written with relative names into the current directory. At the
// top level a.txt is the one plain file that *.txt can find. The other entries are there to be
// passed over or reached by a directory part.
class BatchRunTest : public ScratchTest {
 protected:
  void SetUp() override {
    WriteFile("a.txt", "a");
    WriteFile(".profile", "p");
    // A directory whose name fits *.txt and sub*, so the name alone cannot keep it out: the run
    // has to look at what kind of entry it is.
    std::filesystem::create_directory("sub.txt");
    std::filesystem::create_directory("docs");
    WriteFile("docs/b.txt", "b");
  }
};

TEST_F(BatchRunTest, MaskFindsOnlyFilesNotDirectoriesOrDotNames) {
  FakeEngine engine;
  Result result = RunMain({"+k", "*.txt"}, engine);
  EXPECT_EQ(engine.calls, std::vector<std::string>{"kelve a.txt"});
  // The layout that the tests below index into: a blank line, the count, a blank line, then the
  // files' lines from index 3, a blank line and the summary.
  const std::vector<std::string> expected = {"", "1 file has been found!", "", Padded("a.txt", "OK"),
                                             "", "1 file was kelved."};
  EXPECT_EQ(result.lines, expected);
  EXPECT_EQ(result.status, 0);
}

TEST_F(BatchRunTest, NothingFoundEndsTheRun) {
  // .p* fits only the dot name, sub* only the directory, none fits nothing, and the last mask
  // names a folder that does not exist. With no file found at all, the mask gets no line of its
  // own, unlike an unmatched mask beside one that finds a file.
  for (std::string mask : {".p*", "sub*", "none", "missing/*.txt"}) {
    FakeEngine engine;
    Result result = RunMain({"+k", mask}, engine);
    EXPECT_EQ(result.lines, (std::vector<std::string>{"", "No files have been found!"})) << mask;
    EXPECT_EQ(result.status, 1) << mask;
    EXPECT_TRUE(engine.calls.empty());
  }
}

// The engine gets the path with its directory, since it has to open the file from the current one,
// while the line shows the bare name.
TEST_F(BatchRunTest, DirectoryPartOfTheMaskIsKept) {
  FakeEngine engine;
  Result result = RunMain({"-k", "docs/*.txt"}, engine);
  EXPECT_EQ(engine.calls, std::vector<std::string>{"unkelve docs/b.txt"});
  ASSERT_GE(result.lines.size(), 4u);
  EXPECT_EQ(result.lines[3], Padded("b.txt", "OK"));
  EXPECT_EQ(result.lines.back(), "1 file was unkelved.");
}

// ab.txt is one character too long for the mask, so only a.txt and c.txt may reach the engine, in
// that order.
TEST_F(BatchRunTest, QuestionMarkMatchesOneCharacterAndNamesAreSorted) {
  WriteFile("c.txt", "c");
  WriteFile("ab.txt", "ab");
  FakeEngine engine;
  RunMain({"+k", "?.txt"}, engine);
  EXPECT_EQ(engine.calls, (std::vector<std::string>{"kelve a.txt", "kelve c.txt"}));
}

TEST_F(BatchRunTest, LongNameKeepsOneSpaceBeforeItsStatus) {
  // The status starts at column 50 while the name leaves room. 49 characters is the last length
  // that fits, with 50 - 49 = 1 space; at 50 and 60 the subtraction would give none or wrap
  // around, so one space is set and the status moves right.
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
  // The three values are success, the cause, and whether the failure is fatal to the run. A file
  // without an entry here succeeds, as a.txt and c.txt do.
  engine.outcomes["b.txt"] = {false, Kelve::Cause::InvalidPassword, false};
  Result result = RunMain({"-k", "?.txt"}, engine);
  // The rollback comes straight after the failed file and before the next one starts, and the
  // failure does not keep c.txt from its turn.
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
  // With no success the summary drops the "n of m" form that a partly failed run shows.
  EXPECT_EQ(result.lines.back(), "No files were kelved.");
  EXPECT_EQ(result.status, 1);
}

TEST_F(BatchRunTest, FatalOutcomeStopsTheRunWithoutSummary) {
  WriteFile("b.txt", "b");
  FakeEngine engine;
  // The last value makes the failure fatal: a.txt is still rolled back, but b.txt is never tried,
  // and the message takes the place of the file's line and the summary.
  engine.outcomes["a.txt"] = {false, Kelve::Cause::NoPassword, true};
  Result result = RunMain({"+k", "?.txt"}, engine);
  EXPECT_EQ(engine.calls, (std::vector<std::string>{"kelve a.txt", "rollback a.txt"}));
  const std::vector<std::string> expected = {"", "2 files have been found!", "", "Please enter a valid password!"};
  EXPECT_EQ(result.lines, expected);
  EXPECT_EQ(result.status, 1);
}

TEST_F(BatchRunTest, EveryArgumentThatNamesNoFileHasItsLine) {
  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::string> lines;  // before the found count
  };
  // In every case a.txt is the only file found, so the end of the output is the same for all. A
  // folder named outright is told apart from a mask that fits only a folder: docs gives "Is a
  // folder", sub* gives "File not found". After +k, even --bogus is taken as a file name.
  const Case cases[] = {
      {{"nosuch.txt", "a.txt"}, {Padded("nosuch.txt", "File not found")}},
      {{"a.txt", "docs"}, {Padded("docs", "Is a folder")}},
      {{"a.txt", "docs/"}, {Padded("docs/", "Is a folder")}},
      {{"a.txt", "*.none", "x*"}, {Padded("*.none", "File not found"), Padded("x*", "File not found")}},
      {{"sub*", "a.txt"}, {Padded("sub*", "File not found")}},
      {{".profile", "a.txt"}, {Padded(".profile", "Name begins with a dot")}},
      {{"--bogus", "a.txt", "missing/*.txt"},
       {Padded("--bogus", "File not found"), Padded("missing/*.txt", "File not found")}},
      // A file named twice is found both times.
      {{"a.txt", "a*"}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments = {"+k"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    FakeEngine engine;
    Result result = RunMain(arguments, engine);
    const std::string label = ::testing::PrintToString(c.arguments);
    std::vector<std::string> expected;
    // A blank line opens the block of argument lines, and the blank line before the count then
    // closes it. For nosuch.txt and a.txt that makes eight lines: blank, nosuch.txt, blank, count,
    // blank, a.txt, blank, summary.
    if (!c.lines.empty()) expected.push_back("");
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    for (const std::string& line : {std::string(), std::string("1 file has been found!"), std::string(),
                                    Padded("a.txt", "OK"), std::string(), std::string("1 file was kelved.")})
      expected.push_back(line);
    EXPECT_EQ(result.lines, expected) << label;
    EXPECT_EQ(engine.calls, std::vector<std::string>{"kelve a.txt"}) << label;
    // One argument without a file is enough for status 1, even though the file that was found
    // succeeded.
    EXPECT_EQ(result.status, c.lines.empty() ? 0 : 1) << label;
  }
}

TEST_F(BatchRunTest, TestRunEndsWithItsOwnSummary) {
  WriteFile("b.txt", "b");
  FakeEngine engine;
  engine.outcomes["b.txt"] = {false, Kelve::Cause::Decompress, false};
  Result result = RunMain({"-t", "?.txt"}, engine);
  EXPECT_EQ(engine.calls, (std::vector<std::string>{"test a.txt", "test b.txt", "rollback b.txt"}));
  // The test summary counts the files that passed, here one of two, without the "of 2" that
  // kelving and unkelving would show. The failed file is rolled back as in those runs.
  EXPECT_EQ(result.lines.back(), "1 file was tested.");
  EXPECT_EQ(result.status, 1);
}

#ifndef _WIN32
// POSIX paths and a linked folder; the Windows build's folders below are
// tried end to end.
class FoldersBelowTest : public ScratchTest {
 protected:
  void SetUp() override {
    // Parents stand before their children, because create_directory makes a single level. x.txt is
    // a folder whose name fits *.txt: it must not be taken for a file, yet the search must still
    // go into it.
    for (const char* folder : {"top", "top/one", "top/one/two", "top/.hidden", "top/one/x.txt"})
      std::filesystem::create_directory(folder);
    for (const char* file : {"top/a.txt", "top/b.doc", "top/one/c.txt", "top/one/two/d.txt", "top/one/two/e.doc",
                             "top/.hidden/h.txt", "top/one/.dot.txt", "top/one/x.txt/inner.doc"})
      WriteFile(file, "x");
    // The target is relative to the link's own folder, so top/linked leads to top/one. A search
    // that followed it would find c.txt again as top/linked/c.txt.
    std::filesystem::create_directory_symlink("one", "top/linked");
  }
};

TEST_F(FoldersBelowTest, MaskMatchesInEveryFolderBelowAndNotThroughLinks) {
  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::string> calls;
    // Runs parallel to calls: entry i is the name shown for the file of call i, so both lists need
    // the same length.
    std::vector<std::string> shown;
  };
  // A folder given alone stands for all files below it except those under dot names. Files come in
  // path order, not argument order: in the last case top/b.doc is kelved first though its mask is
  // second.
  const Case cases[] = {
      {{"top/*.txt"}, {"top/a.txt", "top/one/c.txt", "top/one/two/d.txt"}, {"a.txt", "one/c.txt", "one/two/d.txt"}},
      {{"top"},
       {"top/a.txt", "top/b.doc", "top/one/c.txt", "top/one/two/d.txt", "top/one/two/e.doc", "top/one/x.txt/inner.doc"},
       {"a.txt", "b.doc", "one/c.txt", "one/two/d.txt", "one/two/e.doc", "one/x.txt/inner.doc"}},
      // One file found under two masks is one file, shown from the folder
      // of the first.
      {{"top/one/", "top/one/two/*.doc"},
       {"top/one/c.txt", "top/one/two/d.txt", "top/one/two/e.doc", "top/one/x.txt/inner.doc"},
       {"c.txt", "two/d.txt", "two/e.doc", "x.txt/inner.doc"}},
      // Files under several masks' folders are shown by their paths.
      {{"top/one/two/*.doc", "top/b.doc"}, {"top/b.doc", "top/one/two/e.doc"}, {"top/b.doc", "top/one/two/e.doc"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments = {"+k", "-r"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    FakeEngine engine;
    Result result = RunMain(arguments, engine);
    const std::string label = ::testing::PrintToString(c.arguments);
    std::vector<std::string> calls;
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < c.calls.size(); ++i) {
      calls.push_back("kelve " + c.calls[i]);
      lines.push_back(Padded(c.shown[i], "OK"));
    }
    EXPECT_EQ(engine.calls, calls) << label;
    // Stops the test before the range below, which skips the blank line, the count and the second
    // blank line, could run past the end.
    ASSERT_GE(result.lines.size(), 3 + lines.size()) << label;
    EXPECT_EQ(std::vector<std::string>(result.lines.begin() + 3, result.lines.begin() + 3 + lines.size()), lines)
        << label;
    EXPECT_EQ(result.status, 0) << label;
  }
}

TEST_F(FoldersBelowTest, HiddenAndMissingNamesHaveTheirLines) {
  FakeEngine engine;
  Result result = RunMain({"+k", "-r", "top/.hidden", "top/*.none", "top/*.txt"}, engine);
  // The three files are a.txt, one/c.txt and one/two/d.txt, all from the last mask. Naming the
  // hidden folder outright does not open it, so h.txt stays out.
  EXPECT_EQ(engine.calls.size(), 3u);
  ASSERT_GE(result.lines.size(), 4u);
  // The lines for the arguments come in the order given, ahead of the found count, as they do
  // without -r.
  EXPECT_EQ(std::vector<std::string>(result.lines.begin(), result.lines.begin() + 4),
            (std::vector<std::string>{"", Padded("top/.hidden", "Name begins with a dot"),
                                      Padded("top/*.none", "File not found"), ""}));
  EXPECT_EQ(result.status, 1);
}
#endif

}  // namespace
