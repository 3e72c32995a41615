#include "Crypt.h"

#include <array>
#include <vector>

#include "Settings.h"
#include "platform/Files.h"

namespace Crypt {

namespace {

// The streaming forms read and write in pieces of this size.
constexpr std::size_t kChunk = 1 << 16;

// The register's next value depends on one byte only, (x + low byte of R)
// mod 256, so it is looked up instead of multiplied.
using NextTable = std::array<std::uint16_t, 256>;

NextTable MakeTable(const CipherKey& key) {
  NextTable table{};
  for (unsigned s = 0; s < 256; ++s)
    table[s] = static_cast<std::uint16_t>(s * key.multiplier + key.addend);
  return table;
}

template <bool kEncipher>
void Run(std::span<const std::uint8_t> input, std::uint8_t* output, const CipherKey& key, std::uint16_t& reg) {
  const NextTable table = MakeTable(key);
  std::uint16_t r = reg;
  for (std::size_t i = 0; i < input.size(); ++i) {
    std::uint8_t in = input[i];
    std::uint8_t out = static_cast<std::uint8_t>(in ^ (r >> 8));
    output[i] = out;
    std::uint8_t plain = kEncipher ? in : out;
    r = table[static_cast<std::uint8_t>(plain + r)];
  }
  reg = r;
}

template <bool kEncipher>
bool RunFile(const std::string& source, const std::string& target, const CipherKey& key) {
  platform::File in;
  std::uint32_t permissions = 0;
  if (!platform::File::Open(source, platform::File::Access::Read, in) || !in.Permissions(permissions))
    return false;
  platform::NewFile out;
  if (!platform::NewFile::Create(target, permissions, out)) return false;
  std::vector<std::uint8_t> plain(kChunk), coded(kChunk);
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
