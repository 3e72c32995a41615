// The one matcher of a mask's last component against a file name, shared by
// both back ends, which differ only in their rules.
#pragma once

#include <string_view>

namespace platform {

struct MatchRules {
  // `?` stands for one UTF-8 character (a byte that is none counts as one);
  // else for one byte.
  bool characters = false;
  // A `.` followed by nothing but `*` may also stand at the name's end, so
  // that `*.*` matches a name without a dot.
  bool dotAtEnd = false;
  // Whether two characters are the same (each one UTF-8 character, or one
  // byte); byte for byte when none is given.
  bool (*same)(std::string_view a, std::string_view b) = nullptr;
};

// The rules of this build: on POSIX byte for byte with the file system's own
// case; on Windows by characters, folded as Windows folds case, with the
// dot rule.
const MatchRules& NameRules();

// Whether `name` matches `mask`, in which `*` stands for any run and `?` for
// one character or byte, and every other character for itself.
[[nodiscard]] bool MaskMatches(std::string_view name, std::string_view mask, const MatchRules& rules);

}  // namespace platform
