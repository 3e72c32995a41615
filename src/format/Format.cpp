#include "format/Format.h"

#include <algorithm>
#include <array>

#include "Settings.h"

namespace Kelve {

bool IsKelved(std::span<const std::uint8_t> firstBytes) {
  return firstBytes.size() >= kSignature.size() && std::equal(kSignature.begin(), kSignature.end(), firstBytes.begin());
}

CheckPair CheckBytes(std::string_view text) {
  CheckPair check{settings::kCheckStartP, settings::kCheckStartQ};
  const std::size_t n = text.size();
  for (std::size_t i = 1; i <= n; ++i) {
    const std::size_t c = static_cast<unsigned char>(text[i - 1]);
    check.p = static_cast<std::uint8_t>(check.p + c * i);
    check.q = static_cast<std::uint8_t>(check.q + c * (n - i + 1));
  }
  return check;
}

namespace {

// Transforms a run of bytes within one block, `done` bytes into it. The j-th
// byte of a block (from 1) uses a - j when j is odd and b + j when it is
// even: kelve subtracts the first and adds the second, unkelve the other way
// round. As one added delta this repeats every 256 bytes, so a table of one
// period turns the loop into plain vector additions.
void ScrambleRun(std::span<std::uint8_t> run, std::size_t done, std::uint8_t& a, std::uint8_t& b, Direction direction) {
  const std::uint8_t a0 = a;
  const std::uint8_t b0 = b;
  const bool kelve = direction == Direction::Kelve;
  std::array<std::uint8_t, 256> delta;
  for (unsigned i = 0; i < delta.size(); ++i) {
    const unsigned step = i + 1;
    const bool odd = (done + i) % 2 == 0;
    const std::uint8_t add = static_cast<std::uint8_t>(odd ? step - a0 : b0 + step);
    delta[i] = kelve ? add : static_cast<std::uint8_t>(-add);
  }
  std::uint8_t* bytes = run.data();
  const std::size_t size = run.size();
  std::size_t at = 0;
  for (; at + delta.size() <= size; at += delta.size())
    for (std::size_t i = 0; i < delta.size(); ++i) bytes[at + i] = static_cast<std::uint8_t>(bytes[at + i] + delta[i]);
  for (std::size_t i = 0; at + i < size; ++i) bytes[at + i] = static_cast<std::uint8_t>(bytes[at + i] + delta[i]);
  a = static_cast<std::uint8_t>(a0 - size);
  b = static_cast<std::uint8_t>(b0 + size);
}

}  // namespace

Scrambler::Scrambler(CheckPair check, std::size_t blockSize, Direction direction)
    : a_(check.p), b_(check.q), blockSize_(blockSize), direction_(direction) {}

void Scrambler::Run(std::span<std::uint8_t> data) {
  while (!data.empty()) {
    const std::size_t run = std::min(data.size(), blockSize_ - position_);
    ScrambleRun(data.first(run), position_, a_, b_, direction_);
    position_ = (position_ + run) % blockSize_;
    data = data.subspan(run);
  }
}

}  // namespace Kelve
