#include "cli/Search.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <utility>

#include "platform/Files.h"

namespace Tessaloc {

namespace {

// A file that an argument found, and the folder of its mask.
struct Candidate {
  std::string path;
  std::string root;
};

bool HasWildcard(std::string_view text) { return text.find_first_of("*?") != std::string_view::npos; }

// Names that begin with a dot are passed over: hidden files, and the
// folder's own `.` and `..`.
bool IsHidden(std::string_view name) { return name.starts_with("."); }

// The entries of one search that the batch may take: no folder, no hidden
// name. Tells whether it met a folder or a hidden file.
void TakeFiles(std::vector<platform::FoundEntry>& entries, const std::string& root, std::vector<Candidate>& into,
               bool& folder, bool& hidden) {
  for (platform::FoundEntry& entry : entries) {
    if (entry.directory) {
      folder = true;
    } else if (IsHidden(entry.name)) {
      hidden = true;
    } else {
      into.push_back({std::move(entry.path), root});
    }
  }
}

// A search's folder part that names no folder that can be listed: a
// missing one gives no file, one that is there could not be read.
Unfound WhyNotSearched(const std::string& folder) {
  return platform::KindOf(folder.empty() ? "." : folder) == platform::EntryKind::Directory ? Unfound::Unreadable
                                                                                           : Unfound::NoFile;
}

// The folder's path as its line shows it, without its last separator.
std::string FolderName(const std::string& folder) {
  return folder.size() > 1 ? folder.substr(0, folder.size() - 1) : folder;
}

// What one argument finds; `why` is set when it finds nothing, and
// `lines` gets the folders below it that could not be read.
struct ArgumentSearch {
  std::vector<Candidate> files;
  std::optional<Unfound> why;
  std::vector<std::pair<Candidate, Unfound>> folders;  // the folder's name, its mask's folder
};

ArgumentSearch SearchOne(const std::string& mask) {
  ArgumentSearch result;
  std::vector<platform::FoundEntry> entries;
  const std::string root = platform::DirectoryPart(mask);
  if (!platform::FindFiles(mask, entries)) {
    result.why = WhyNotSearched(root);
    return result;
  }
  bool folder = false;
  bool hidden = false;
  TakeFiles(entries, root, result.files, folder, hidden);
  const bool named = !HasWildcard(mask);
  if (result.files.empty())
    result.why = named && (folder || platform::KindOf(mask) == platform::EntryKind::Directory) ? Unfound::Folder
                 : hidden                                                                      ? Unfound::Hidden
                                                                                               : Unfound::NoFile;
  return result;
}

// The mask's folder and every folder below it, each once.
ArgumentSearch SearchBelow(const std::string& mask) {
  ArgumentSearch result;
  const std::string part = platform::DirectoryPart(mask);
  const std::string name = mask.substr(part.size());
  // A folder named stands for every file below it; a hidden one is passed
  // over as a hidden file is.
  const bool folderNamed = !HasWildcard(mask) && platform::KindOf(mask) == platform::EntryKind::Directory;
  if (folderNamed && IsHidden(name) && name != "." && name != "..") {
    result.why = Unfound::Hidden;
    return result;
  }
  const std::string root = !folderNamed ? part : name.empty() ? mask : mask + platform::kSeparator;
  const std::string pattern = folderNamed ? std::string("*") : name;
  bool hidden = false;
  std::vector<std::string> pending{root};
  // A folder reached twice (through a mount of it below itself) is
  // searched once.
  std::set<std::pair<std::uint64_t, std::uint64_t>> searched;
  std::vector<platform::FoundEntry> entries;
  while (!pending.empty()) {
    const std::string folder = std::move(pending.back());
    pending.pop_back();
    platform::FileIdentity identity;
    if (platform::DirectoryIdentity(folder, identity) && !searched.emplace(identity.device, identity.index).second)
      continue;
    if (!platform::FindFiles(folder + "*", entries)) {
      const Unfound why = WhyNotSearched(folder);
      if (folder == root)
        result.why = why;
      else
        result.folders.push_back({{FolderName(folder), root}, why});
      continue;
    }
    // Folders that are links are never listed by a wildcard.
    for (const platform::FoundEntry& entry : entries)
      if (entry.directory && !IsHidden(entry.name)) pending.push_back(entry.path + platform::kSeparator);
    if (pattern != "*" && !platform::FindFiles(folder + pattern, entries)) continue;
    bool folderMatched = false;
    TakeFiles(entries, root, result.files, folderMatched, hidden);
  }
  std::sort(result.folders.begin(), result.folders.end(),
            [](const auto& a, const auto& b) { return a.first.path < b.first.path; });
  if (result.files.empty() && !result.why) result.why = hidden ? Unfound::Hidden : Unfound::NoFile;
  return result;
}

}  // namespace

std::string_view MessageOf(Unfound why) {
  switch (why) {
    case Unfound::NoFile:
      return "File not found";
    case Unfound::Folder:
      return "Is a folder";
    case Unfound::Hidden:
      return "Name begins with a dot";
    case Unfound::OwnStream:
      return "Is the run's own input or output";
    case Unfound::Unreadable:
      return "Unable to read folder";
  }
  return {};
}

Found Search(const std::vector<std::string>& masks, bool recursive) {
  // The program's own standard streams (`> log.txt`, `< pw.txt`) are no
  // files to process.
  const std::vector<platform::FileIdentity> streams = platform::StandardStreamFiles();
  auto isStream = [&](const Candidate& file) {
    platform::FileIdentity identity;
    return !streams.empty() && platform::IdentityOf(file.path, identity) &&
           std::any_of(streams.begin(), streams.end(),
                       [&](const platform::FileIdentity& stream) { return stream.SameFile(identity); });
  };
  Found found;
  std::vector<Candidate> files;
  // Each line, with its folder's mask's folder where it is a folder's.
  std::vector<std::pair<Found::Line, std::optional<std::string>>> lines;
  for (const std::string& mask : masks) {
    ArgumentSearch search = recursive ? SearchBelow(mask) : SearchOne(mask);
    const std::size_t before = search.files.size();
    std::erase_if(search.files, isStream);
    if (before > 0 && search.files.empty()) search.why = Unfound::OwnStream;
    for (auto& [folder, why] : search.folders) lines.push_back({{std::move(folder.path), why}, std::move(folder.root)});
    if (search.why) lines.push_back({{mask, *search.why}, std::nullopt});
    std::move(search.files.begin(), search.files.end(), std::back_inserter(files));
  }
  // Path order (by byte value) makes runs repeatable whatever order the
  // directory keeps; a file that several masks name is processed once.
  std::stable_sort(files.begin(), files.end(), [](const Candidate& a, const Candidate& b) { return a.path < b.path; });
  files.erase(
      std::unique(files.begin(), files.end(), [](const Candidate& a, const Candidate& b) { return a.path == b.path; }),
      files.end());
  // Names that lead to one directory entry (`c.txt`, `./c.txt`, a path
  // through a linked folder) are one file: the first in path order stays.
  // Hard links are entries of their own.
  {
    std::map<std::string, std::optional<platform::FileIdentity>> directories;
    std::set<std::tuple<std::uint64_t, std::uint64_t, std::string>> entries;
    std::erase_if(files, [&](const Candidate& file) {
      const std::string part = platform::DirectoryPart(file.path);
      auto [at, added] = directories.try_emplace(part);
      if (added) {
        platform::FileIdentity identity;
        if (platform::DirectoryIdentity(part, identity)) at->second = identity;
      }
      if (!at->second) return false;
      return !entries.emplace(at->second->device, at->second->index, file.path.substr(part.size())).second;
    });
  }
  // Files under one mask's folder are shown by their paths from it; files
  // under several, by their whole paths.
  const bool oneRoot =
      std::all_of(files.begin(), files.end(), [&](const Candidate& file) { return file.root == files.front().root; });
  const std::string shared = oneRoot && !files.empty() ? files.front().root : std::string();
  found.shownFrom = shared.size();
  found.paths.reserve(files.size());
  for (Candidate& file : files) found.paths.push_back(std::move(file.path));
  // A folder's line is shown the same way; an argument's, as given.
  for (auto& [line, root] : lines) {
    if (root && !shared.empty() && *root == shared) line.name.erase(0, shared.size());
    found.lines.push_back(std::move(line));
  }
  return found;
}

}  // namespace Tessaloc
