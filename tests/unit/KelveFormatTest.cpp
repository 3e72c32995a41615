// The kelved header, the check bytes and the block scrambler.
#include <numeric>

#include "Kelve.h"
#include "Settings.h"
#include "TestSupport.h"
#include "platform/Files.h"

namespace {

using testing_support::Bytes;
using testing_support::MixedData;
using testing_support::ReadFile;
using testing_support::ScratchTest;
using testing_support::WriteFile;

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
  EXPECT_EQ(one, (Kelve::CheckPair{static_cast<std::uint8_t>(start.p + 0xF0), static_cast<std::uint8_t>(start.q + 0xF0)}));
  // Only the low 8 bits of each product count: 0x80 at position 2 adds nothing to P.
  EXPECT_EQ(Kelve::CheckBytes(std::string("\x01\x80", 2)).p, static_cast<std::uint8_t>(start.p + 1));
}

// The scrambler as written out byte by byte: the counters step before each
// byte, odd positions in a block use a, even ones b.
Bytes ReferenceScramble(const Bytes& input, std::size_t blockSize, Kelve::CheckPair check, Kelve::Direction direction) {
  Bytes out = input;
  std::uint8_t a = check.p, b = check.q;
  for (std::size_t start = 0; start < out.size(); start += blockSize) {
    for (std::size_t j = 1; j <= blockSize && start + j - 1 < out.size(); ++j) {
      std::uint8_t& byte = out[start + j - 1];
      --a;
      ++b;
      const bool kelve = direction == Kelve::Direction::Kelve;
      if (j % 2 == 1) byte = kelve ? byte - a : byte + a;
      else byte = kelve ? byte + b : byte - b;
    }
  }
  return out;
}

class ScrambleTest : public ScratchTest {
 protected:
  void TearDown() override { Kelve::SetBufferSize(Kelve::kDefaultBufferSize); }

  // Runs one pass over a file through the work buffer of the given size.
  Bytes Pass(const Bytes& input, std::size_t bufferSize, Kelve::CheckPair check, Kelve::Direction direction) {
    Kelve::SetBufferSize(bufferSize);
    WriteFile("in", input);
    std::filesystem::remove("out");
    {
      platform::File source, target;
      EXPECT_TRUE(platform::File::Open("in", platform::File::Access::Read, source));
      EXPECT_TRUE(platform::File::Create("out", 0600, target));
      EXPECT_TRUE(Kelve::ScramblePass(source, target, check, direction));
    }
    return ReadFile("out");
  }
};

TEST_F(ScrambleTest, MatchesTheByteByByteRuleAndComesBack) {
  const Kelve::CheckPair check{0x37, 0xE1};
  for (std::size_t bufferSize : {10000u, 10001u, 12345u, 20000u}) {
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, bufferSize - 1, bufferSize, bufferSize + 1,
                             3 * bufferSize + 7}) {
      const Bytes plain = MixedData(size, static_cast<std::uint32_t>(size));
      const Bytes scrambled = Pass(plain, bufferSize, check, Kelve::Direction::Kelve);
      ASSERT_EQ(scrambled, ReferenceScramble(plain, bufferSize, check, Kelve::Direction::Kelve))
          << bufferSize << " " << size;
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
  Kelve::ScrambleBlock(none, a, b, Kelve::Direction::Kelve);
  EXPECT_EQ(a, 5);
  EXPECT_EQ(b, 9);
  Bytes block(256, 0);
  Kelve::ScrambleBlock(block, a, b, Kelve::Direction::Kelve);
  EXPECT_EQ(a, 5);
  EXPECT_EQ(b, 9);
  // The first byte uses a - 1, the second b + 2.
  EXPECT_EQ(block[0], static_cast<std::uint8_t>(0 - 4));
  EXPECT_EQ(block[1], 11);
  Kelve::ScrambleBlock(std::span(block.data(), 3), a, b, Kelve::Direction::Kelve);
  EXPECT_EQ(a, 2);
  EXPECT_EQ(b, 12);
}

}  // namespace
