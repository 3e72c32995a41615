// The command line and the batch run, with per-file operations that the test
// supplies, and the output read back as plain text.
#include "Tessaloc.h"

#include <filesystem>
#include <map>
#include <sstream>

#include "Output.h"
#include "TestSupport.h"

namespace {

using testing_support::ScratchTest;
using testing_support::WriteFile;

struct Result {
  int status = -1;
  std::vector<std::string> lines;
  std::string text;
};

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// Records which operation ran on which path, and answers with set outcomes.
struct FakeEngine {
  std::vector<std::string> calls;
  std::map<std::string, Kelve::Outcome> outcomes;

  Tessaloc::FileOperations Operations() {
    auto answer = [this](const std::string& op, const std::string& path) {
      calls.push_back(op + " " + path);
      auto found = outcomes.find(path);
      return found == outcomes.end() ? Kelve::Outcome{true, {}, false} : found->second;
    };
    return {[=](const std::string& p) { return answer("kelve", p); },
            [=](const std::string& p) { return answer("unkelve", p); },
            [this](const std::string& p) { calls.push_back("rollback " + p); },
            [](std::size_t) {}};
  }
};

Result RunMain(const std::vector<std::string>& arguments, FakeEngine& engine) {
  std::vector<std::string> full = {"tessaloc"};
  full.insert(full.end(), arguments.begin(), arguments.end());
  testing::internal::CaptureStdout();
  Output::Start();
  Result result;
  result.status = Tessaloc::Main(full, engine.Operations());
  result.text = testing::internal::GetCapturedStdout();
  result.lines = SplitLines(result.text);
  return result;
}

bool ShowsUsage(const Result& result) {
  return result.text.find("Syntax:\n  Tessaloc.exe [-vl] <+k|-k> [-m=memsize] file\n") != std::string::npos;
}

std::string Padded(const std::string& name, const std::string& status) {
  return name + std::string(name.size() < 50 ? 50 - name.size() : 0, ' ') + status;
}

class CommandLineTest : public ScratchTest {};

struct ArgumentCase {
  std::vector<std::string> arguments;
  std::string firstLine;  // the error line, or empty for none
  bool usage;
  int status;
};

TEST_F(CommandLineTest, ArgumentErrorsGiveTheirMessageAndStatus) {
  const std::string syntax = "The syntax of the command is incorrect!";
  const std::string noFile = "Please specify a file to be (un)kelved!";
  const std::string memory = "The memory size must be a decimal value from 10000 to 999999.";
  const ArgumentCase cases[] = {
      {{"-"}, "Invalid switch: \"-\"", true, 2},
      {{"+x"}, "Invalid switch: \"+x\"", true, 2},
      {{"+X", "a.txt"}, "Invalid switch: \"+X\"", true, 2},
      {{"/k"}, syntax, true, 2},
      {{"k", "a.txt"}, syntax, true, 2},
      {{"+k"}, noFile, false, 2},
      {{"+k", ""}, noFile, false, 2},
      {{"+k", "-m=20000"}, noFile, false, 2},
      {{"+k", "-m=9999", "a.txt"}, memory, true, 2},
      {{"+k", "-m=1000000", "a.txt"}, memory, true, 2},
      {{"+k", "-m=abc", "a.txt"}, memory, true, 2},
      {{"+k", "-m=", "a.txt"}, memory, true, 2},
      {{"+k", "-m=20000x", "a.txt"}, memory, true, 2},
      {{"+k", "-m=$2710", "a.txt"}, memory, true, 2},
      {{"+k", "-m=-20000", "a.txt"}, memory, true, 2},
      {{"+k", "-m=20 000", "a.txt"}, memory, true, 2},
      {{"+k", "-m=99999999999999999999999999", "a.txt"}, memory, true, 2},
      {{"+k", "-m", "20000", "a.txt"}, syntax, true, 2},
      {{"+k", "-mx20000", "a.txt"}, syntax, true, 2},
  };
  for (const ArgumentCase& c : cases) {
    FakeEngine engine;
    Result result = RunMain(c.arguments, engine);
    std::string label = ::testing::PrintToString(c.arguments);
    ASSERT_FALSE(result.lines.empty()) << label;
    EXPECT_EQ(result.lines[0], c.firstLine) << label;
    EXPECT_EQ(ShowsUsage(result), c.usage) << label;
    EXPECT_EQ(result.status, c.status) << label;
    if (!c.usage) {
      EXPECT_EQ(result.lines.size(), 1u) << label;
    }
    EXPECT_TRUE(engine.calls.empty()) << label;
  }
}

TEST_F(CommandLineTest, ScreensAndTheirSwitches) {
  struct Case {
    std::vector<std::string> arguments;
    std::string marker;
  };
  const Case cases[] = {
      {{}, "Syntax:"},
      {{"-l"}, "   If not, visit one of the following pages:"},
      {{"-lfoo"}, "   If not, visit one of the following pages:"},
      {{"-L"}, "   If not, visit one of the following pages:"},
      {{"+v"}, "Encryption Library Version "},
      {{"-V", "whatever"}, "Encryption Library Version "},
  };
  for (const Case& c : cases) {
    FakeEngine engine;
    Result result = RunMain(c.arguments, engine);
    std::string label = ::testing::PrintToString(c.arguments);
    EXPECT_NE(std::find(result.lines.begin(), result.lines.end(), c.marker), result.lines.end()) << label;
    EXPECT_EQ(result.status, 0) << label;
  }
}

TEST_F(CommandLineTest, MemorySizeOptionSetsTheBufferSize) {
  const std::pair<std::string, std::size_t> cases[] = {
      {"-m=999999", 999999}, {"-M=10000", 10000}, {"-m=+20000", 20000},
      {"-m=010000", 10000},  {"-m=   20000", 20000},
  };
  WriteFile("x.doc", "data");
  for (const auto& [option, size] : cases) {
    FakeEngine engine;
    std::size_t seen = 0;
    Tessaloc::FileOperations operations = engine.Operations();
    operations.setBufferSize = [&](std::size_t bufferSize) { seen = bufferSize; };
    testing::internal::CaptureStdout();
    Output::Start();
    int status = Tessaloc::Main({"tessaloc", "+k", option, "*.doc"}, operations);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 0) << option;
    EXPECT_EQ(seen, size) << option;
  }
}

TEST_F(CommandLineTest, FileMaskComesFromTheRightArgument) {
  WriteFile("-x", "dash");
  WriteFile("a.txt", "a");
  WriteFile("b.txt", "b");
  const std::pair<std::vector<std::string>, std::vector<std::string>> cases[] = {
      {{"+k", "-x", "a.txt"}, {"kelve -x"}},
      {{"+k", "a.txt", "b.txt"}, {"kelve a.txt"}},
      {{"+K", "a.txt"}, {"kelve a.txt"}},
      {{"-k", "-m=20000", "b.txt", "a.txt"}, {"unkelve b.txt"}},
  };
  for (const auto& [arguments, calls] : cases) {
    FakeEngine engine;
    Result result = RunMain(arguments, engine);
    EXPECT_EQ(engine.calls, calls) << ::testing::PrintToString(arguments);
    EXPECT_EQ(result.status, 0);
  }
}

TEST(LowerCase, ChangesOnlyCapitalLetters) {
  EXPECT_EQ(Tessaloc::LowerCase("+K-M=ABCxyz\xC4\xE4@[`{"), "+k-m=abcxyz\xC4\xE4@[`{");
}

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
  const std::vector<std::string> expected = {"", "1 file has been found!", "", Padded("a.txt", "OK"), "",
                                             "1 file was kelved."};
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

TEST_F(BatchRunTest, LongNameIsFollowedDirectlyByItsStatus) {
  const std::string name(56, 'n');
  WriteFile(name + ".txt", "x");
  FakeEngine engine;
  Result result = RunMain({"+k", "n*"}, engine);
  ASSERT_GE(result.lines.size(), 4u);
  EXPECT_EQ(result.lines[3], name + ".txtOK");
}

TEST_F(BatchRunTest, FailuresAreRolledBackAndCounted) {
  WriteFile("b.txt", "b");
  WriteFile("c.txt", "c");
  FakeEngine engine;
  engine.outcomes["b.txt"] = {false, "Invalid password", false};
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
  engine.outcomes["a.txt"] = {false, "Already kelved", false};
  engine.outcomes["b.txt"] = {false, "File access error", false};
  Result result = RunMain({"+k", "?.txt"}, engine);
  EXPECT_EQ(result.lines.back(), "No files were kelved.");
  EXPECT_EQ(result.status, 1);
}

TEST_F(BatchRunTest, FatalOutcomeStopsTheRunWithoutSummary) {
  WriteFile("b.txt", "b");
  FakeEngine engine;
  engine.outcomes["a.txt"] = {false, "Please enter a valid password!", true};
  Result result = RunMain({"+k", "?.txt"}, engine);
  EXPECT_EQ(engine.calls, (std::vector<std::string>{"kelve a.txt", "rollback a.txt"}));
  const std::vector<std::string> expected = {"", "2 files have been found!", "", "Please enter a valid password!"};
  EXPECT_EQ(result.lines, expected);
  EXPECT_EQ(result.status, 1);
}

TEST_F(BatchRunTest, SwitchThatNamesNoOperationTouchesNothing) {
  for (std::string command : {"+kx", "-k2"}) {
    FakeEngine engine;
    Result result = RunMain({command, "a.txt"}, engine);
    EXPECT_TRUE(engine.calls.empty()) << command;
    EXPECT_EQ(result.lines, (std::vector<std::string>{"", "1 file has been found!", ""})) << command;
    EXPECT_EQ(result.status, 2);
  }
}

}  // namespace
