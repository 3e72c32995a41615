#include "format/Crypt.h"

#include "Settings.h"

namespace Crypt {

namespace {

// The values are kept in full-width registers so that no step on the chain
// from byte to byte is spent widening one for the next look-up.
template <bool kEncipher>
void Run(std::span<const std::uint8_t> input, std::uint8_t* output, const std::uint8_t* lowNext,
         const std::uint8_t* highNext, std::uint32_t& low, std::uint32_t& high) {
  std::size_t l = low;
  std::size_t h = high;
  const std::uint8_t* in = input.data();
  const std::size_t size = input.size();
  for (std::size_t i = 0; i < size; ++i) {
    const std::size_t x = in[i];
    const std::size_t y = x ^ h;
    output[i] = static_cast<std::uint8_t>(y);
    // The register is fed with the plaintext byte: the input when
    // enciphering, the output when deciphering.
    const std::size_t s = (kEncipher ? x : y) + l;
    l = lowNext[s];
    h = highNext[s];
  }
  low = static_cast<std::uint32_t>(l);
  high = static_cast<std::uint32_t>(h);
}

}  // namespace

CipherKey DefaultKey() {
  return {settings::kCipherMultiplier, settings::kCipherAddend, settings::kCipherInitialRegister};
}

CipherStream::CipherStream(const CipherKey& key, Mode mode)
    : mode_(mode), low_(key.initialRegister & 0xFFu), high_(key.initialRegister >> 8) {
  for (std::size_t s = 0; s < kSums; ++s) {
    const auto next = static_cast<std::uint16_t>((s & 0xFF) * key.multiplier + key.addend);
    lowNext_[s] = static_cast<std::uint8_t>(next);
    highNext_[s] = static_cast<std::uint8_t>(next >> 8);
  }
}

void CipherStream::Run(std::span<const std::uint8_t> input, std::uint8_t* output) {
  if (mode_ == Mode::Encipher)
    Crypt::Run<true>(input, output, lowNext_.data(), highNext_.data(), low_, high_);
  else
    Crypt::Run<false>(input, output, lowNext_.data(), highNext_.data(), low_, high_);
}

}  // namespace Crypt
