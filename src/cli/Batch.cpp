#include "cli/Batch.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "platform/Console.h"
#include "platform/Files.h"
#include "screen/Output.h"

namespace Tessaloc {

namespace {

// The status column: names are padded to 50 columns by their width on the
// console, and a longer one keeps one space before its status.
constexpr std::size_t kNameColumns = 50;

std::string StatusLine(const std::string& name, std::string_view status) {
  const std::size_t width = Output::ShownColumns(name);
  return name + std::string(width < kNameColumns ? kNameColumns - width : 1, ' ') + std::string(status);
}

// The row of a long file at a console: its name and the share done, once
// its pass has run for half a second, at most ten times a second.
class ProgressRow {
 public:
  explicit ProgressRow(std::string name) : name_(std::move(name)) {}
  void Report(std::uint64_t done, std::uint64_t total) {
    const auto now = std::chrono::steady_clock::now();
    if (!started_) {
      start_ = now;
      started_ = true;
      return;
    }
    if (now - start_ < kDelay || (shown_ && now - last_ < kInterval)) return;
    const std::uint64_t percent = total == 0 ? 100 : std::min<std::uint64_t>(done * 100 / total, 100);
    Output::ShowProgress(StatusLine(name_, ""), std::to_string(percent) + "%");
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
  const std::string name_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_;
  bool started_ = false;
  bool shown_ = false;
};

// The file's status line, `shown` naming it; false when its outcome ends
// the run.
bool ShowOutcome(const std::string& shown, const Kelve::Outcome& outcome) {
  if (outcome.success) {
    Output::OkLine(StatusLine(shown, "OK"));
  } else if (outcome.fatal) {
    Output::ErrorLine(outcome.message());
  } else {
    Output::ErrorLine(StatusLine(shown, outcome.message()));
  }
  return !outcome.fatal;
}

}  // namespace

int Run(Operation operation, const std::vector<std::string>& masks, Kelve::FileEngine& engine, unsigned workers) {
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
  // Names that lead to one directory entry (`c.txt`, `./c.txt`, a path
  // through a linked folder) are one file: the first in path order stays.
  // Hard links are entries of their own.
  {
    std::map<std::string, std::optional<platform::FileIdentity>> directories;
    std::set<std::tuple<std::uint64_t, std::uint64_t, std::string>> entries;
    std::erase_if(found, [&](const platform::FoundEntry& entry) {
      const std::string part = platform::DirectoryPart(entry.path);
      auto [at, added] = directories.try_emplace(part);
      if (added) {
        platform::FileIdentity identity;
        if (platform::DirectoryIdentity(part, identity)) at->second = identity;
      }
      if (!at->second) return false;
      return !entries.emplace(at->second->device, at->second->index, entry.name).second;
    });
  }
  // The program's own standard streams (`> log.txt`, `< pw.txt`) are no
  // files to process: they are passed over without a line and not counted.
  const std::vector<platform::FileIdentity> streams = platform::StandardStreamFiles();
  if (!streams.empty())
    std::erase_if(found, [&](const platform::FoundEntry& entry) {
      platform::FileIdentity identity;
      return !entry.directory && platform::IdentityOf(entry.path, identity) &&
             std::any_of(streams.begin(), streams.end(),
                         [&](const platform::FileIdentity& stream) { return stream.SameFile(identity); });
    });

  if (found.empty()) {
    Output::WriteLine("", Output::Colour::kStartup);
    Output::ErrorLine("No files have been found!");
    return kExitFailed;
  }
  // Files from more than one directory are shown by their paths.
  const bool severalDirectories = std::any_of(found.begin(), found.end(), [&](const platform::FoundEntry& entry) {
    return platform::DirectoryPart(entry.path) != platform::DirectoryPart(found.front().path);
  });
  // Only the paths are kept for the run, one string a file: a status line
  // names its file by the path, or by the name that ends it.
  std::vector<std::string> paths;
  paths.reserve(found.size());
  for (platform::FoundEntry& entry : found) paths.push_back(std::move(entry.path));
  found.clear();
  found.shrink_to_fit();
  auto shownOf = [&](std::size_t index) {
    const std::string& path = paths[index];
    return Output::Shown(severalDirectories ? path : path.substr(platform::DirectoryPart(path).size()));
  };

  if (paths.size() == 1) {
    Output::InfoLine("1 file has been found!");
  } else {
    char text[64];
    std::snprintf(text, sizeof text, "%zu files have been found!", paths.size());
    Output::InfoLine(text);
  }
  Output::WriteLine("", Output::Colour::kStartup);

  std::size_t succeeded = 0;
  const unsigned mostWorkers = WorkerCount(workers);
  bool workersStart = mostWorkers > 0;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // An interrupt stops the run, like a fatal failure: no summary.
    if (platform::Interrupted()) return kExitFailed;
    // Once the password is known, the files left go to the workers, which
    // commit them in groups (even where one worker does them all).
    const auto count = static_cast<unsigned>(std::min<std::size_t>(mostWorkers, paths.size() - i));
    if (workersStart && paths.size() - i > 1 && engine.ReadyForWorkers()) {
      std::optional<ProgressRow> progress;
      ScheduledScreen screen;
      screen.show = [&](std::size_t index, const Kelve::Outcome& outcome) {
        if (progress) progress->Clear();
        progress.reset();
        return ShowOutcome(shownOf(index), outcome);
      };
      screen.progress = [&](std::size_t index, std::uint64_t done, std::uint64_t total) {
        if (!progress) progress.emplace(shownOf(index));
        progress->Report(done, total);
      };
      engine.LetGoOfRoom();
      const Scheduled scheduled = RunOnWorkers(operation, paths, i, count, engine, screen, succeeded);
      if (scheduled == Scheduled::Ended) return kExitFailed;
      if (scheduled == Scheduled::Finished) break;
      // No worker could be started: the files go on one after another here.
      workersStart = false;
    }
    const std::string shown = shownOf(i);
    ProgressRow progress(shown);
    engine.SetProgress([&progress](std::uint64_t done, std::uint64_t total) { progress.Report(done, total); });
    const Kelve::Outcome outcome = Process(operation, engine, paths[i]);
    engine.SetProgress(nullptr);
    progress.Clear();
    if (!ShowOutcome(shown, outcome)) return kExitFailed;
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
    std::snprintf(text, sizeof text, "%zu of %zu files were ", succeeded, paths.size());
    lead = text;
  }
  Output::InfoLine(lead + (operation == Operation::Unkelve ? "unkelved." : "kelved."));
  return succeeded == paths.size() ? kExitOk : kExitFailed;
}

}  // namespace Tessaloc
