// The scheduler: files on several workers show the screen of a serial run,
// files that could take each other's names are never in hand together, and
// a failure, a throw or a shortage of any kind undoes only its own file.
#include "cli/Scheduler.h"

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
#include "engine/Budget.h"
#include "engine/Kelve.h"
#include "engine/Transaction.h"
#include "platform/Console.h"
#include "platform/Fault.h"
#include "platform/Files.h"
#include "platform/Threads.h"
#include "screen/Output.h"
#ifndef _WIN32
#include <sys/resource.h>
#endif

namespace {

using namespace testing_support;

// The room made in the table of handles before a run's threads start
// leaves no handle open, whatever is asked, within the limit or beyond it.
TEST(SchedulerRoom, ReservingHandlesLeavesNoneOpen) {
  const std::uint64_t before = platform::RoomLeft().fileHandles;
  for (const std::uint64_t count : {std::uint64_t{0}, std::uint64_t{5}, std::uint64_t{3000}, platform::kUnlimited}) {
    platform::ReserveFileHandles(count);
    EXPECT_EQ(platform::RoomLeft().fileHandles, before) << count;
  }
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

// Files whose kelve runs on the run's lanes share them: the first asks for
// its share beside the two that follow it, not for them all, which would
// leave those to zlib alone; small files ask for nothing.
TEST_F(WorkerRunTest, FilesOnTheLanesShareThem) {
  const std::vector<std::string> names = {"a", "B1", "b", "B2", "c", "B3", "d", "e"};
  for (const std::string& name : names) WriteFile(name, name.size() == 2 ? std::string(100, 'x') : name);
  SlowEngine engine;
  engine.serialFiles = 0;
  engine.lanesFrom = 100;
  const Result result = RunBatch({"+k", "*"}, engine, 8);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(engine.started.size(), names.size());
  const std::size_t lanes = Kelve::Budget().Lanes();
  EXPECT_EQ(engine.lanes.at("B1"), std::max<std::size_t>(2, (lanes + 2) / 3));
  for (const char* name : {"a", "b", "c", "d", "e"}) EXPECT_EQ(engine.lanes.count(name), 0u) << name;
  EXPECT_EQ(engine.lanes.count("B3"), 1u);
}

// The real engine on several workers, with each file operation of each file
// made to fail in turn: every file ends whole, plain or kelved, and nothing
// is left beside it.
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
