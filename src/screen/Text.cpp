/*
 * Walks text one character at a time, either to copy it with control characters replaced or to
 * measure and cut it by terminal columns. Decode checks each UTF-8 sequence and gives its length,
 * ColumnsAt turns that into a width, and the public functions step on by the length. A byte that
 * starts no valid sequence counts as one byte long, so the loops move on through broken text too.
 */
#include "screen/Text.h"

#include <algorithm>
#include <cstdint>
#include <span>

#include "screen/WidthTable.h"

namespace Output {

namespace {

constexpr char kShownInstead = '?';

// The code point of the UTF-8 sequence at `at` and its length in bytes;
// false for a byte that begins no valid sequence (overlong forms and
// surrogates included), whose length is then one.
bool Decode(std::string_view text, std::size_t at, std::uint32_t& point, std::size_t& length) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const unsigned char lead = byte(0);
  length = 1;
  if (lead < 0x80) {
    point = lead;
    return true;
  }
  std::size_t need = 0;
  std::uint32_t least = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    point = lead & 0x1F;
    least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    point = lead & 0x0F;
    least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    point = lead & 0x07;
    least = 0x10000;
  } else {
    return false;
  }
  // The last continuation byte would be at `at + need`, so a sequence cut off by the end of the
  // text is refused before that byte is read: E2 82 alone has need 2 and size 2.
  if (at + need >= text.size()) return false;
  for (std::size_t i = 1; i <= need; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return false;
    point = point << 6 | (byte(i) & 0x3F);
  }
  // `least` catches overlong forms that the lead byte lets through: E0 80 80 gives point 0, below
  // 0x800.
  if (point < least || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return false;
  length = need + 1;
  return true;
}

bool IsControl(std::uint32_t point) { return point < 0x20 || (point >= 0x7F && point <= 0x9F); }

bool In(std::span<const width::CodeRange> ranges, std::uint32_t point) {
  // The search finds the first range that starts after the point, so only the range before it can
  // hold the point. This needs the ranges sorted by `first` and not overlapping.
  auto found = std::upper_bound(ranges.begin(), ranges.end(), point,
                                [](std::uint32_t p, const width::CodeRange& range) { return p < range.first; });
  return found != ranges.begin() && point <= std::prev(found)->last;
}

// The columns of the character at `at`, and its length in bytes: a byte
// that is none, and any byte of a single-byte encoding, takes one.
std::size_t ColumnsAt(std::string_view text, std::size_t at, bool utf8, std::size_t& length) {
  std::uint32_t point = 0;
  length = 1;
  if (!utf8 || !Decode(text, at, point, length)) return 1;
  if (In(width::kWide, point)) return 2;
  return In(width::kZero, point) ? 0 : 1;
}

}  // namespace

std::string Harmless(std::string_view text, bool console, bool utf8) {
  std::string shown;
  shown.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    if (!utf8) {
      const auto byte = static_cast<unsigned char>(text[at++]);
      shown.push_back(IsControl(byte) ? kShownInstead : static_cast<char>(byte));
      continue;
    }
    std::uint32_t point = 0;
    std::size_t length = 1;
    if (!Decode(text, at, point, length)) {
      shown.push_back(console ? kShownInstead : text[at]);
    } else if (IsControl(point)) {
      // One mark stands for the whole sequence: C2 85 becomes a single `?`.
      shown.push_back(kShownInstead);
    } else {
      shown.append(text.substr(at, length));
    }
    at += length;
  }
  return shown;
}

std::string Fit(std::string_view text, std::size_t columns, bool utf8) {
  std::size_t at = 0;
  std::size_t used = 0;
  while (at < text.size()) {
    std::size_t length = 1;
    const std::size_t width = ColumnsAt(text, at, utf8, length);
    // A wide character with one column left is dropped whole, so the result may be a column short.
    // Characters of no width still fit when `used` equals `columns`, which keeps combining marks
    // with their letter.
    if (used + width > columns) break;
    used += width;
    at += length;
  }
  return std::string(text.substr(0, at));
}

std::size_t Columns(std::string_view text, bool utf8) {
  std::size_t columns = 0;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = 1;
    columns += ColumnsAt(text, at, utf8, length);
    at += length;
  }
  return columns;
}

}  // namespace Output
