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

 private:
  // The register's next value depends on one byte only, s = (x + low byte
  // of R) mod 256, so its two bytes are looked up instead of multiplied. The
  // tables cover every sum before the cut to 8 bits (0 to 510), which saves
  // the cut on the chain of dependent steps from byte to byte.
  static constexpr std::size_t kSums = 511;
  std::array<std::uint8_t, kSums> lowNext_;
  std::array<std::uint8_t, kSums> highNext_;
  Mode mode_;
  std::uint32_t low_;
  std::uint32_t high_;
};

}  // namespace Crypt
