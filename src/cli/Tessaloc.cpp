#include "cli/Tessaloc.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>

#include "engine/Cause.h"
#include "engine/Transaction.h"
#include "platform/Console.h"
#include "platform/Files.h"
#include "platform/Threads.h"
#include "screen/Output.h"
#include "screen/VerInfo.h"

namespace Tessaloc {

namespace {

constexpr const char* kCipherLibraryVersion = "1.01";
constexpr const char* kSyntaxError = "The syntax of the command is incorrect!";
constexpr const char* kNoFile = "Please specify a file to be (un)kelved!";
constexpr const char* kBadMemorySize = "The memory size must be a decimal value from 10000 to 999999.";

constexpr const char* kMisplaced = "Options come before the file names: \"";

// The status column: names are padded to 50 columns by their width on the
// console, and a longer one keeps one space before its status.
constexpr std::size_t kNameColumns = 50;

std::string StatusLine(const std::string& name, std::string_view status) {
  const std::size_t width = platform::TextWidth(name);
  return name + std::string(width < kNameColumns ? kNameColumns - width : 1, ' ') + std::string(status);
}

// The row of a long file at a console: its name and the share done, once
// its pass has run for half a second, at most ten times a second.
class ProgressRow {
 public:
  explicit ProgressRow(const std::string& name) : name_(name) {}
  void Report(std::uint64_t done, std::uint64_t total) {
    const auto now = std::chrono::steady_clock::now();
    if (!started_) {
      start_ = now;
      started_ = true;
      return;
    }
    if (now - start_ < kDelay || (shown_ && now - last_ < kInterval)) return;
    const std::uint64_t percent = total == 0 ? 100 : std::min<std::uint64_t>(done * 100 / total, 100);
    Output::ShowProgress(StatusLine(name_, std::to_string(percent) + "%"));
    shown_ = true;
    last_ = now;
  }
  // Gives the row back for the file's status line.
  void Clear() {
    if (shown_) Output::ClearProgress();
    shown_ = false;
  }

 private:
  static constexpr std::chrono::milliseconds kDelay{500};
  static constexpr std::chrono::milliseconds kInterval{100};
  const std::string& name_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_;
  bool started_ = false;
  bool shown_ = false;
};

// An argument after the mask that most likely means the order was wrong.
bool IsMisplacedOption(const std::string& argument) {
  const std::string lower = LowerCase(argument);
  return lower == "+k" || lower == "-k" || lower == "-v" || lower == "-l" || lower.starts_with("-m=");
}

// The character at a 1-based position, or none past the end.
char At(const std::string& text, std::size_t position) { return position <= text.size() ? text[position - 1] : '\0'; }

int UsageError(const std::string& message) {
  Output::ErrorLine(message);
  Output::ShowUsage();
  return kExitUsage;
}

}  // namespace

std::string LowerCase(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

bool ParseMemorySize(const std::string& text, std::size_t& size) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return false;
  // Digits past the largest size are still read to the end, without overflow.
  std::size_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + static_cast<std::size_t>(text[i] - '0');
    if (value > Kelve::kMaxBufferSize) value = Kelve::kMaxBufferSize + 1;
  }
  if (negative || value < Kelve::kMinBufferSize || value > Kelve::kMaxBufferSize) return false;
  size = value;
  return true;
}

FileOperations EngineOperations(Kelve::Engine& engine) {
  FileOperations operations;
  operations.kelve = [&engine](const std::string& path) { return engine.KelveFile(path); };
  operations.unkelve = [&engine](const std::string& path) { return engine.UnkelveFile(path); };
  operations.rollback = [&engine](const std::string& path) { engine.Rollback(path); };
  operations.setBufferSize = [&engine](std::size_t size) { engine.SetBufferSize(size); };
  operations.setProgress = [&engine](Kelve::Engine::ProgressReport report) { engine.SetProgress(std::move(report)); };
  operations.readyForWorkers = [&engine] { return engine.HasPassword(); };
  operations.forWorker = [&engine] {
    std::shared_ptr<Kelve::Engine> own = engine.ForWorker();
    FileOperations forOne = EngineOperations(*own);
    forOne.readyForWorkers = nullptr;
    forOne.forWorker = nullptr;
    forOne.owner = own;
    return forOne;
  };
  return operations;
}

namespace {

// A file of the batch, and how its status line names it.
struct BatchFile {
  std::string path;
  std::string shown;
};

// Runs one file's procedure; a failure is rolled back. A procedure that
// throws has failed like any other: for want of memory, or with a file
// access error.
Kelve::Outcome Process(Operation operation, const FileOperations& operations, const std::string& path) noexcept {
  Kelve::Outcome outcome;
  try {
    outcome = operation == Operation::Kelve ? operations.kelve(path) : operations.unkelve(path);
  } catch (const std::bad_alloc&) {
    outcome = {false, Kelve::Cause::NotEnoughMemory, false};
  } catch (...) {
    outcome = {false, Kelve::Cause::FileAccess, false};
  }
  if (!outcome.success) {
    try {
      operations.rollback(path);
    } catch (...) {
      // The rollback's own steps leave the names as they are when they fail.
    }
  }
  return outcome;
}

// The file's status line; false when its outcome ends the run.
bool ShowOutcome(const BatchFile& file, const Kelve::Outcome& outcome) {
  if (outcome.success) {
    Output::OkLine(StatusLine(file.shown, "OK"));
  } else if (outcome.fatal) {
    Output::ErrorLine(outcome.message());
  } else {
    Output::ErrorLine(StatusLine(file.shown, outcome.message()));
  }
  return !outcome.fatal;
}

// What one more file in hand may take at most: its own descriptor, the
// temporary file's, a copied backup's and a directory's flush.
constexpr std::uint64_t kHandlesPerFile = 4;
// What the run keeps for itself besides: the standard streams, the
// terminal, a directory search.
constexpr std::uint64_t kHandlesKept = 8;
// The address space one worker reserves: its thread's stack and its side
// threads', its buffers and zlib's state (about 3.2 MiB in all), with room
// to spare; and what the run needs besides (about 8.5 MiB).
constexpr std::uint64_t kAddressPerWorker = 8u << 20;
constexpr std::uint64_t kAddressKept = 16u << 20;
// A worker's stack: the procedure, zlib and the pass's own frames.
constexpr std::size_t kWorkerStack = 1u << 20;
// The allocator's pools for all the threads of a run together: one, since
// the threads allocate little once their buffers are made, and each further
// pool of glibc's would reserve 64 MiB of address space.
constexpr unsigned kAllocatorPools = 1;

// How many workers the run may have: one per hardware thread that the
// process may run on, at most 8, and no more than the process's limits on
// open files and address space leave room for.
unsigned WorkerCount(const FileOperations& operations) {
  constexpr unsigned kMostWorkers = 8;
  if (operations.workers != 0) return operations.workers;
  std::uint64_t count = std::min(platform::UsableHardwareThreads(), kMostWorkers);
  const platform::ProcessRoom room = platform::RoomLeft();
  if (room.fileHandles != platform::kUnlimited)
    count = std::min(count, room.fileHandles > kHandlesKept ? (room.fileHandles - kHandlesKept) / kHandlesPerFile : 0);
  if (room.addressSpace != platform::kUnlimited)
    count =
        std::min(count, room.addressSpace > kAddressKept ? (room.addressSpace - kAddressKept) / kAddressPerWorker : 0);
  return static_cast<unsigned>(std::max<std::uint64_t>(count, 1));
}

// The files from `first` on, each run whole by one of the workers and
// started in order, with the screen of a serial run: each status line
// follows as soon as its file and every one before it are done, and the
// progress row is the next one's. On an interrupt (or a fatal outcome) no
// file starts any more, and the files in hand still show their lines.
// Files whose procedures could take each other's names, and names of one
// file, are never in hand together. A file that failed for want of a file
// handle is tried once more when it can be in hand alone. False when the
// run ends without a summary.
class WorkerRun {
 public:
  // Starts up to `count` workers, as many as the system gives.
  WorkerRun(Operation operation, const std::vector<BatchFile>& files, std::size_t first, unsigned count,
            const FileOperations& operations)
      : operation_(operation), files_(files), slots_(files.size()), next_(first), head_(first) {
    try {
      workers_.reserve(count);
      for (unsigned i = 0; i < count; ++i) {
        workers_.push_back(std::make_unique<Worker>(operations.forWorker()));
        Worker* worker = workers_.back().get();
        if (!worker->thread.Start([this, worker] { Work(*worker); }, kWorkerStack)) {
          workers_.pop_back();
          break;
        }
      }
    } catch (...) {
      // A worker that cannot be made is no failure: the run goes on with
      // those it has.
    }
  }
  ~WorkerRun() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto& worker : workers_) worker->stop = true;
    }
    toWorkers_.notify_all();
    for (auto& worker : workers_) worker->thread.Join();
  }
  WorkerRun(const WorkerRun&) = delete;
  WorkerRun& operator=(const WorkerRun&) = delete;

  // How many workers were started.
  std::size_t Workers() const { return workers_.size(); }

  bool Run(std::size_t& succeeded) {
    bool goOn = true;
    std::optional<ProgressRow> progress;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (!goOn || platform::Interrupted()) stopped_ = true;
      StartFiles();
      while (head_ < next_ && slots_[head_].done) {
        const Slot& slot = slots_[head_];
        lock.unlock();
        if (progress) progress->Clear();
        progress.reset();
        goOn = ShowOutcome(files_[head_], slot.outcome) && goOn;
        if (slot.outcome.success) ++succeeded;
        lock.lock();
        ++head_;
      }
      if (head_ == next_ && (stopped_ || next_ == files_.size())) break;
      toMain_.wait_for(lock, std::chrono::milliseconds(100));
      if (head_ < next_ && slots_[head_].reported) {
        const std::uint64_t done = slots_[head_].doneBytes;
        const std::uint64_t total = slots_[head_].total;
        lock.unlock();
        if (!progress) progress.emplace(files_[head_].shown);
        progress->Report(done, total);
        lock.lock();
      }
    }
    return goOn && !platform::Interrupted();
  }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  struct Slot {
    Kelve::Outcome outcome;
    bool done = false;
    // Failed for want of a file handle beside other files: to be run again
    // alone, once.
    bool again = false;
    bool alone = false;
    std::atomic<bool> reported{false};
    std::atomic<std::uint64_t> doneBytes{0};
    std::atomic<std::uint64_t> total{0};
    bool identified = false;
    platform::FileIdentity identity;
  };
  struct Worker {
    explicit Worker(FileOperations given) : operations(std::move(given)) {}
    FileOperations operations;
    std::size_t file = kNone;
    bool stop = false;
    platform::Thread thread;
  };

  // A worker's thread: takes the files handed to it until it is stopped.
  void Work(Worker& worker) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      toWorkers_.wait(lock, [&] { return worker.stop || worker.file != kNone; });
      if (worker.file == kNone) return;
      Slot& slot = slots_[worker.file];
      const std::string& path = files_[worker.file].path;
      const bool alone = slot.alone;
      lock.unlock();
      platform::ClearHandleShortage();
      Kelve::Outcome outcome = ProcessReporting(worker.operations, slot, path);
      const bool again = !outcome.success && !alone && platform::HadHandleShortage();
      lock.lock();
      slot.outcome = outcome;
      slot.again = again;
      slot.done = !again;
      worker.file = kNone;
      toMain_.notify_one();
    }
  }

  // Runs a file's procedure, with its progress told to its slot.
  Kelve::Outcome ProcessReporting(const FileOperations& operations, Slot& slot, const std::string& path) noexcept {
    if (operations.setProgress) {
      try {
        operations.setProgress([&slot](std::uint64_t done, std::uint64_t total) {
          slot.doneBytes = done;
          slot.total = total;
          slot.reported = true;
        });
      } catch (...) {
        // The file goes on without its progress row.
      }
    }
    Kelve::Outcome outcome = Process(operation_, operations, path);
    if (operations.setProgress) operations.setProgress(nullptr);
    return outcome;
  }

  // True while a worker has a file in hand.
  bool AnyInHand() const {
    return std::any_of(workers_.begin(), workers_.end(),
                       [](const std::unique_ptr<Worker>& worker) { return worker->file != kNone; });
  }

  // Hands the file of `index` to a free worker; false when none is free.
  bool HandOut(std::size_t index) {
    auto free = std::find_if(workers_.begin(), workers_.end(),
                             [](const std::unique_ptr<Worker>& worker) { return worker->file == kNone; });
    if (free == workers_.end()) return false;
    (*free)->file = index;
    toWorkers_.notify_all();
    return true;
  }

  // Hands files to free workers, in order, while the next one may start. A
  // file to be run again alone waits until no other is in hand, and no file
  // starts meanwhile.
  void StartFiles() {
    for (std::size_t i = head_; i < next_; ++i) {
      if (!slots_[i].again) continue;
      if (stopped_) {
        // No file starts any more: it keeps the failure it had.
        slots_[i].again = false;
        slots_[i].done = true;
        continue;
      }
      if (AnyInHand()) return;
      slots_[i].again = false;
      slots_[i].alone = true;
      static_cast<void>(HandOut(i));  // every worker is free
      return;
    }
    while (!stopped_ && next_ < files_.size() && !Conflicts(next_) && HandOut(next_)) ++next_;
  }

  // True while a file in hand could take one of this file's names, or is the
  // same file under another name.
  bool Conflicts(std::size_t candidate) {
    Slot& slot = slots_[candidate];
    if (!slot.identified) {
      slot.identified = true;
      if (!platform::IdentityOf(files_[candidate].path, slot.identity)) slot.identity = {};
    }
    for (std::size_t i = head_; i < next_; ++i) {
      if (slots_[i].done) continue;
      if (Kelve::AreSideNames(files_[i].path, files_[candidate].path)) return true;
      if (slot.identity.index != 0 && slot.identity.SameFile(slots_[i].identity)) return true;
    }
    return false;
  }

  const Operation operation_;
  const std::vector<BatchFile>& files_;
  std::vector<Slot> slots_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::mutex mutex_;  // guards the slots' outcomes, the workers' files and the counts
  std::condition_variable toWorkers_;
  std::condition_variable toMain_;
  std::size_t next_;  // the next file to start
  std::size_t head_;  // the next file to show
  bool stopped_ = false;
};

}  // namespace

int Run(Operation operation, const std::vector<std::string>& masks, const FileOperations& operations) {
  std::vector<platform::FoundEntry> found;
  for (const std::string& mask : masks) {
    std::vector<platform::FoundEntry> entries;
    if (platform::FindFiles(mask, entries))
      for (platform::FoundEntry& entry : entries)
        if (!entry.name.starts_with(".") && !entry.directory) found.push_back(std::move(entry));
  }
  // Path order (by byte value) makes runs repeatable whatever order the
  // directory keeps; a file that several masks name is processed once.
  auto byPath = [](const platform::FoundEntry& a, const platform::FoundEntry& b) { return a.path < b.path; };
  std::sort(found.begin(), found.end(), byPath);
  found.erase(
      std::unique(found.begin(), found.end(),
                  [](const platform::FoundEntry& a, const platform::FoundEntry& b) { return a.path == b.path; }),
      found.end());

  if (found.empty()) {
    Output::WriteLine("", Output::Colour::kStartup);
    Output::ErrorLine("No files have been found!");
    return kExitFailed;
  }
  // Files from more than one directory are shown by their paths.
  const bool severalDirectories = std::any_of(found.begin(), found.end(), [&](const platform::FoundEntry& entry) {
    return platform::DirectoryPart(entry.path) != platform::DirectoryPart(found.front().path);
  });
  std::vector<BatchFile> files;
  files.reserve(found.size());
  for (platform::FoundEntry& entry : found) files.push_back({entry.path, severalDirectories ? entry.path : entry.name});

  if (files.size() == 1) {
    Output::InfoLine("1 file has been found!");
  } else {
    char text[64];
    std::snprintf(text, sizeof text, "%zu files have been found!", files.size());
    Output::InfoLine(text);
  }
  Output::WriteLine("", Output::Colour::kStartup);

  std::size_t succeeded = 0;
  unsigned mostWorkers = operations.forWorker ? WorkerCount(operations) : 1;
  platform::LimitAllocatorPools(kAllocatorPools);
  for (std::size_t i = 0; i < files.size(); ++i) {
    // An interrupt stops the run, like a fatal failure: no summary.
    if (platform::Interrupted()) return kExitFailed;
    // Once the password is known, the files left go to the workers.
    const auto workers = static_cast<unsigned>(std::min<std::size_t>(mostWorkers, files.size() - i));
    if (workers > 1 && operations.readyForWorkers && operations.readyForWorkers()) {
      WorkerRun run(operation, files, i, workers, operations);
      if (run.Workers() > 0) {
        if (!run.Run(succeeded)) return kExitFailed;
        break;
      }
      // No worker could be started: the files go on one after another here.
      mostWorkers = 1;
    }
    const BatchFile& file = files[i];
    ProgressRow progress(file.shown);
    if (operations.setProgress)
      operations.setProgress([&progress](std::uint64_t done, std::uint64_t total) { progress.Report(done, total); });
    const Kelve::Outcome outcome = Process(operation, operations, file.path);
    if (operations.setProgress) operations.setProgress(nullptr);
    progress.Clear();
    if (!ShowOutcome(file, outcome)) return kExitFailed;
    if (outcome.success) ++succeeded;
  }
  if (platform::Interrupted()) return kExitFailed;

  std::string lead;
  if (succeeded == 0) {
    lead = "No files were ";
  } else if (succeeded == 1) {
    lead = "1 file was ";
  } else {
    char text[64];
    std::snprintf(text, sizeof text, "%zu of %zu files were ", succeeded, files.size());
    lead = text;
  }
  Output::InfoLine(lead + (operation == Operation::Unkelve ? "unkelved." : "kelved."));
  return succeeded == files.size() ? kExitOk : kExitFailed;
}

int Main(const std::vector<std::string>& arguments, const FileOperations& operations) {
  auto argument = [&](std::size_t i) { return i < arguments.size() ? arguments[i] : std::string(); };
  // `/?` is how Windows users ask a program for its usage.
  if (arguments.size() <= 1 || argument(1) == "--help" || argument(1) == "/?") {
    Output::ShowUsage();
    return kExitOk;
  }
  if (argument(1) == "--version") {
    Output::ShowVersion();
    return kExitOk;
  }
  const std::string a1 = LowerCase(argument(1));
  const std::string a2 = LowerCase(argument(2));
  if (At(a1, 1) != '-' && At(a1, 1) != '+') return UsageError(kSyntaxError);
  switch (At(a1, 2)) {
    case 'l':
      Output::ShowLicense();
      return kExitOk;
    case 'v':
      Output::ShowVersion();
      return kExitOk;
    case 'k':
      break;
    default:
      return UsageError("Invalid switch: \"" + argument(1) + "\"");
  }
  // A switch that begins like a command but names none (+kelve, -kx).
  if (a1 != "+k" && a1 != "-k") return UsageError("Invalid switch: \"" + argument(1) + "\"");
  const Operation operation = a1 == "+k" ? Operation::Kelve : Operation::Unkelve;
  if (a2.empty()) {
    Output::ErrorLine(kNoFile);
    return kExitUsage;
  }
  std::size_t first = 2;
  if (At(a2, 1) == '-' && At(a2, 2) == 'm') {
    std::size_t size = 0;
    if (At(a2, 3) != '=') return UsageError(kSyntaxError);
    if (!ParseMemorySize(a2.substr(3), size)) return UsageError(kBadMemorySize);
    if (operations.setBufferSize) operations.setBufferSize(size);
    first = 3;
  }
  std::vector<std::string> masks;
  if (platform::ShellExpandsMasks()) {
    // What a shell hands over for an unquoted mask: every argument from here
    // on is a name, and `--` lets the ones after it begin with a dash.
    bool namesOnly = false;
    for (std::size_t i = first; i < arguments.size(); ++i) {
      if (!namesOnly && arguments[i] == "--") {
        namesOnly = true;
        continue;
      }
      if (!namesOnly && IsMisplacedOption(arguments[i])) return UsageError(kMisplaced + arguments[i] + "\"");
      masks.push_back(arguments[i]);
    }
  } else {
    // Arguments past the third are ignored.
    masks.push_back(argument(first));
  }
  if (masks.empty() || masks.front().empty()) {
    Output::ErrorLine(kNoFile);
    return kExitUsage;
  }
  return Run(operation, masks, operations);
}

int Start(int argc, char** argv) {
  platform::CatchInterrupts();
  Output::Start();
  {
    const TVersionInfo version;
    Output::SetScreenTexts({"Version " + version.GetValue(TVersionInfo::kProductVersion),
                            version.GetValue(TVersionInfo::kComments), version.GetValue(TVersionInfo::kLegalCopyright),
                            kCipherLibraryVersion});
  }
  int status = kExitOk;
  try {
    Kelve::Engine engine;
    status = Main(platform::CommandLine(argc, argv), EngineOperations(engine));
  } catch (const std::bad_alloc&) {
    // Every file in hand was finished or undone on the way out.
    Output::ErrorLine(Kelve::MessageOf(Kelve::Cause::NotEnoughMemory));
    status = kExitFailed;
  } catch (...) {
    Output::ErrorLine(Kelve::MessageOf(Kelve::Cause::FileAccess));
    status = kExitFailed;
  }
  // The file in hand is finished or undone, and the terminal is as it was.
  if (platform::Interrupted()) platform::EndByInterrupt();
  return status;
}

}  // namespace Tessaloc
