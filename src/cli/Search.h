// The files a batch runs over: what each mask or name of the command line
// matches, in the folders below as well where asked, sorted by path and
// each file once; and a line for every argument that names none, and for
// every folder below that could not be read.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace Tessaloc {

// Why an argument gave no file, or a folder below was not searched; each
// is shown on a status line of its own.
enum class Unfound {
  NoFile,      // nothing matches it
  Folder,      // it names a folder, and the folders below were not asked for
  Hidden,      // its name begins with a dot, like every name passed over
  OwnStream,   // it is the file that the run's own input or output is
  Unreadable,  // a folder that could not be read
};

std::string_view MessageOf(Unfound why);

struct Found {
  // The files to run over, in path order, each once.
  std::vector<std::string> paths;
  // How they are shown: from this many bytes into each path, the length of
  // their masks' folder where every file has the same one, else 0 (the
  // whole path).
  std::size_t shownFrom = 0;
  // The lines for the arguments that named nothing and the folders that
  // could not be read: the argument or the folder's path, and why; in the
  // order of the arguments.
  struct Line {
    std::string name;
    Unfound why;
  };
  std::vector<Line> lines;
};

// Finds the files that `masks` match. With `recursive`, a mask matches in
// its folder and in every folder below it (never in a folder that is a
// link, nor in one whose name begins with a dot), and a name of a folder
// stands for every file below it.
Found Search(const std::vector<std::string>& masks, bool recursive);

}  // namespace Tessaloc
