/*
 * Runs the command line inside the test process and hands back its exit status and captured
 * output, with engines whose answers the test sets beforehand. The runs end in the RunBatch that
 * takes a FileEngine, which captures standard output around the program's main function and splits
 * it into lines. SlowEngine's state is shared by the engines made from it, so its mutex guards
 * what they record, and tests set the outcomes before the run starts.
 */
#include "FrontEndSupport.h"

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "Reference.h"
#include "engine/Kelve.h"
#include "platform/Console.h"
#include "screen/Output.h"

namespace testing_support {

// A final newline adds no empty line, and empty text gives no lines; "a\r\nb\n" gives "a" and "b".
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

Kelve::Outcome FakeEngine::Answer(const std::string& op, const std::string& path) {
  calls.push_back(op + " " + path);
  auto found = outcomes.find(path);
  return found == outcomes.end() ? Kelve::Outcome{true, {}, false} : found->second;
}

Result RunMain(const std::vector<std::string>& arguments, FakeEngine& engine) { return RunBatch(arguments, engine, 0); }

bool ShowsUsage(const Result& result) {
  const std::string syntax =
      "Syntax:\n  " + std::string(platform::ProgramName()) + " [-vl] <+k|-k|-t> [-r] [-m=memsize] [--] file...\n";
  return result.text.find(syntax) != std::string::npos;
}

// The status starts at column 50, counting from 0: a name of 10 characters gets 40 spaces, and one
// of 50 or more gets a single space.
std::string Padded(const std::string& name, const std::string& status) {
  return name + std::string(name.size() < 50 ? 50 - name.size() : 1, ' ') + status;
}

Kelve::Outcome SlowEngine::Answer(const std::string& path) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    started.push_back(path);
    // Pairs are noted before this path is inserted, so a file is not paired with itself.
    for (const std::string& other : inHand) together.emplace_back(other, path);
    inHand.insert(path);
  }
  // The sleep, of 0 to 6 ms, is outside the lock; held through it, the mutex would keep files from
  // overlapping.
  std::this_thread::sleep_for(std::chrono::milliseconds(std::hash<std::string>()(path) % 7));
  std::lock_guard<std::mutex> lock(mutex);
  inHand.erase(path);
  if (outOfMemory.count(path) != 0) throw std::bad_alloc();
  if (throwing.count(path) != 0) throw std::runtime_error("no such luck");
  auto found = outcomes.find(path);
  return found == outcomes.end() ? Kelve::Outcome{true, {}, false} : found->second;
}

void SlowEngine::RolledBack(const std::string& p) {
  std::lock_guard<std::mutex> lock(mutex);
  rolledBack.insert(p);
}

Kelve::Outcome SlowEngine::Worker::Noted(const std::string& p) {
  if (lanes != 0) {
    const std::lock_guard<std::mutex> lock(shared.mutex);
    shared.lanes[p] = lanes;
  }
  // Cleared before Answer, which may throw, so that the request cannot carry over to the next
  // file. The lock above has ended by now, since Answer takes the same mutex.
  lanes = 0;
  return shared.Answer(p);
}

bool SlowEngine::Main::ReadyForWorkers() const {
  std::lock_guard<std::mutex> lock(shared.mutex);
  // Counts files begun, not finished.
  return shared.started.size() >= shared.serialFiles;
}

std::unique_ptr<Kelve::FileEngine> SlowEngine::Main::ForWorker() const {
  {
    std::lock_guard<std::mutex> lock(shared.mutex);
    // workersMade is what remains of the allowance: with 2, two calls succeed and the third
    // throws.
    if (shared.workersMade == 0) throw std::bad_alloc();
    --shared.workersMade;
  }
  return std::make_unique<Worker>(shared);
}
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

SweptFiles::SweptFiles(std::initializer_list<std::size_t> sizes, std::uint32_t seed) {
  std::size_t i = 0;
  for (std::size_t size : sizes) {
    const std::string name = std::string("f").append(std::to_string(i));
    // The name used i before this increment: with seed 5, f1 is made from seed 6.
    plain[name] = testing_support::MixedData(size, static_cast<std::uint32_t>(i++) + seed);
    kelved[name] = testing_support::ReferenceKelve(plain[name], kPassword, Kelve::kDefaultBufferSize);
  }
}

Result SweptFiles::Run(bool kelve, unsigned workers) const {
  // Clears what an earlier run left, so that only the chosen form is there to match.
  for (const auto& entry : testing_support::Snapshot()) std::filesystem::remove(entry.first);
  for (const auto& [name, bytes] : kelve ? plain : kelved) WriteFile(name, bytes);
  Kelve::Engine engine;
  engine.SetPasswordReader([] { return std::string(kPassword); });
  return RunBatch({kelve ? "+k" : "-k", "f?"}, engine, workers);
}

}  // namespace testing_support
