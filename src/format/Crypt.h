// The byte cipher: an autokey cipher with a 16-bit register that is fed with
// each plaintext byte. It keeps lengths, and it is keyed by a fixed setting,
// not by the password.
#pragma once

#include <array>
#include <cstddef>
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

  // Deciphering a piece before the register that it starts from is known,
  // for a piece after the first byte of a stream. After each byte the
  // register is one of 256, a function of s; so the piece is deciphered
  // from all 256 side by side, chains that meet counted once, until one is
  // left. Under the default key that takes a few hundred bytes of text,
  // code, random bytes or zeros. From there on the piece is one chain, and
  // it is deciphered apart from the pieces before it.
  //
  // DecipherApart, on any thread: deciphers `input` from the byte where
  // the chains meet, which it returns, into `output` from there on, and
  // gives the register after the last byte in `end`. kNoMeet when the
  // piece ends before they meet, or kMeetWithin bytes go by first: nothing
  // is deciphered then. (Some never meet: a piece whose every byte is the
  // same keeps 17 to 36 chains apart for ever, whichever byte it is; each
  // byte of the search costs as many look-ups as chains are left.) The bytes
  // before the meeting are left as they are, so `output` may be `input`.
  // JoinApart, once this stream has deciphered every byte before the
  // piece: deciphers the piece's first bytes, up to the meeting (all of
  // them on kNoMeet), and goes on from `end`. Together they give the bytes
  // and the register of Run.
  static constexpr std::size_t kNoMeet = SIZE_MAX;
  static constexpr std::size_t kMeetWithin = 16u << 10;
  std::size_t DecipherApart(std::span<const std::uint8_t> input, std::uint8_t* output, std::uint16_t& end) const;
  void JoinApart(std::span<const std::uint8_t> input, std::uint8_t* output, std::size_t met, std::uint16_t end);

 private:
  // The byte of `input` at which the 256 chains from its start meet, and
  // in `s` the value they meet at; kNoMeet as for DecipherApart.
  std::size_t Meet(std::span<const std::uint8_t> input, std::size_t& s) const;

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
