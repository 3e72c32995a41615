// The kelve engine: the kelved file format and its password check bytes, the
// block scrambler, the per-file kelve and unkelve procedures, and the backup
// and rollback around them.
//
// A kelved file is the 6-byte signature, the check bytes P and Q, and then
// the compressed container of the enciphered file, scrambled with counters
// that start at P and Q. Nothing else is stored.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace platform {
class File;
}

namespace Kelve {

inline constexpr std::array<std::uint8_t, 6> kSignature = {0x90, 0xB7, 0x8F, 0xB3, 0xC6, 0xE7};
inline constexpr std::size_t kHeaderSize = kSignature.size() + 2;

// True when the bytes begin with the whole signature.
bool IsKelved(std::span<const std::uint8_t> firstBytes);

struct CheckPair {
  std::uint8_t p;
  std::uint8_t q;
  bool operator==(const CheckPair&) const = default;
};

// P weights each password byte by its position from the front, Q by its
// position from the back, both added to their fixed start values mod 256.
CheckPair CheckBytes(std::string_view password);

enum class Direction { Kelve, Unkelve };

inline constexpr std::size_t kMinBufferSize = 10000;
inline constexpr std::size_t kMaxBufferSize = 999999;
inline constexpr std::size_t kDefaultBufferSize = kMinBufferSize;

// Sets the size of the work buffer that the scrambler streams through.
void SetBufferSize(std::size_t size);
std::size_t BufferSize();

// Transforms one block in place. The counters a and b run on across blocks;
// the choice between them restarts with every block.
void ScrambleBlock(std::span<std::uint8_t> block, std::uint8_t& a, std::uint8_t& b, Direction direction);

// Streams the source from its current position to its end through the work
// buffer, block by block, and appends the result to the target.
bool ScramblePass(platform::File& source, platform::File& target, CheckPair check, Direction direction);

// What one per-file operation ended with.
struct Outcome {
  bool success = false;
  std::string message;
  bool fatal = false;
};

// Copies a file to its backup name (the path followed by ".bak") with its
// time stamp and permission bits; refuses when that name is taken.
bool Backup(const std::string& path);

// After a failed procedure: puts the backup back if the procedure replaced
// the file, otherwise deletes it.
void Rollback(const std::string& path);

Outcome KelveFile(const std::string& path);
Outcome UnkelveFile(const std::string& path);

// Where the password comes from the first time a file needs it; the masked
// prompt unless a caller says otherwise.
void SetPasswordReader(std::function<std::string()> reader);

// Wipes the password cached for the run.
void ForgetPassword();

}  // namespace Kelve
