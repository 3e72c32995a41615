// The command line: each request that the arguments make, its screens and
// its errors, with an engine that the test supplies.
#include "cli/Tessaloc.h"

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

// Each test gets its own empty current directory from ScratchTest, so the relative names below
// can't meet files left by another test.
class CommandLineTest : public ScratchTest {};

// One command line that must be refused, with the outcome expected of it.
struct ArgumentCase {
  std::vector<std::string> arguments;
  std::string firstLine;  // the error line, or empty for none
  bool usage;
  int status;
};

// Runs each faulty command line against a fresh fake engine and checks the first line, the usage
// text and the status. None of the files named here is created, so the complaint must be about the
// arguments and not about a missing file.
TEST_F(CommandLineTest, ArgumentErrorsGiveTheirMessageAndStatus) {
  const std::string syntax = "The syntax of the command is incorrect!";
  const std::string noFile = "Please specify a file to be (un)kelved!";
  const std::string memory = "The memory size must be a decimal value from 10000 to 999999.";
  // The memory sizes 9999 and 1000000 lie just outside the range at either end. An option that is
  // malformed, repeated or given without an operation counts as a syntax error, while an unknown
  // switch is quoted back in the case it was typed in.
  const ArgumentCase cases[] = {
      {{"-"}, "Invalid switch: \"-\"", true, 2},
      {{"+x"}, "Invalid switch: \"+x\"", true, 2},
      {{"+X", "a.txt"}, "Invalid switch: \"+X\"", true, 2},
      {{"/k"}, syntax, true, 2},
      {{"/??"}, syntax, true, 2},
      {{"/"}, syntax, true, 2},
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
      // A switch that begins like a command but names none.
      {{"+kelve", "c.txt"}, "Invalid switch: \"+kelve\"", true, 2},
      {{"-kx", "a.txt"}, "Invalid switch: \"-kx\"", true, 2},
      {{"-k2"}, "Invalid switch: \"-k2\"", true, 2},
      // The options, in any order, each once, and never without an
      // operation.
      {{"-t"}, noFile, false, 2},
      {{"+k", "--"}, noFile, false, 2},
      {{"-r", "-m=20000", "+k"}, noFile, false, 2},
      {{"+t", "a.txt"}, "Invalid switch: \"+t\"", true, 2},
      {{"-rx", "a.txt"}, "Invalid switch: \"-rx\"", true, 2},
      {{"-m=9999", "+k", "a.txt"}, memory, true, 2},
      {{"-r", "a.txt"}, syntax, true, 2},
      {{"-m=20000", "a.txt"}, syntax, true, 2},
      {{"--", "+k", "a.txt"}, syntax, true, 2},
      {{"+k", "-t", "a.txt"}, syntax, true, 2},
      {{"-r", "+k", "-R", "a.txt"}, syntax, true, 2},
      {{"+k", "-m=20000", "-m=30000", "a.txt"}, syntax, true, 2},
  };
  for (const ArgumentCase& c : cases) {
    FakeEngine engine;
    Result result = RunMain(c.arguments, engine);
    std::string label = ::testing::PrintToString(c.arguments);
    // Fatal, because lines[0] below would read past the end of an empty vector.
    ASSERT_FALSE(result.lines.empty()) << label;
    EXPECT_EQ(result.lines[0], c.firstLine) << label;
    EXPECT_EQ(ShowsUsage(result), c.usage) << label;
    EXPECT_EQ(result.status, c.status) << label;
    if (!c.usage) {
      // Without the usage text, the message must be the entire output.
      EXPECT_EQ(result.lines.size(), 1u) << label;
    }
    // A refused command line must not reach the engine, whatever message it gave.
    EXPECT_TRUE(engine.calls.empty()) << label;
  }
}

// These requests print a screen and end with status 0. The rows also fix that case doesn't matter,
// that text stuck to -l is tolerated and that an extra argument after -V is ignored.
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
      {{"--help"}, "Syntax:"},
      {{"--version"}, "Encryption Library Version "},
      {{"/?"}, "Syntax:"},
  };
  for (const Case& c : cases) {
    FakeEngine engine;
    Result result = RunMain(c.arguments, engine);
    std::string label = ::testing::PrintToString(c.arguments);
    // The marker has to equal an entire line, leading spaces included, but may stand anywhere in
    // the output.
    EXPECT_NE(std::find(result.lines.begin(), result.lines.end(), c.marker), result.lines.end()) << label;
    EXPECT_EQ(result.status, 0) << label;
  }
}

// Both ends of the range are accepted, as are a plus sign, leading spaces and leading zeros.
// "010000" must give 10000: read as octal it would be 4096.
TEST_F(CommandLineTest, MemorySizeOptionSetsTheBufferSize) {
  const std::pair<std::string, std::size_t> cases[] = {
      {"-m=999999", 999999}, {"-M=10000", 10000}, {"-m=+20000", 20000}, {"-m=010000", 10000}, {"-m=   20000", 20000},
  };
  // Gives the mask *.doc one file to match.
  WriteFile("x.doc", "data");
  for (const auto& [option, size] : cases) {
    FakeEngine engine;
    testing::internal::CaptureStdout();
    Output::Start();
    // Main is called directly here, so the list has to begin with the program's name, and the test
    // captures the output itself.
    int status = Tessaloc::Main({"tessaloc", "+k", option, "*.doc"}, engine);
    // The capture has to end in each round, since googletest allows only one of stdout at a time.
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 0) << option;
    const std::size_t seen = engine.bufferSize;
    EXPECT_EQ(seen, size) << option;
  }
}

TEST_F(CommandLineTest, FileMaskComesFromTheRightArgument) {
  WriteFile("-x", "dash");
  WriteFile("-k", "named like a command");
  WriteFile("a.txt", "a");
  WriteFile("b.txt", "b");
  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::string> calls;
  };
  // Every argument after the options is another mask or name, on both
  // builds.
  const Case cases[] = {
      {{"+k", "-x", "a.txt"}, {"kelve -x", "kelve a.txt"}},
      {{"+k", "b.txt", "a.txt", "b.txt"}, {"kelve a.txt", "kelve b.txt"}},
      {{"+K", "a.txt"}, {"kelve a.txt"}},
      {{"-k", "-m=20000", "b.txt", "a.txt"}, {"unkelve a.txt", "unkelve b.txt"}},
      {{"-m=20000", "-R", "-K", "b.txt"}, {"unkelve b.txt"}},
      {{"-T", "a.txt", "-x"}, {"test -x", "test a.txt"}},
      {{"+k", "--", "-k"}, {"kelve -k"}},
  };
  // A new engine for each row keeps the calls of one command line out of the next comparison.
  for (const Case& c : cases) {
    FakeEngine engine;
    Result result = RunMain(c.arguments, engine);
    EXPECT_EQ(engine.calls, c.calls) << ::testing::PrintToString(c.arguments);
    EXPECT_EQ(result.status, 0);
  }
}

// Once a name has been given, an argument that reads as an option is refused, unless `--` comes
// before it. The file -k exists, so the second half can show that the same text is then taken as a
// name.
TEST_F(CommandLineTest, ArgumentsAfterTheMaskAreNames) {
  WriteFile("-k", "named like a command");
  WriteFile("a.txt", "a");
  std::filesystem::create_directory("docs");
  WriteFile("docs/b.txt", "b");
  // An option after the names most likely means the order was wrong.
  for (std::string late : {"-m=20000", "-M=20000", "+k", "-K", "-t", "-R", "-v", "-l", "/?", "--help", "--version"}) {
    FakeEngine engine;
    Result result = RunMain({"+k", "a.txt", late}, engine);
    ASSERT_FALSE(result.lines.empty());
    // The late option is quoted as typed, so "-K" is not turned into "-k".
    EXPECT_EQ(result.lines[0], "Options come before the file names: \"" + late + "\"") << late;
    EXPECT_TRUE(ShowsUsage(result)) << late;
    EXPECT_EQ(result.status, 2) << late;
    // a.txt came first and exists, yet it must not be kelved: the whole command line is refused
    // before any work.
    EXPECT_TRUE(engine.calls.empty()) << late;
  }
  // `--` ends the options; files from several directories show their paths.
  FakeEngine engine;
  Result result = RunMain({"+k", "docs/*.txt", "--", "-k", "a.txt", "missing*"}, engine);
  EXPECT_EQ(engine.calls, (std::vector<std::string>{"kelve -k", "kelve a.txt", "kelve docs/b.txt"}));
  // The mask without a match is reported ahead of the count, and the count covers only the files
  // found.
  const std::vector<std::string> expected = {"",
                                             Padded("missing*", "File not found"),
                                             "",
                                             "3 files have been found!",
                                             "",
                                             Padded("-k", "OK"),
                                             Padded("a.txt", "OK"),
                                             Padded("docs/b.txt", "OK"),
                                             "",
                                             "3 of 3 files were kelved."};
  EXPECT_EQ(result.lines, expected);
  // All three files were kelved, but the one mask that found nothing is enough to make the status
  // 1.
  EXPECT_EQ(result.status, 1);
}

TEST(LowerCase, ChangesOnlyCapitalLetters) {
  // The characters @ and [ stand just outside A to Z in ASCII, and ` and { just outside a to z, so
  // a range that is off by one shows up here. The bytes C4 and E4 are capital and small a-umlaut
  // in Latin-1 and must stay as they are.
  EXPECT_EQ(Tessaloc::LowerCase("+K-M=ABCxyz\xC4\xE4@[`{"), "+k-m=abcxyz\xC4\xE4@[`{");
}

}  // namespace
