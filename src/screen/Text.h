// Text as the screen shows it: file names made harmless, and the columns a
// text takes on a terminal, the same on both builds.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace Output {

// How a name (or an argument echoed on a screen) is shown: every control
// character (C0, DEL and C1, also as UTF-8) as `?`, as `ls -q` does, so that
// no name can drive a terminal or a pager that reads the output later. At a
// terminal or console (`console`), every byte that is not valid in the
// text's encoding is shown as `?` too; in a file or a pipe such bytes stay
// as they are. `utf8` says whether the text is UTF-8; else each byte is one
// character of a single-byte encoding.
std::string Harmless(std::string_view text, bool console, bool utf8);

// The longest start of a text that takes at most `columns` columns, cut
// between characters.
std::string Fit(std::string_view text, std::size_t columns, bool utf8);

// How many columns a text takes on a terminal: East Asian wide characters
// two, combining marks and format characters none, every other character
// (and a byte that is none) one. Not UTF-8: one column a byte.
std::size_t Columns(std::string_view text, bool utf8);

}  // namespace Output
