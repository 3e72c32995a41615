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

namespace {

// Several chains of the decipher, each over a part of its own, a byte of
// each in turn: the chains' steps overlap, where one chain's steps wait
// each for the one before.
template <std::size_t kChains>
void RunSideBySide(const std::array<const std::uint8_t*, kChains>& input,
                   const std::array<std::uint8_t*, kChains>& output, std::size_t size, const std::uint8_t* lowNext,
                   const std::uint8_t* highNext, std::array<std::uint32_t, kChains>& low,
                   std::array<std::uint32_t, kChains>& high) {
  std::array<std::size_t, kChains> l{}, h{};
  for (std::size_t c = 0; c < kChains; ++c) {
    l[c] = low[c];
    h[c] = high[c];
  }
  for (std::size_t i = 0; i < size; ++i) {
    for (std::size_t c = 0; c < kChains; ++c) {
      const std::size_t y = input[c][i] ^ h[c];
      output[c][i] = static_cast<std::uint8_t>(y);
      const std::size_t t = y + l[c];
      l[c] = lowNext[t];
      h[c] = highNext[t];
    }
  }
  for (std::size_t c = 0; c < kChains; ++c) {
    low[c] = static_cast<std::uint32_t>(l[c]);
    high[c] = static_cast<std::uint32_t>(h[c]);
  }
}

// A piece is deciphered in this many parts side by side, where each part
// is no shorter than kLeastPart.
constexpr std::size_t kParts = 4;
constexpr std::size_t kLeastPart = 64u << 10;

}  // namespace

std::size_t CipherStream::Meet(std::span<const std::uint8_t> input, std::size_t& s) const {
  // The values of s that the chains have reached, each once: a value is
  // marked with the byte that reached it.
  std::array<std::uint8_t, 256> reached{};
  std::array<std::uint32_t, 256> markedAt{};
  std::size_t count = 256;
  for (std::size_t v = 0; v < 256; ++v) reached[v] = static_cast<std::uint8_t>(v);
  std::size_t met = 0;
  for (; count > 1; ++met) {
    if (met == input.size() || met == kMeetWithin) return kNoMeet;
    const std::uint32_t mark = static_cast<std::uint32_t>(met) + 1;
    const std::size_t x = input[met];
    std::size_t next = 0;
    for (std::size_t k = 0; k < count; ++k) {
      const std::size_t v = reached[k];
      const auto t = static_cast<std::uint8_t>((x ^ highNext_[v]) + lowNext_[v]);
      if (markedAt[t] == mark) continue;
      markedAt[t] = mark;
      reached[next++] = t;
    }
    count = next;
  }
  s = reached[0];
  return met;
}

std::size_t CipherStream::DecipherApart(std::span<const std::uint8_t> input, std::uint8_t* output,
                                        std::uint16_t& end) const {
  // Enciphering, the register is fed with the input, and RegisterAfter
  // serves.
  if (mode_ != Mode::Decipher) return kNoMeet;
  std::size_t s = 0;
  const std::size_t met = Meet(input, s);
  if (met == kNoMeet) return kNoMeet;
  // The rest in parts, each from where its own chains meet; a part's bytes
  // before that, once the part before it is done, from its register. The
  // chains of a part meet whatever the register before it: so the bytes
  // are those of one chain through the piece.
  const std::size_t rest = input.size() - met;
  std::array<std::size_t, kParts + 1> from{};  // the parts' bounds, from `met` on
  std::array<std::size_t, kParts> start{};     // where each part's chain starts
  std::array<std::uint32_t, kParts> low{}, high{};
  std::size_t parts = rest >= kParts * kLeastPart ? kParts : 1;
  for (std::size_t k = 0; k <= parts; ++k) from[k] = met + rest * k / parts;
  low[0] = lowNext_[s];
  high[0] = highNext_[s];
  start[0] = met;
  for (std::size_t k = 1; k < parts; ++k) {
    const std::size_t partMet = Meet(input.subspan(from[k], from[k + 1] - from[k]), s);
    if (partMet == kNoMeet) {
      parts = 1;
      from[1] = input.size();
      break;
    }
    start[k] = from[k] + partMet;
    low[k] = lowNext_[s];
    high[k] = highNext_[s];
  }
  std::array<std::size_t, kParts> at = start;
  if (parts == kParts) {
    std::size_t together = SIZE_MAX;
    std::array<const std::uint8_t*, kParts> in{};
    std::array<std::uint8_t*, kParts> out{};
    for (std::size_t k = 0; k < kParts; ++k) {
      together = std::min(together, from[k + 1] - start[k]);
      in[k] = input.data() + start[k];
      out[k] = output + start[k];
    }
    RunSideBySide<kParts>(in, out, together, lowNext_.data(), highNext_.data(), low, high);
    for (std::size_t& k : at) k += together;
  }
  for (std::size_t k = 0; k < parts; ++k)
    Crypt::Run<false>(input.subspan(at[k], from[k + 1] - at[k]), output + at[k], lowNext_.data(), highNext_.data(),
                      low[k], high[k]);
  // Each part's bytes before its chains met, from the last register of the
  // part before it.
  for (std::size_t k = 1; k < parts; ++k) {
    std::uint32_t l = low[k - 1], h = high[k - 1];
    Crypt::Run<false>(input.subspan(from[k], start[k] - from[k]), output + from[k], lowNext_.data(), highNext_.data(),
                      l, h);
  }
  end = static_cast<std::uint16_t>(high[parts - 1] << 8 | low[parts - 1]);
  return met;
}

void CipherStream::JoinApart(std::span<const std::uint8_t> input, std::uint8_t* output, std::size_t met,
                             std::uint16_t end) {
  if (met == kNoMeet) return Run(input, output);
  Run(input.first(met), output);
  Resume(end);
}

void CipherStream::Run(std::span<const std::uint8_t> input, std::uint8_t* output) {
  if (mode_ == Mode::Encipher)
    Crypt::Run<true>(input, output, lowNext_.data(), highNext_.data(), low_, high_);
  else
    Crypt::Run<false>(input, output, lowNext_.data(), highNext_.data(), low_, high_);
}

}  // namespace Crypt
