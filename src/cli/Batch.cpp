#include "cli/Batch.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "cli/Search.h"
#include "platform/Console.h"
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

int Run(Operation operation, const std::vector<std::string>& masks, bool recursive, Kelve::FileEngine& engine,
        unsigned workers) {
  Found found = Search(masks, recursive);
  if (found.paths.empty()) {
    Output::WriteLine("", Output::Colour::kStartup);
    Output::ErrorLine("No files have been found!");
    return kExitFailed;
  }
  // Each argument that named no file, and each folder that could not be
  // read, has a line of its own.
  if (!found.lines.empty()) Output::WriteLine("", Output::Colour::kStartup);
  for (const Found::Line& line : found.lines)
    Output::ErrorLine(StatusLine(Output::Shown(line.name), MessageOf(line.why)));
  // Only the paths are kept for the run, one string a file: a status line
  // names its file by the path, or by its part from the mask's folder.
  const std::vector<std::string> paths = std::move(found.paths);
  const std::size_t shownFrom = found.shownFrom;
  auto shownOf = [&](std::size_t index) { return Output::Shown(std::string_view(paths[index]).substr(shownFrom)); };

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
  Output::InfoLine(lead + (operation == Operation::Kelve     ? "kelved."
                           : operation == Operation::Unkelve ? "unkelved."
                                                             : "tested."));
  return succeeded == paths.size() && found.lines.empty() ? kExitOk : kExitFailed;
}

}  // namespace Tessaloc
