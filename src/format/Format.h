// The kelved file's format: what a kelved file holds, the password check
// bytes, and the block scrambler, a stage that does no input or output.
//
// A kelved file is the 6-byte signature, the check bytes P and Q, and then
// the compressed container (Compress.h) of the enciphered file (Crypt.h),
// scrambled with counters that start at P and Q, in blocks of the buffer
// size. Nothing else is stored.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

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

// The scrambler as a stage: the stream is cut into blocks of the buffer size
// counted from its first byte, so pieces of any size give the bytes of a
// block-by-block pass. It transforms in place and does no input or output.
class Scrambler {
 public:
  Scrambler(CheckPair check, std::size_t blockSize, Direction direction);
  void Run(std::span<std::uint8_t> data);

 private:
  std::uint8_t a_;
  std::uint8_t b_;
  std::size_t blockSize_;
  std::size_t position_ = 0;  // bytes of the current block already done
  Direction direction_;
};

}  // namespace Kelve
