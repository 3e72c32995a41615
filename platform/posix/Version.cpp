// Version data on POSIX: the block is constant data in a section of the
// executable's own ELF file, found by the section's name when the program
// reads its file at run time. An executable from which the section was
// removed has no version data.
#include "platform/Version.h"

#include <fcntl.h>
#include <unistd.h>
#include <cstring>

#include "platform/posix/VersionBlock.h"

namespace platform {

namespace {

// No version block is larger than this; a larger section is not ours.
constexpr std::uint64_t kMaxBlock = 1 << 20;

// Owns one file descriptor, so that each return path in Load closes it. Copying is deleted because
// two owners would close the same number twice. A negative value, as from a failed open, is kept
// but not closed.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) static_cast<void>(::close(fd_));  // only read from
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Fills the whole buffer or fails: pread may return fewer bytes than asked for, so the loop goes
// on from where it stopped. End of file counts as failure, and a size of zero succeeds without
// reading.
bool ReadAt(int fd, std::uint64_t offset, void* buffer, std::size_t size) {
  auto* out = static_cast<std::uint8_t*>(buffer);
  while (size > 0) {
    ssize_t n = ::pread(fd, out, size, static_cast<off_t>(offset));
    if (n <= 0) return false;
    out += n;
    offset += static_cast<std::uint64_t>(n);
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Goes from the last byte down, so that the first byte ends up lowest: 34 12 gives 0x1234. At most
// 8 bytes fit.
std::uint64_t Little(const std::uint8_t* p, int bytes) {
  std::uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = value << 8 | p[i];
  return value;
}

// Finds a section of a little-endian ELF file (32- or 64-bit) by name and
// reads its contents.
bool ReadElfSection(int fd, std::string_view name, std::vector<std::uint8_t>& contents) {
  std::uint8_t header[64];
  if (!ReadAt(fd, 0, header, sizeof header)) return false;
  // The octal escape ends after three digits; a hex escape would take the E of ELF as another
  // digit. Byte 5 is the data encoding, where 1 means little-endian.
  if (std::memcmp(header, "\177ELF", 4) != 0 || header[5] != 1) return false;
  const bool wide = header[4] == 2;
  if (!wide && header[4] != 1) return false;
  const int word = wide ? 8 : 4;
  const std::uint64_t tableOffset = Little(header + (wide ? 0x28 : 0x20), word);
  const std::uint64_t entrySize = Little(header + (wide ? 0x3A : 0x2E), 2);
  const std::uint64_t count = Little(header + (wide ? 0x3C : 0x30), 2);
  const std::uint64_t namesIndex = Little(header + (wide ? 0x3E : 0x32), 2);
  // An entry must hold at least the bytes that readSection takes from it; larger ones are stepped
  // over by entrySize. The index test also turns away a file with a section count of zero.
  if (entrySize < (wide ? 64u : 40u) || namesIndex >= count) return false;

  auto readSection = [&](std::uint64_t index, std::uint64_t& nameOffset, std::uint64_t& offset, std::uint64_t& size) {
    std::uint8_t entry[64];
    if (!ReadAt(fd, tableOffset + index * entrySize, entry, wide ? 64 : 40)) return false;
    nameOffset = Little(entry, 4);
    offset = Little(entry + (wide ? 0x18 : 0x10), word);
    size = Little(entry + (wide ? 0x20 : 0x14), word);
    return true;
  };

  std::uint64_t unused, namesOffset, namesSize;
  if (!readSection(namesIndex, unused, namesOffset, namesSize) || namesSize > kMaxBlock) return false;
  // The extra zero byte ends the last name even if the table itself does not, so the string_view
  // built from a name offset below namesSize stops inside the buffer.
  std::vector<char> names(static_cast<std::size_t>(namesSize) + 1, '\0');
  if (!ReadAt(fd, namesOffset, names.data(), static_cast<std::size_t>(namesSize))) return false;

  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t nameOffset, offset, size;
    if (!readSection(i, nameOffset, offset, size)) return false;
    if (nameOffset >= namesSize || name != std::string_view(names.data() + nameOffset)) continue;
    // Tested before the resize, so a damaged size field cannot ask for a huge allocation.
    if (size > kMaxBlock) return false;
    contents.resize(static_cast<std::size_t>(size));
    return ReadAt(fd, offset, contents.data(), contents.size());
  }
  return false;
}

}  // namespace

// Clears the block first, so a failed load leaves no data from an earlier one.
bool VersionResource::Load(const std::string& executable) {
  block_.clear();
  Descriptor fd(::open(executable.c_str(), O_RDONLY | O_CLOEXEC));
  std::vector<std::uint8_t> contents;
  if (fd.get() < 0 || !ReadElfSection(fd.get(), posix::kVersionSection, contents)) return false;
  return LoadBlock(contents);
}

// Checks the signature only; Query checks the bounds of the records as it walks them.
bool VersionResource::LoadBlock(std::span<const std::uint8_t> block) {
  block_.clear();
  const std::string_view signature = posix::kVersionSignature;
  if (block.size() < signature.size() || std::memcmp(block.data(), signature.data(), signature.size()) != 0)
    return false;
  block_.assign(block.begin(), block.end());
  return true;
}

// Walks the records from just after the signature; the first exact match wins. The data views
// block_, so it lasts only until the next load, and on false both outputs stay as they were.
bool VersionResource::Query(const std::string& subBlock, std::string_view& data, std::size_t& length) const {
  const char* base = reinterpret_cast<const char*>(block_.data());
  std::size_t at = posix::kVersionSignature.size();
  while (at < block_.size()) {
    const void* zero = std::memchr(base + at, 0, block_.size() - at);
    if (zero == nullptr) return false;
    std::string_view path(base + at, static_cast<std::size_t>(static_cast<const char*>(zero) - (base + at)));
    at += path.size() + 1;
    // Since at never passes the block's end, this subtraction cannot wrap, as a sum with an
    // unchecked length might.
    if (block_.size() - at < 2) return false;
    // Low byte first: 05 01 gives 5 + 256 = 261.
    std::size_t size = block_[at] | static_cast<std::size_t>(block_[at + 1]) << 8;
    at += 2;
    if (block_.size() - at < size) return false;
    if (path == subBlock) {
      data = std::string_view(base + at, size);
      length = size;
      return true;
    }
    at += size;
  }
  return false;
}

std::string VersionResource::LanguageName(std::uint16_t language, std::size_t room) {
  struct Name {
    std::uint16_t id;
    const char* name;
  };
  static constexpr Name kNames[] = {
      {0x0000, "Language Neutral"}, {0x0407, "German (Germany)"}, {0x0409, "English (United States)"},
      {0x040C, "French (France)"},  {0x0410, "Italian (Italy)"},  {0x0809, "English (United Kingdom)"},
      {0x0C0A, "Spanish (Spain)"},
  };
  std::string name = "Language Neutral";
  for (const Name& entry : kNames)
    if (entry.id == language) name = entry.name;
  // The room counts a terminating zero, so 8 leaves 7 characters and "English (United States)"
  // becomes "English". Zero returns early because room - 1 would wrap.
  if (room == 0) return {};
  if (name.size() > room - 1) name.resize(room - 1);
  return name;
}

}  // namespace platform
