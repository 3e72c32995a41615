// The command line and the batch run, with per-file operations that the test
// supplies, and the output read back as plain text.
#include "cli/Tessaloc.h"
#include "engine/Kelve.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "Reference.h"
#include "TestSupport.h"
#include "engine/Transaction.h"
#include "platform/Console.h"
#include "platform/Fault.h"
#include "platform/Files.h"
#include "screen/Output.h"
#ifndef _WIN32
#include <sys/resource.h>
#endif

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
struct FakeEngine : Kelve::FileEngine {
  std::vector<std::string> calls;
  std::map<std::string, Kelve::Outcome> outcomes;
  std::size_t bufferSize = 0;

  Kelve::Outcome Answer(const std::string& op, const std::string& path) {
    calls.push_back(op + " " + path);
    auto found = outcomes.find(path);
    return found == outcomes.end() ? Kelve::Outcome{true, {}, false} : found->second;
  }
  Kelve::Outcome KelveFile(const std::string& p) override { return Answer("kelve", p); }
  Kelve::Outcome UnkelveFile(const std::string& p) override { return Answer("unkelve", p); }
  void Rollback(const std::string& p) override { calls.push_back("rollback " + p); }
  void SetBufferSize(std::size_t size) override { bufferSize = size; }
  void SetProgress(ProgressReport) override {}
};

Result RunMain(const std::vector<std::string>& arguments, FakeEngine& engine) {
  std::vector<std::string> full = {"tessaloc"};
  full.insert(full.end(), arguments.begin(), arguments.end());
  testing::internal::CaptureStdout();
  Output::Start();
  Result result;
  result.status = Tessaloc::Main(full, engine);
  result.text = testing::internal::GetCapturedStdout();
  result.lines = SplitLines(result.text);
  return result;
}

bool ShowsUsage(const Result& result) {
  const std::string syntax =
      "Syntax:\n  " + std::string(platform::ProgramName()) + " [-vl] <+k|-k> [-m=memsize] file\n";
  return result.text.find(syntax) != std::string::npos;
}

std::string Padded(const std::string& name, const std::string& status) {
  return name + std::string(name.size() < 50 ? 50 - name.size() : 1, ' ') + status;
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
      {{"--help"}, "Syntax:"},
      {{"--version"}, "Encryption Library Version "},
      {{"/?"}, "Syntax:"},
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
      {"-m=999999", 999999}, {"-M=10000", 10000}, {"-m=+20000", 20000}, {"-m=010000", 10000}, {"-m=   20000", 20000},
  };
  WriteFile("x.doc", "data");
  for (const auto& [option, size] : cases) {
    FakeEngine engine;
    testing::internal::CaptureStdout();
    Output::Start();
    int status = Tessaloc::Main({"tessaloc", "+k", option, "*.doc"}, engine);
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
  // Where a shell expands masks, every argument after the mask is another
  // name; elsewhere, arguments past the third are ignored.
  const bool expanded = platform::ShellExpandsMasks();
  const Case cases[] = {
      {{"+k", "-x", "a.txt"},
       expanded ? std::vector<std::string>{"kelve -x", "kelve a.txt"} : std::vector<std::string>{"kelve -x"}},
      {{"+k", "b.txt", "a.txt", "b.txt"},
       expanded ? std::vector<std::string>{"kelve a.txt", "kelve b.txt"} : std::vector<std::string>{"kelve b.txt"}},
      {{"+K", "a.txt"}, {"kelve a.txt"}},
      {{"-k", "-m=20000", "b.txt", "a.txt"},
       expanded ? std::vector<std::string>{"unkelve a.txt", "unkelve b.txt"}
                : std::vector<std::string>{"unkelve b.txt"}},
  };
  for (const Case& c : cases) {
    FakeEngine engine;
    Result result = RunMain(c.arguments, engine);
    EXPECT_EQ(engine.calls, c.calls) << ::testing::PrintToString(c.arguments);
    EXPECT_EQ(result.status, 0);
  }
}

TEST_F(CommandLineTest, ArgumentsAfterTheMaskAreNamesWhereTheShellExpands) {
  if (!platform::ShellExpandsMasks()) GTEST_SKIP() << "arguments past the third are ignored here";
  WriteFile("-k", "named like a command");
  WriteFile("a.txt", "a");
  std::filesystem::create_directory("docs");
  WriteFile("docs/b.txt", "b");
  // An option after the names most likely means the order was wrong.
  for (std::string late : {"-m=20000", "-M=20000", "+k", "-K", "-v", "-l"}) {
    FakeEngine engine;
    Result result = RunMain({"+k", "a.txt", late}, engine);
    ASSERT_FALSE(result.lines.empty());
    EXPECT_EQ(result.lines[0], "Options come before the file names: \"" + late + "\"") << late;
    EXPECT_TRUE(ShowsUsage(result)) << late;
    EXPECT_EQ(result.status, 2) << late;
    EXPECT_TRUE(engine.calls.empty()) << late;
  }
  // `--` ends the options; files from several directories show their paths.
  FakeEngine engine;
  Result result = RunMain({"+k", "docs/*.txt", "--", "-k", "a.txt", "missing*"}, engine);
  EXPECT_EQ(engine.calls, (std::vector<std::string>{"kelve -k", "kelve a.txt", "kelve docs/b.txt"}));
  const std::vector<std::string> expected = {
      "", "3 files have been found!", "", Padded("-k", "OK"), Padded("a.txt", "OK"), Padded("docs/b.txt", "OK"),
      "", "3 of 3 files were kelved."};
  EXPECT_EQ(result.lines, expected);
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

// Per-file operations for runs on several workers: each file takes a while
// that depends on its name, so that files finish out of order, and the
// operations note which files were in hand together.
struct SlowEngine {
  std::map<std::string, Kelve::Outcome> outcomes;
  // Files whose procedure throws: for want of memory, or something else.
  std::set<std::string> outOfMemory;
  std::set<std::string> throwing;
  std::size_t serialFiles = 2;  // the files run before the workers may start
  // How many workers can be made; the others' making throws.
  std::size_t workersMade = SIZE_MAX;

  std::mutex mutex;
  std::vector<std::string> started;
  std::set<std::string> inHand;
  std::vector<std::pair<std::string, std::string>> together;
  std::set<std::string> rolledBack;

  Kelve::Outcome Answer(const std::string& path) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      started.push_back(path);
      for (const std::string& other : inHand) together.emplace_back(other, path);
      inHand.insert(path);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::hash<std::string>()(path) % 7));
    std::lock_guard<std::mutex> lock(mutex);
    inHand.erase(path);
    if (outOfMemory.count(path) != 0) throw std::bad_alloc();
    if (throwing.count(path) != 0) throw std::runtime_error("no such luck");
    auto found = outcomes.find(path);
    return found == outcomes.end() ? Kelve::Outcome{true, {}, false} : found->second;
  }

  // The engines of the workers share this one's state.
  struct Worker : Kelve::FileEngine {
    explicit Worker(SlowEngine& shared) : shared(shared) {}
    SlowEngine& shared;
    Kelve::Outcome KelveFile(const std::string& p) override { return shared.Answer(p); }
    Kelve::Outcome UnkelveFile(const std::string& p) override { return shared.Answer(p); }
    void Rollback(const std::string& p) override { shared.RolledBack(p); }
    void SetBufferSize(std::size_t) override {}
    void SetProgress(ProgressReport) override {}
  };

  void RolledBack(const std::string& p) {
    std::lock_guard<std::mutex> lock(mutex);
    rolledBack.insert(p);
  }

  // The engine that the batch run is given.
  struct Main : Worker {
    explicit Main(SlowEngine& shared) : Worker(shared) {}
    bool ReadyForWorkers() const override {
      std::lock_guard<std::mutex> lock(shared.mutex);
      return shared.started.size() >= shared.serialFiles;
    }
    std::unique_ptr<Kelve::FileEngine> ForWorker() const override {
      {
        std::lock_guard<std::mutex> lock(shared.mutex);
        if (shared.workersMade == 0) throw std::bad_alloc();
        --shared.workersMade;
      }
      return std::make_unique<Worker>(shared);
    }
  };
};

Result RunBatch(const std::vector<std::string>& arguments, Kelve::FileEngine& engine, unsigned workers) {
  std::vector<std::string> full = {"tessaloc"};
  full.insert(full.end(), arguments.begin(), arguments.end());
  testing::internal::CaptureStdout();
  Output::Start();
  Result result;
  result.status = Tessaloc::Main(full, engine, workers);
  result.text = testing::internal::GetCapturedStdout();
  result.lines = SplitLines(result.text);
  return result;
}

// A run of the slow engine on that many workers.
Result RunBatch(const std::vector<std::string>& arguments, SlowEngine& engine, unsigned workers) {
  SlowEngine::Main main(engine);
  return RunBatch(arguments, main, workers);
}

class WorkerRunTest : public ScratchTest {};

TEST_F(WorkerRunTest, WorkersShowTheScreenOfASerialRun) {
  std::vector<std::string> names;
  for (int i = 100; i < 140; ++i) names.push_back(std::string("f").append(std::to_string(i)).append(".txt"));
  for (const std::string& name : names) WriteFile(name, name);
  auto outcomesOf = [](SlowEngine& engine) {
    engine.outcomes["f101.txt"] = {false, Kelve::Cause::AlreadyKelved, false};
    engine.outcomes["f117.txt"] = {false, Kelve::Cause::FileAccess, false};
    engine.outcomes["f118.txt"] = {false, Kelve::Cause::NoBackup, false};
    engine.outcomes["f139.txt"] = {false, Kelve::Cause::InvalidPassword, false};
  };
  SlowEngine serial;
  outcomesOf(serial);
  const Result one = RunBatch({"+k", "*.txt"}, serial, 1);
  for (unsigned workers : {2u, 4u, 8u}) {
    SlowEngine parallel;
    outcomesOf(parallel);
    const Result many = RunBatch({"+k", "*.txt"}, parallel, workers);
    EXPECT_EQ(many.lines, one.lines) << workers;
    EXPECT_EQ(many.status, one.status) << workers;
    EXPECT_EQ(parallel.rolledBack, (std::set<std::string>{"f101.txt", "f117.txt", "f118.txt", "f139.txt"}));
    // Every file once, the first ones alone before the workers start.
    std::vector<std::string> started = parallel.started;
    EXPECT_EQ(std::vector<std::string>(started.begin(), started.begin() + 2),
              std::vector<std::string>(names.begin(), names.begin() + 2));
    std::sort(started.begin(), started.end());
    EXPECT_EQ(started, names) << workers;
    for (const auto& [first, second] : parallel.together) {
      EXPECT_NE(first, names[0]) << workers;
      EXPECT_NE(second, names[1]) << workers;
    }
    EXPECT_FALSE(parallel.together.empty()) << workers;
  }
  EXPECT_EQ(one.lines.back(), "36 of 40 files were kelved.");
}

// A procedure that throws fails its file like any other failure, on one
// thread and on several: it is rolled back, its line names the cause, and
// the batch goes on.
TEST_F(WorkerRunTest, AProcedureThatThrowsFailsOnlyItsFile) {
  const std::vector<std::string> names = {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt", "f.txt"};
  for (const std::string& name : names) WriteFile(name, name);
  for (unsigned workers : {1u, 4u}) {
    SlowEngine engine;
    engine.outOfMemory = {"b.txt", "e.txt"};
    engine.throwing = {"c.txt"};
    const Result result = RunBatch({"+k", "*.txt"}, engine, workers);
    EXPECT_EQ(result.status, 1) << workers;
    const std::vector<std::string> expected = {"",
                                               "6 files have been found!",
                                               "",
                                               Padded("a.txt", "OK"),
                                               Padded("b.txt", "Not enough memory"),
                                               Padded("c.txt", "File access error"),
                                               Padded("d.txt", "OK"),
                                               Padded("e.txt", "Not enough memory"),
                                               Padded("f.txt", "OK"),
                                               "",
                                               "3 of 6 files were kelved."};
    EXPECT_EQ(result.lines, expected) << workers;
    EXPECT_EQ(engine.rolledBack, (std::set<std::string>{"b.txt", "c.txt", "e.txt"})) << workers;
  }
}

// Workers that cannot be made leave the run to those that could, down to the
// main thread alone; the screen is the serial one either way.
TEST_F(WorkerRunTest, WorkersThatCannotBeMadeLeaveTheSerialScreen) {
  for (int i = 10; i < 22; ++i) WriteFile(std::string("f").append(std::to_string(i)), "text");
  SlowEngine alone;
  const Result serial = RunBatch({"+k", "f*"}, alone, 1);
  for (std::size_t made : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
    SlowEngine engine;
    engine.workersMade = made;
    const Result result = RunBatch({"+k", "f*"}, engine, 8);
    EXPECT_EQ(result.lines, serial.lines) << made;
    EXPECT_EQ(result.status, 0) << made;
    EXPECT_EQ(engine.started.size(), 12u) << made;
  }
}

TEST_F(WorkerRunTest, FilesThatCouldTakeEachOthersNamesAreNeverInHandTogether) {
  const std::vector<std::string> names = {"a",     "a.bak", "a.bak.qtx", "b",         "b.qtx", "c",
                                          "c.$$$", "d",     "D.BAK",     "$$$$$.$$$", "e",     "f"};
  for (const std::string& name : names) WriteFile(name, name);
  std::filesystem::create_hard_link("e", "g");
  SlowEngine engine;
  engine.serialFiles = 0;
  const Result result = RunBatch({"-k", "*"}, engine, 8);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(engine.started.size(), names.size() + 1);
  for (const auto& [first, second] : engine.together) {
    EXPECT_FALSE(Kelve::AreSideNames(first, second)) << first << " beside " << second;
    EXPECT_FALSE((first == "e" && second == "g") || (first == "g" && second == "e")) << "one file, two names";
  }
}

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
  for (const auto& c : cases) EXPECT_EQ(Kelve::AreSideNames(c.a, c.b), c.side) << c.a << " " << c.b;
}

// The real engine on several workers, with each file operation of each file
// made to fail in turn: every file ends whole, plain or kelved, and nothing
// is left beside it.
// Files f0, f1, ... of the given sizes in both forms, for the sweeps below
// that run the real engine over them.
struct SweptFiles {
  SweptFiles(std::initializer_list<std::size_t> sizes, std::uint32_t seed) {
    std::size_t i = 0;
    for (std::size_t size : sizes) {
      const std::string name = std::string("f").append(std::to_string(i));
      plain[name] = testing_support::MixedData(size, static_cast<std::uint32_t>(i++) + seed);
      kelved[name] = testing_support::ReferenceKelve(plain[name], kPassword, Kelve::kDefaultBufferSize);
    }
  }
  // Lays out one form and runs the batch on `workers` workers.
  Result Run(bool kelve, unsigned workers) const {
    for (const auto& entry : testing_support::Snapshot()) std::filesystem::remove(entry.first);
    for (const auto& [name, bytes] : kelve ? plain : kelved) WriteFile(name, bytes);
    Kelve::Engine engine;
    engine.SetPasswordReader([] { return std::string(kPassword); });
    return RunBatch({kelve ? "+k" : "-k", "f?"}, engine, workers);
  }
  static constexpr const char* kPassword = "parallel";
  std::map<std::string, testing_support::Bytes> plain;
  std::map<std::string, testing_support::Bytes> kelved;
};

TEST_F(WorkerRunTest, EveryFailedOperationOfEveryFileIsUndone) {
  const SweptFiles files({0, 5000, 70000, 300000, 200000, 9000}, 3);
  const auto& plain = files.plain;
  const auto& kelved = files.kelved;

  for (const bool kelve : {true, false}) {
    const auto& from = kelve ? plain : kelved;
    const auto& to = kelve ? kelved : plain;
    unsigned count = 0;
    auto runOnce = [&](unsigned failAt) {
      platform::FailFileOperation(failAt);
      const Result result = files.Run(kelve, 4);
      count = platform::FileOperationCount();
      platform::FailFileOperation(0);
      return result;
    };
    const Result clean = runOnce(0);
    ASSERT_EQ(clean.status, 0);
    ASSERT_EQ(testing_support::Snapshot(), to);
    const unsigned most = count;
    ASSERT_GT(most, 10u);
    for (unsigned n = 1; n <= most + 1; ++n) {
      const Result result = runOnce(n);
      auto now = testing_support::Snapshot();
      for (const auto& [name, bytes] : from) {
        // Only an unkelved file's kelved backup may stay, as its deletion
        // may fail unnoticed.
        if (!kelve && now.count(name + ".bak") != 0 && now.at(name + ".bak") == kelved.at(name) &&
            now.at(name) == plain.at(name))
          now.erase(name + ".bak");
      }
      std::set<std::string> left;
      for (const auto& entry : now) left.insert(entry.first);
      std::set<std::string> names;
      for (const auto& entry : from) names.insert(entry.first);
      ASSERT_EQ(left, names) << "operation " << n << (kelve ? " of kelve" : " of unkelve");
      for (const auto& [name, bytes] : now) {
        const bool whole = bytes == from.at(name) || bytes == to.at(name);
        EXPECT_TRUE(whole) << name << ", operation " << n << (kelve ? " of kelve" : " of unkelve");
      }
    }
  }
}

// The same files with an exception thrown at each file operation of each
// file in turn, as an allocation that fails there would throw it: on the
// thread of the procedure or in a job of its side threads. Every file ends
// whole with nothing beside it, and a file that failed says why. (Closing
// and deleting run in destructors too, where nothing throws, so they are
// passed over.)
TEST_F(WorkerRunTest, AnExceptionAtEveryOperationUndoesOnlyItsFile) {
  const SweptFiles files({5000, 300000, 200000}, 11);
  const auto& kelved = files.kelved;

  for (const bool kelve : {true, false}) {
    const auto& from = kelve ? files.plain : kelved;
    const auto& to = kelve ? kelved : files.plain;
    auto runOnce = [&](unsigned throwAt) {
      platform::FailFileOperation(0);
      platform::WatchFileOperations([throwAt](unsigned number, platform::FileOperation operation) {
        if (number == throwAt && platform::CurrentFaultCounter() != nullptr &&
            operation != platform::FileOperation::Close && operation != platform::FileOperation::Delete)
          throw std::bad_alloc();
      });
      const Result result = files.Run(kelve, 3);
      platform::WatchFileOperations(nullptr);
      return result;
    };
    ASSERT_EQ(runOnce(0).status, 0);
    ASSERT_EQ(testing_support::Snapshot(), to);
    const unsigned most = platform::FileOperationCount();
    ASSERT_GT(most, 10u);
    for (unsigned n = 1; n <= most; ++n) {
      const std::string what = "operation " + std::to_string(n) + (kelve ? " of kelve" : " of unkelve");
      const Result result = runOnce(n);
      auto now = testing_support::Snapshot();
      // Only an unkelved file's kelved backup may stay, as its deletion may
      // fail unnoticed.
      for (const auto& [name, bytes] : from)
        if (!kelve && now.count(name + ".bak") != 0 && now.at(name + ".bak") == kelved.at(name))
          now.erase(name + ".bak");
      ASSERT_EQ(now.size(), from.size()) << what;
      for (const auto& [name, bytes] : now) {
        ASSERT_EQ(from.count(name), 1u) << name << " left, " << what;
        EXPECT_TRUE(bytes == from.at(name) || bytes == to.at(name)) << name << ", " << what;
        const bool ok = std::count(result.lines.begin(), result.lines.end(), Padded(name, "OK")) == 1;
        const bool short_ =
            std::count(result.lines.begin(), result.lines.end(), Padded(name, "Not enough memory")) == 1;
        EXPECT_TRUE(ok ? bytes == to.at(name) : short_ && bytes == from.at(name)) << name << ", " << what;
      }
    }
  }
}

#ifndef _WIN32
// A file that meets the limit on open files beside the others is run again
// once it can be in hand alone: with room for about one file's handles and
// eight workers all the same, every file is done.
TEST_F(WorkerRunTest, AFileShortOfHandlesIsRunAgainAlone) {
  const std::string password = "handles";
  std::map<std::string, testing_support::Bytes> kelved;
  for (int i = 10; i < 26; ++i) {
    const std::string name = std::string("f").append(std::to_string(i));
    const testing_support::Bytes bytes = testing_support::MixedData(100000, static_cast<std::uint32_t>(i));
    WriteFile(name, bytes);
    kelved[name] = testing_support::ReferenceKelve(bytes, password, Kelve::kDefaultBufferSize);
  }
  std::size_t open = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    static_cast<void>(entry);
    ++open;
  }
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit tight = saved;
  tight.rlim_cur = open + 5;
  Kelve::Engine engine;
  engine.SetPasswordReader([&] { return password; });
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  const Result result = RunBatch({"+k", "f*"}, engine, 8);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(result.status, 0) << result.text;
  EXPECT_EQ(result.lines.back(), "16 of 16 files were kelved.");
  EXPECT_EQ(testing_support::Snapshot(), kelved);
}
#endif

}  // namespace
