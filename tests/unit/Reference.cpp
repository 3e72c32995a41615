/*
 * Builds expected kelved bytes with plain whole-buffer loops, and wraps the streamed cipher for
 * whole spans. ReferenceKelve works from the inside out: it enciphers, compresses into a
 * container, then scrambles that behind the signature and two check bytes.
 * ReferenceKelveOfContainer joins at the scramble, so a caller can supply its own container.
 * Nothing is kept between calls except the counters ScrambleBlock's caller holds.
 */
#include "Reference.h"

#include <zlib.h>

namespace testing_support {

Bytes ReferenceEncipher(const Bytes& input, const Crypt::CipherKey& key) {
  Bytes out(input.size());
  std::uint16_t r = key.initialRegister;
  for (std::size_t i = 0; i < input.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(input[i] ^ (r >> 8));
    // Only the register's low byte carries over: plaintext 200 with low byte 100 gives 300 % 256 =
    // 44, and the cast keeps 16 bits of the result.
    r = static_cast<std::uint16_t>(((input[i] + (r & 0xFF)) % 256) * key.multiplier + key.addend);
  }
  return out;
}

bool Encipher(std::span<const std::uint8_t> input, std::span<std::uint8_t> output, const Crypt::CipherKey& key) {
  // Run gets a bare output pointer, so the lengths must be compared here.
  if (input.size() != output.size()) return false;
  Crypt::CipherStream(key, Crypt::Mode::Encipher).Run(input, output.data());
  return true;
}

bool Decipher(std::span<const std::uint8_t> input, std::span<std::uint8_t> output, const Crypt::CipherKey& key) {
  if (input.size() != output.size()) return false;
  Crypt::CipherStream(key, Crypt::Mode::Decipher).Run(input, output.data());
  return true;
}

void ScrambleBlock(std::span<std::uint8_t> block, std::uint8_t& a, std::uint8_t& b, Kelve::Direction direction) {
  const bool kelve = direction == Kelve::Direction::Kelve;
  for (std::size_t j = 1; j <= block.size(); ++j) {
    std::uint8_t& byte = block[j - 1];
    // Both counters step on every byte and wrap modulo 256: from a = 5, b = 9, kelving subtracts
    // 4, then adds 11.
    --a;
    ++b;
    if (j % 2 == 1)
      byte = static_cast<std::uint8_t>(kelve ? byte - a : byte + a);
    else
      byte = static_cast<std::uint8_t>(kelve ? byte + b : byte - b);
  }
}

Bytes ReferenceScramble(const Bytes& input, std::size_t blockSize, Kelve::CheckPair check, Kelve::Direction direction) {
  Bytes out = input;
  std::uint8_t a = check.p, b = check.q;
  // blockSize must be above zero, or start would never advance.
  for (std::size_t start = 0; start < out.size(); start += blockSize) {
    // The last block may be short: 10 bytes in blocks of 4 end with a block of 2.
    for (std::size_t j = 1; j <= blockSize && start + j - 1 < out.size(); ++j) {
      std::uint8_t& byte = out[start + j - 1];
      --a;
      ++b;
      const bool kelve = direction == Kelve::Direction::Kelve;
      if (j % 2 == 1)
        byte = kelve ? byte - a : byte + a;
      else
        byte = kelve ? byte + b : byte - b;
    }
  }
  return out;
}

Bytes ReferenceContainer(const Bytes& data) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  Bytes out(4 + size);
  const auto length = static_cast<std::uint32_t>(data.size());
  // A length of 300 is stored as 44, 1, 0, 0.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(length >> (8 * i));
  EXPECT_EQ(compress2(out.data() + 4, &size, data.data(), static_cast<uLong>(data.size()), Z_DEFAULT_COMPRESSION),
            Z_OK);
  // compress2 has replaced the bound in size with the length written, so this trims the unused
  // tail.
  out.resize(4 + size);
  return out;
}

Bytes ReferenceKelveOfContainer(const Bytes& container, const std::string& password, std::size_t blockSize) {
  const Kelve::CheckPair check = Kelve::CheckBytes(password);
  Bytes file(Kelve::kSignature.begin(), Kelve::kSignature.end());
  file.push_back(check.p);
  file.push_back(check.q);
  const Bytes body = ReferenceScramble(container, blockSize, check, Kelve::Direction::Kelve);
  file.insert(file.end(), body.begin(), body.end());
  return file;
}

Bytes ReferenceKelve(const Bytes& plain, const std::string& password, std::size_t blockSize) {
  return ReferenceKelveOfContainer(ReferenceContainer(ReferenceEncipher(plain, Crypt::DefaultKey())), password,
                                   blockSize);
}

}  // namespace testing_support
