// What the tests of the front end share: a run of the command line or the
// batch with an engine that the test supplies, its output read back as plain
// text, and engines that answer as the test sets them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "cli/Tessaloc.h"
#include "engine/FileEngine.h"

namespace testing_support {

struct Result {
  int status = -1;
  std::vector<std::string> lines;
  std::string text;
};

std::vector<std::string> SplitLines(const std::string& text);

// Records which operation ran on which path, and answers with set outcomes.
struct FakeEngine : Kelve::FileEngine {
  std::vector<std::string> calls;
  std::map<std::string, Kelve::Outcome> outcomes;
  std::size_t bufferSize = 0;

  Kelve::Outcome Answer(const std::string& op, const std::string& path);
  Kelve::Outcome KelveFile(const std::string& p) override { return Answer("kelve", p); }
  Kelve::Outcome UnkelveFile(const std::string& p) override { return Answer("unkelve", p); }
  Kelve::Outcome TestFile(const std::string& p) override { return Answer("test", p); }
  void Rollback(const std::string& p) override { calls.push_back("rollback " + p); }
  void SetBufferSize(std::size_t size) override { bufferSize = size; }
  void SetProgress(ProgressReport) override {}
};

Result RunMain(const std::vector<std::string>& arguments, FakeEngine& engine);

bool ShowsUsage(const Result& result);

// A status line as the batch writes it.
std::string Padded(const std::string& name, const std::string& status);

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
  // Files of this size or more are kelved on the run's lanes.
  std::uint64_t lanesFrom = UINT64_MAX;

  std::mutex mutex;
  std::vector<std::string> started;
  std::set<std::string> inHand;
  std::vector<std::pair<std::string, std::string>> together;
  std::set<std::string> rolledBack;
  std::map<std::string, std::size_t> lanes;  // what each file asked for

  Kelve::Outcome Answer(const std::string& path);
  void RolledBack(const std::string& p);

  // The engines of the workers share this one's state.
  struct Worker : Kelve::FileEngine {
    explicit Worker(SlowEngine& shared) : shared(shared) {}
    SlowEngine& shared;
    std::size_t lanes = 0;  // asked for by ShareLanes, for the next file
    Kelve::Outcome KelveFile(const std::string& p) override { return Noted(p); }
    Kelve::Outcome UnkelveFile(const std::string& p) override { return Noted(p); }
    Kelve::Outcome TestFile(const std::string& p) override { return Noted(p); }
    void Rollback(const std::string& p) override { shared.RolledBack(p); }
    void SetBufferSize(std::size_t) override {}
    void SetProgress(ProgressReport) override {}
    void ShareLanes(std::size_t asked) override { lanes = asked; }
    Kelve::Outcome Noted(const std::string& p);
  };

  // The engine that the batch run is given.
  struct Main : Worker {
    explicit Main(SlowEngine& shared) : Worker(shared) {}
    bool ReadyForWorkers() const override;
    std::unique_ptr<Kelve::FileEngine> ForWorker() const override;
    bool KelvesOnLanes(std::uint64_t size) const override { return size >= shared.lanesFrom; }
  };
};

Result RunBatch(const std::vector<std::string>& arguments, Kelve::FileEngine& engine, unsigned workers);
// A run of the slow engine on that many workers.
Result RunBatch(const std::vector<std::string>& arguments, SlowEngine& engine, unsigned workers);

// Files f0, f1, ... of the given sizes in both forms, for the sweeps that
// run the real engine over them.
struct SweptFiles {
  SweptFiles(std::initializer_list<std::size_t> sizes, std::uint32_t seed);
  // Lays out one form and runs the batch on `workers` workers.
  Result Run(bool kelve, unsigned workers) const;
  static constexpr const char* kPassword = "parallel";
  std::map<std::string, Bytes> plain;
  std::map<std::string, Bytes> kelved;
};

}  // namespace testing_support
