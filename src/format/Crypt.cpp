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
    : lowMultiplier_(static_cast<std::uint8_t>(key.multiplier)),
      lowAddend_(static_cast<std::uint8_t>(key.addend)),
      mode_(mode),
      low_(key.initialRegister & 0xFFu),
      high_(key.initialRegister >> 8) {
  for (std::size_t s = 0; s < kSums; ++s) {
    const auto next = static_cast<std::uint16_t>((s & 0xFF) * key.multiplier + key.addend);
    lowNext_[s] = static_cast<std::uint8_t>(next);
    highNext_[s] = static_cast<std::uint8_t>(next >> 8);
  }
  unsigned power = 1;
  for (std::size_t e = 0; e < kPeriod; ++e) {
    power_[e] = static_cast<std::uint8_t>(power);
    series_[e + 1] = static_cast<std::uint8_t>(series_[e] + power);
    power = power * lowMultiplier_ & 0xFFu;
  }
}

std::uint16_t CipherStream::RegisterAfter(std::uint16_t value, std::span<const std::uint8_t> plain) const {
  if (plain.empty()) return value;
  // The low byte before the last step, after the first `steps` bytes.
  const std::size_t steps = plain.size() - 1;
  const std::uint8_t* const x = plain.data();
  unsigned low = value & 0xFFu;
  if (lowMultiplier_ % 2 == 0) {
    // m^8 = 0: no period to count by; the steps are taken one by one.
    for (std::size_t j = 0; j < steps; ++j) low = (lowMultiplier_ * (x[j] + low) + lowAddend_) & 0xFFu;
  } else {
    std::array<std::uint8_t, kPeriod> sums{};
    std::size_t j = 0;
    for (; j + kPeriod <= steps; j += kPeriod)
      for (std::size_t r = 0; r < kPeriod; ++r) sums[r] = static_cast<std::uint8_t>(sums[r] + x[j + r]);
    for (std::size_t r = 0; j + r < steps; ++r) sums[r] = static_cast<std::uint8_t>(sums[r] + x[j + r]);
    // Byte j is multiplied by m^(steps - j), and m^e = m^(e mod 64).
    const std::size_t phase = steps % kPeriod;
    unsigned weighted = 0;
    for (std::size_t r = 0; r < kPeriod; ++r) weighted += power_[(phase + kPeriod - r) % kPeriod] * sums[r];
    const unsigned series = static_cast<unsigned>(steps / kPeriod % 256) * series_[kPeriod] + series_[phase];
    low = (power_[phase] * low + weighted + lowAddend_ * series) & 0xFFu;
  }
  const std::size_t s = (x[steps] + low) & 0xFFu;
  return static_cast<std::uint16_t>(highNext_[s] << 8 | lowNext_[s]);
}

void CipherStream::Run(std::span<const std::uint8_t> input, std::uint8_t* output) {
  if (mode_ == Mode::Encipher)
    Crypt::Run<true>(input, output, lowNext_.data(), highNext_.data(), low_, high_);
  else
    Crypt::Run<false>(input, output, lowNext_.data(), highNext_.data(), low_, high_);
}

}  // namespace Crypt
