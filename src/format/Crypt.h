// The byte cipher: an autokey cipher with a 16-bit register that is fed with
// each plaintext byte. It keeps lengths, and it is keyed by a fixed setting,
// not by the password.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace Crypt {

struct CipherKey {
  std::uint16_t multiplier;
  std::uint16_t addend;
  std::uint16_t initialRegister;
};

// The key every file is kelved with.
CipherKey DefaultKey();

enum class Mode { Encipher, Decipher };

// The cipher as a stage: the register is carried from one call to the next,
// so a stream run through in pieces of any size gives the bytes of the
// whole-buffer form. It does no input or output of its own.
class CipherStream {
 public:
  CipherStream(const CipherKey& key, Mode mode);

  // Transforms `input` into `output`, which must be at least as long; the
  // two may be the same bytes.
  void Run(std::span<const std::uint8_t> input, std::uint8_t* output);

  // The 16-bit register, and a stage that goes on from a register found
  // elsewhere.
  std::uint16_t Register() const { return static_cast<std::uint16_t>(high_ << 8 | low_); }
  void Resume(std::uint16_t value) {
    low_ = value & 0xFFu;
    high_ = value >> 8;
  }

  // The register after enciphering `plain` from `value`, found without
  // enciphering it and much faster, so that the pieces of a file can be
  // enciphered apart. The low byte's step is affine, l' = m (x + l) + a
  // (mod 256), m and a the low bytes of the multiplier and the addend; so
  // after N bytes l = m^N l + sum of m^(N-j) x_j + a (1 + m + ... +
  // m^(N-1)). For an odd m, m^64 = 1 (mod 256): a byte counts by its
  // position modulo 64, and 64 sums of bytes give the register. The last
  // byte's step gives the high byte, as in the cipher.
  std::uint16_t RegisterAfter(std::uint16_t value, std::span<const std::uint8_t> plain) const;

 private:
  // The register's next value depends on one byte only, s = (x + low byte
  // of R) mod 256, so its two bytes are looked up instead of multiplied. The
  // tables cover every sum before the cut to 8 bits (0 to 510), which saves
  // the cut on the chain of dependent steps from byte to byte.
  static constexpr std::size_t kSums = 511;
  std::array<std::uint8_t, kSums> lowNext_;
  std::array<std::uint8_t, kSums> highNext_;
  static constexpr std::size_t kPeriod = 64;
  std::array<std::uint8_t, kPeriod> power_{};       // m^e
  std::array<std::uint8_t, kPeriod + 1> series_{};  // 1 + m + ... + m^(e-1)
  std::uint8_t lowMultiplier_;
  std::uint8_t lowAddend_;
  Mode mode_;
  std::uint32_t low_;
  std::uint32_t high_;
};

}  // namespace Crypt
