#include "platform/Match.h"

namespace platform {

namespace {

// How many bytes the character at `at` takes: a whole UTF-8 sequence when
// `characters` says so, else (and for a byte that begins none) one.
std::size_t Step(std::string_view text, std::size_t at, bool characters) {
  if (!characters) return 1;
  const auto lead = static_cast<unsigned char>(text[at]);
  const std::size_t length = lead >= 0xF0 && lead < 0xF8 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  if (at + length > text.size()) return 1;
  for (std::size_t i = 1; i < length; ++i)
    if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) return 1;
  return length;
}

}  // namespace

bool MaskMatches(std::string_view name, std::string_view mask, const MatchRules& rules) {
  constexpr std::size_t kNone = std::string_view::npos;
  const auto same = [&](std::size_t n, std::size_t m) {
    const std::string_view a = name.substr(n, Step(name, n, rules.characters));
    const std::string_view b = mask.substr(m, Step(mask, m, rules.characters));
    return rules.same != nullptr ? rules.same(a, b) : a == b;
  };
  std::size_t n = 0, m = 0;
  // The last `*` seen and where in the name its run ends so far: a failed
  // match gives that run one more character and tries again from there.
  std::size_t star = kNone, mark = 0;
  while (n < name.size()) {
    if (m < mask.size() && mask[m] == '*') {
      star = m++;
      mark = n;
    } else if (m < mask.size() && (mask[m] == '?' || same(n, m))) {
      const std::size_t step = mask[m] == '?' ? 1 : Step(mask, m, rules.characters);
      n += Step(name, n, rules.characters);
      m += step;
    } else if (star != kNone) {
      mark += Step(name, mark, rules.characters);
      n = mark;
      m = star + 1;
    } else {
      return false;
    }
  }
  while (m < mask.size() && mask[m] == '*') ++m;
  if (rules.dotAtEnd && m < mask.size() && mask[m] == '.') {
    ++m;
    while (m < mask.size() && mask[m] == '*') ++m;
  }
  return m == mask.size();
}

}  // namespace platform
