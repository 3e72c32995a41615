// The kelved header, the check bytes and the block scrambler.
#include <numeric>

#include "Reference.h"
#include "Settings.h"
#include "engine/Kelve.h"

namespace {

using testing_support::Bytes;
using testing_support::MixedData;
using testing_support::ReferenceScramble;

TEST(IsKelved, NeedsTheWholeSignatureFromTheFirstByte) {
  Bytes header(Kelve::kSignature.begin(), Kelve::kSignature.end());
  EXPECT_TRUE(Kelve::IsKelved(header));
  header.insert(header.end(), {1, 2, 3});
  EXPECT_TRUE(Kelve::IsKelved(header));
  for (std::size_t i = 0; i < Kelve::kSignature.size(); ++i) {
    Bytes changed = header;
    changed[i] ^= 0x01;
    EXPECT_FALSE(Kelve::IsKelved(changed)) << i;
  }
  EXPECT_FALSE(Kelve::IsKelved(std::span(header.data(), 5)));
}

TEST(CheckBytes, KnownSums) {
  const Kelve::CheckPair start{settings::kCheckStartP, settings::kCheckStartQ};
  const Kelve::CheckPair abc = Kelve::CheckBytes("abc");
  EXPECT_EQ(static_cast<std::uint8_t>(abc.p - start.p), 0x4E);
  EXPECT_EQ(static_cast<std::uint8_t>(abc.q - start.q), 0x4A);
  const Kelve::CheckPair one = Kelve::CheckBytes("\xF0");
  EXPECT_EQ(one,
            (Kelve::CheckPair{static_cast<std::uint8_t>(start.p + 0xF0), static_cast<std::uint8_t>(start.q + 0xF0)}));
  // Only the low 8 bits of each product count: 0x80 at position 2 adds nothing to P.
  EXPECT_EQ(Kelve::CheckBytes(std::string("\x01\x80", 2)).p, static_cast<std::uint8_t>(start.p + 1));
}

class ScrambleTest : public ::testing::Test {
 protected:
  // Runs a stream through the stage in pieces of `piece` bytes, as the
  // pipeline hands them over; 0 gives the whole stream at once.
  Bytes Pass(const Bytes& input, std::size_t bufferSize, Kelve::CheckPair check, Kelve::Direction direction,
             std::size_t piece = 0) {
    Bytes out = input;
    Kelve::Scrambler scrambler(check, bufferSize, direction);
    std::span<std::uint8_t> rest(out);
    while (!rest.empty()) {
      const std::size_t n = piece == 0 ? rest.size() : std::min(piece, rest.size());
      scrambler.Run(rest.first(n));
      rest = rest.subspan(n);
    }
    return out;
  }
};

TEST_F(ScrambleTest, MatchesTheByteByByteRuleAndComesBack) {
  const Kelve::CheckPair check{0x37, 0xE1};
  for (std::size_t bufferSize : {10000u, 10001u, 12345u, 20000u}) {
    for (std::size_t size :
         {std::size_t{0}, std::size_t{1}, bufferSize - 1, bufferSize, bufferSize + 1, 3 * bufferSize + 7}) {
      const Bytes plain = MixedData(size, static_cast<std::uint32_t>(size));
      const Bytes scrambled = Pass(plain, bufferSize, check, Kelve::Direction::Kelve);
      ASSERT_EQ(scrambled, ReferenceScramble(plain, bufferSize, check, Kelve::Direction::Kelve))
          << bufferSize << " " << size;
      // Pieces that end inside blocks, on odd and even positions.
      for (std::size_t piece : {std::size_t{1}, std::size_t{255}, std::size_t{4096}, bufferSize + 1})
        ASSERT_EQ(Pass(plain, bufferSize, check, Kelve::Direction::Kelve, piece), scrambled)
            << bufferSize << " " << size << " " << piece;
      ASSERT_EQ(Pass(scrambled, bufferSize, check, Kelve::Direction::Unkelve), plain) << bufferSize << " " << size;
    }
  }
}

TEST_F(ScrambleTest, EvenBufferSizesAgreeOddOnesDifferInEvenBlocks) {
  const Bytes plain = MixedData(45000);
  const Kelve::CheckPair check{0x10, 0x20};
  const Bytes even = Pass(plain, 10000, check, Kelve::Direction::Kelve);
  EXPECT_EQ(Pass(plain, 20000, check, Kelve::Direction::Kelve), even);
  EXPECT_EQ(Pass(plain, 999998, check, Kelve::Direction::Kelve), even);
  // A buffer at least as large as the stream makes one block of any parity.
  EXPECT_EQ(Pass(plain, 999999, check, Kelve::Direction::Kelve), even);

  const std::size_t odd = 10001;
  const Bytes oddScrambled = Pass(plain, odd, check, Kelve::Direction::Kelve);
  for (std::size_t i = 0; i < plain.size(); ++i) {
    const bool evenStart = (i / odd) % 2 == 1 && (odd % 2 == 1);
    ASSERT_EQ(oddScrambled[i] != even[i], evenStart) << i;
  }
  EXPECT_EQ(Pass(oddScrambled, odd, check, Kelve::Direction::Unkelve), plain);
  EXPECT_NE(Pass(oddScrambled, 10000, check, Kelve::Direction::Unkelve), plain);

  // With P + Q = 0 mod 256 both choices give the same byte.
  const Kelve::CheckPair balanced{0x30, 0xD0};
  EXPECT_EQ(Pass(plain, odd, balanced, Kelve::Direction::Kelve), Pass(plain, 10000, balanced, Kelve::Direction::Kelve));
}

TEST(ScrambleBlock, CountersRunOnAndWrap) {
  std::uint8_t a = 5, b = 9;
  Bytes none;
  testing_support::ScrambleBlock(none, a, b, Kelve::Direction::Kelve);
  EXPECT_EQ(a, 5);
  EXPECT_EQ(b, 9);
  Bytes block(256, 0);
  testing_support::ScrambleBlock(block, a, b, Kelve::Direction::Kelve);
  EXPECT_EQ(a, 5);
  EXPECT_EQ(b, 9);
  // The first byte uses a - 1, the second b + 2.
  EXPECT_EQ(block[0], static_cast<std::uint8_t>(0 - 4));
  EXPECT_EQ(block[1], 11);
  testing_support::ScrambleBlock(std::span(block.data(), 3), a, b, Kelve::Direction::Kelve);
  EXPECT_EQ(a, 2);
  EXPECT_EQ(b, 12);
}

}  // namespace
