// The byte cipher: an autokey cipher with a 16-bit register that is fed with
// each plaintext byte. It keeps lengths, and it is keyed by a fixed setting,
// not by the password.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace Crypt {

struct CipherKey {
  std::uint16_t multiplier;
  std::uint16_t addend;
  std::uint16_t initialRegister;
};

// The key every file is kelved with.
CipherKey DefaultKey();

// Whole-buffer forms: false, with nothing written, when the lengths differ.
bool Encipher(std::span<const std::uint8_t> input, std::span<std::uint8_t> output, const CipherKey& key);
bool Decipher(std::span<const std::uint8_t> input, std::span<std::uint8_t> output, const CipherKey& key);

// Streaming forms: the register is carried from one call to the next, so a
// file run through block by block gives the bytes of the whole-buffer form.
// `output` must be at least as long as `input`.
void EncipherBlock(std::span<const std::uint8_t> input, std::uint8_t* output, const CipherKey& key,
                   std::uint16_t& reg);
void DecipherBlock(std::span<const std::uint8_t> input, std::uint8_t* output, const CipherKey& key,
                   std::uint16_t& reg);

// File to file: the target is created new (it must not exist) with the
// source's permission bits, and deleted again if anything fails.
bool EncipherFile(const std::string& source, const std::string& target, const CipherKey& key);
bool DecipherFile(const std::string& source, const std::string& target, const CipherKey& key);

}  // namespace Crypt
