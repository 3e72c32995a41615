/*
 * Turns bytes into their enciphered form and back, in memory or from file to file. Every route
 * ends in Run, whose template flag picks the direction, and the 16-bit register is the only state
 * that passes from one block to the next. The whole-buffer and file forms start it from the key,
 * while the block forms leave it with the caller, who must pass blocks in order.
 */
#include "Crypt.h"

#include <array>
#include <vector>

#include "Settings.h"
#include "platform/Files.h"

namespace Crypt {

namespace {

// The streaming forms read and write in pieces of this size.
constexpr std::size_t kChunk = 1 << 16;

// The register's next value depends on one byte only, s = (x + low byte of
// R) mod 256, so its two bytes are looked up instead of multiplied. Keeping
// them apart leaves one addition and one look-up on the chain from byte to
// byte.
struct NextTables {
  std::array<std::uint8_t, 256> low;
  std::array<std::uint8_t, 256> high;
};

NextTables MakeTables(const CipherKey& key) {
  NextTables tables{};
  for (unsigned s = 0; s < 256; ++s) {
    // The cast keeps the low 16 bits: with s = 2, multiplier 0x9000 and addend 5, 0x12005 becomes
    // 0x2005, stored as low 0x05 and high 0x20.
    const auto next = static_cast<std::uint16_t>(s * key.multiplier + key.addend);
    tables.low[s] = static_cast<std::uint8_t>(next);
    tables.high[s] = static_cast<std::uint8_t>(next >> 8);
  }
  return tables;
}

template <bool kEncipher>
void Run(std::span<const std::uint8_t> input, std::uint8_t* output, const CipherKey& key, std::uint16_t& reg) {
  const NextTables tables = MakeTables(key);
  std::uint8_t low = static_cast<std::uint8_t>(reg);
  std::uint8_t high = static_cast<std::uint8_t>(reg >> 8);
  for (std::size_t i = 0; i < input.size(); ++i) {
    // Copied before output[i] is written, so input and output may be the same buffer.
    const std::uint8_t in = input[i];
    const std::uint8_t out = static_cast<std::uint8_t>(in ^ high);
    output[i] = out;
    // Both directions must feed the plaintext byte. With register 0x1234, 0x41 enciphers to 0x53
    // and s is 0x75; deciphering 0x53 gives 0x41 and the same s, so the registers stay in step.
    const std::uint8_t s = static_cast<std::uint8_t>((kEncipher ? in : out) + low);
    low = tables.low[s];
    high = tables.high[s];
  }
  // Empty input skips the loop and hands the register back unchanged.
  reg = static_cast<std::uint16_t>(high << 8 | low);
}

template <bool kEncipher>
bool RunFile(const std::string& source, const std::string& target, const CipherKey& key) {
  platform::File in;
  std::uint32_t permissions = 0;
  if (!platform::File::Open(source, platform::File::Access::Read, in) || !in.Permissions(permissions))
    return false;
  platform::NewFile out;
  if (!platform::NewFile::Create(target, permissions, out)) return false;
  // Despite its name, `plain` holds the source's bytes in either direction.
  std::vector<std::uint8_t> plain(kChunk), coded(kChunk);
  // Set once, outside the loop: restarting it for each chunk would change the bytes after the
  // first 65536.
  std::uint16_t reg = key.initialRegister;
  for (;;) {
    std::size_t got = 0;
    if (!in.Read(plain, got)) return false;
    if (got == 0) break;
    Run<kEncipher>(std::span(plain.data(), got), coded.data(), key, reg);
    if (!out.file().Write(std::span(coded.data(), got))) return false;
    if (got < plain.size()) break;
  }
  if (!in.Close() || !out.file().Close()) return false;
  // Only after both closes succeed, so that a failed close still discards the target.
  out.Keep();
  return true;
}

}  // namespace

CipherKey DefaultKey() {
  return {settings::kCipherMultiplier, settings::kCipherAddend, settings::kCipherInitialRegister};
}

void EncipherBlock(std::span<const std::uint8_t> input, std::uint8_t* output, const CipherKey& key,
                   std::uint16_t& reg) {
  Run<true>(input, output, key, reg);
}

void DecipherBlock(std::span<const std::uint8_t> input, std::uint8_t* output, const CipherKey& key,
                   std::uint16_t& reg) {
  Run<false>(input, output, key, reg);
}

bool Encipher(std::span<const std::uint8_t> input, std::span<std::uint8_t> output, const CipherKey& key) {
  if (input.size() != output.size()) return false;
  std::uint16_t reg = key.initialRegister;
  EncipherBlock(input, output.data(), key, reg);
  return true;
}

bool Decipher(std::span<const std::uint8_t> input, std::span<std::uint8_t> output, const CipherKey& key) {
  if (input.size() != output.size()) return false;
  std::uint16_t reg = key.initialRegister;
  // The length check above matters here, since DecipherBlock takes a bare pointer and cannot check
  // it.
  DecipherBlock(input, output.data(), key, reg);
  return true;
}

bool EncipherFile(const std::string& source, const std::string& target, const CipherKey& key) {
  return RunFile<true>(source, target, key);
}

bool DecipherFile(const std::string& source, const std::string& target, const CipherKey& key) {
  return RunFile<false>(source, target, key);
}

}  // namespace Crypt
