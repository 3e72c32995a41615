// Text at the Windows boundary. The program keeps names and console text in
// UTF-8; Windows takes and gives UTF-16, and the two meet only here. A name
// that Windows gives may hold a lone surrogate, which no UTF-8 can hold: it
// travels as the three bytes that code unit would take (as WTF-8 does), so
// that the name converts back to the very same UTF-16 and names the same
// file, never a neighbour that a replacement character would name.
#pragma once

#include <windows.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::win32 {

// The code point that starts at `at`, and `at` moved past it; a byte that
// starts no character is taken alone and gives U+FFFD, with `valid` false.
inline char32_t NextCodePoint(std::string_view text, std::size_t& at, bool& valid) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  valid = true;
  if (lead < 0x80) {
    ++at;
    return lead;
  }
  std::size_t length = 0;
  char32_t point = 0;
  if (lead >= 0xC2 && lead < 0xE0) {
    length = 2;
    point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead < 0xF0) {
    length = 3;
    point = lead & 0x0F;
  } else if (lead >= 0xF0 && lead < 0xF5) {
    length = 4;
    point = lead & 0x07;
  }
  bool whole = length != 0 && text.size() - at >= length;
  for (std::size_t i = 1; whole && i < length; ++i) {
    whole = (byte(at + i) & 0xC0) == 0x80;
    point = point << 6 | (byte(at + i) & 0x3F);
  }
  // Overlong forms and points past U+10FFFF name no character.
  if (whole && ((length == 3 && point < 0x800) || (length == 4 && (point < 0x10000 || point > 0x10FFFF))))
    whole = false;
  if (!whole) {
    ++at;
    valid = false;
    return 0xFFFD;
  }
  at += length;
  return point;
}

// UTF-8 to UTF-16. `exact`, when given, is set false if a byte had to be
// replaced.
inline std::wstring Utf16(std::string_view text, bool* exact = nullptr) {
  std::wstring wide;
  wide.reserve(text.size());
  bool all = true;
  for (std::size_t at = 0; at < text.size();) {
    bool valid = true;
    const char32_t point = NextCodePoint(text, at, valid);
    all = all && valid;
    if (point < 0x10000) {
      wide.push_back(static_cast<wchar_t>(point));
    } else {
      wide.push_back(static_cast<wchar_t>(0xD800 + ((point - 0x10000) >> 10)));
      wide.push_back(static_cast<wchar_t>(0xDC00 + ((point - 0x10000) & 0x3FF)));
    }
  }
  if (exact != nullptr) *exact = all;
  return wide;
}

// A path for the wide file functions. A path that is no UTF-8 gives the
// empty name, which names no file, rather than one with a replaced character.
inline std::wstring PathW(std::string_view path) {
  bool exact = true;
  std::wstring wide = Utf16(path, &exact);
  return exact ? wide : std::wstring();
}

// A path in the form that the file functions take as it stands: `\\?\` and
// the full path (`\\?\UNC\` for a share). So a name that ends in a dot or a
// space, a device name with an extension (`CON.txt`), and a path longer than
// MAX_PATH all reach the file they name, and a device name that is no file of
// the directory (`CON`) names no file rather than the console. The directory
// part is made full by Windows, as everywhere; the last part is joined as it
// stands, since Windows would take trailing dots and spaces from it. A path
// already in a device form, and one that ends in `.` or `..`, are made full
// as a whole.
inline std::wstring FilePathW(std::string_view path) {
  std::wstring wide = PathW(path);
  if (wide.empty() || wide.starts_with(L"\\\\?\\") || wide.starts_with(L"\\\\.\\")) return wide;
  const std::size_t cut = wide.find_last_of(L"\\/:");
  std::wstring directory = cut == std::wstring::npos ? std::wstring(L".") : wide.substr(0, cut + 1);
  std::wstring name = cut == std::wstring::npos ? wide : wide.substr(cut + 1);
  if (name.empty() || name == L"." || name == L"..") {
    directory = wide;
    name.clear();
  }
  std::wstring full(GetFullPathNameW(directory.c_str(), 0, nullptr, nullptr), L'\0');
  if (full.empty()) return wide;
  const DWORD length = GetFullPathNameW(directory.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  if (length == 0 || length >= full.size()) return wide;
  full.resize(length);
  if (!name.empty() && full.back() != L'\\') full.push_back(L'\\');
  // A directory without its last backslash, unless it is a drive's root.
  if (name.empty() && full.size() > 3 && full.back() == L'\\') full.pop_back();
  full += name;
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  if (full.size() >= 2 && full[1] == L':') return L"\\\\?\\" + full;
  return wide;
}

// UTF-16 to UTF-8; a lone surrogate keeps its code unit (see above).
inline std::string Utf8(std::wstring_view wide) {
  std::string text;
  text.reserve(wide.size());
  for (std::size_t at = 0; at < wide.size(); ++at) {
    char32_t point = wide[at];
    if (point >= 0xD800 && point < 0xDC00 && at + 1 < wide.size() && wide[at + 1] >= 0xDC00 && wide[at + 1] < 0xE000) {
      point = 0x10000 + ((point - 0xD800) << 10) + (wide[at + 1] - 0xDC00);
      ++at;
    }
    if (point < 0x80) {
      text.push_back(static_cast<char>(point));
    } else if (point < 0x800) {
      text.push_back(static_cast<char>(0xC0 | point >> 6));
      text.push_back(static_cast<char>(0x80 | (point & 0x3F)));
    } else if (point < 0x10000) {
      text.push_back(static_cast<char>(0xE0 | point >> 12));
      text.push_back(static_cast<char>(0x80 | (point >> 6 & 0x3F)));
      text.push_back(static_cast<char>(0x80 | (point & 0x3F)));
    } else {
      text.push_back(static_cast<char>(0xF0 | point >> 18));
      text.push_back(static_cast<char>(0x80 | (point >> 12 & 0x3F)));
      text.push_back(static_cast<char>(0x80 | (point >> 6 & 0x3F)));
      text.push_back(static_cast<char>(0x80 | (point & 0x3F)));
    }
  }
  return text;
}

}  // namespace platform::win32
