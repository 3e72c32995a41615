// The autokey byte cipher, whole-buffer and streamed over files.
#include "Crypt.h"

#include "TestSupport.h"

namespace {

using testing_support::Bytes;
using testing_support::MixedData;
using testing_support::ReadFile;
using testing_support::ScratchTest;
using testing_support::WriteFile;

// The cipher written out literally: the register is fed the plaintext byte.
Bytes ReferenceEncipher(const Bytes& input, const Crypt::CipherKey& key) {
  Bytes out(input.size());
  std::uint16_t r = key.initialRegister;
  for (std::size_t i = 0; i < input.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(input[i] ^ (r >> 8));
    r = static_cast<std::uint16_t>(((input[i] + (r & 0xFF)) % 256) * key.multiplier + key.addend);
  }
  return out;
}

const Crypt::CipherKey kKeys[] = {Crypt::DefaultKey(), {0, 0, 0}, {0xFFFF, 0xFFFF, 0xFFFF}, {3, 7, 0x1234}};

TEST(Cipher, MatchesTheRuleAndRoundTrips) {
  for (const Crypt::CipherKey& key : kKeys) {
    for (std::size_t size : {0u, 1u, 2u, 255u, 4097u}) {
      const Bytes plain = MixedData(size, static_cast<std::uint32_t>(size + key.addend));
      Bytes coded(size), back(size);
      ASSERT_TRUE(Crypt::Encipher(plain, coded, key));
      EXPECT_EQ(coded, ReferenceEncipher(plain, key));
      ASSERT_TRUE(Crypt::Decipher(coded, back, key));
      EXPECT_EQ(back, plain);
    }
  }
}

TEST(Cipher, FirstByteUsesTheHighByteOfTheInitialRegister) {
  const Crypt::CipherKey key = Crypt::DefaultKey();
  const Bytes plain = {0x41, 0x42};
  Bytes coded(2);
  ASSERT_TRUE(Crypt::Encipher(plain, coded, key));
  EXPECT_EQ(coded[0], 0x41 ^ (key.initialRegister >> 8));
}

TEST(Cipher, ChangeReachesOnlyLaterBytes) {
  const Crypt::CipherKey key = Crypt::DefaultKey();
  Bytes plain = MixedData(100), changed = plain;
  changed[40] ^= 0x55;
  Bytes a(100), b(100);
  Crypt::Encipher(plain, a, key);
  Crypt::Encipher(changed, b, key);
  EXPECT_TRUE(std::equal(a.begin(), a.begin() + 40, b.begin()));
  EXPECT_NE(a[40], b[40]);
}

TEST(Cipher, RefusesDifferentLengthsAndWritesNothing) {
  const Bytes plain = {1, 2, 3};
  Bytes shorter(2, 0xEE), longer(4, 0xEE);
  EXPECT_FALSE(Crypt::Encipher(plain, shorter, Crypt::DefaultKey()));
  EXPECT_FALSE(Crypt::Decipher(plain, longer, Crypt::DefaultKey()));
  EXPECT_EQ(shorter, Bytes(2, 0xEE));
  EXPECT_EQ(longer, Bytes(4, 0xEE));
}

TEST(Cipher, StreamedBlocksGiveTheWholeBufferBytes) {
  const Crypt::CipherKey key = Crypt::DefaultKey();
  const Bytes plain = MixedData(1000);
  const Bytes whole = ReferenceEncipher(plain, key);
  for (std::size_t cut : {0u, 1u, 499u, 999u, 1000u}) {
    Bytes coded(plain.size()), back(plain.size());
    std::uint16_t reg = key.initialRegister;
    Crypt::EncipherBlock(std::span(plain.data(), cut), coded.data(), key, reg);
    Crypt::EncipherBlock(std::span(plain.data() + cut, plain.size() - cut), coded.data() + cut, key, reg);
    EXPECT_EQ(coded, whole) << cut;
    reg = key.initialRegister;
    Crypt::DecipherBlock(std::span(coded.data(), cut), back.data(), key, reg);
    Crypt::DecipherBlock(std::span(coded.data() + cut, coded.size() - cut), back.data() + cut, key, reg);
    EXPECT_EQ(back, plain) << cut;
  }
}

class CipherFileTest : public ScratchTest {};

TEST_F(CipherFileTest, RoundTripsAtChunkBoundaries) {
  const Crypt::CipherKey key = Crypt::DefaultKey();
  constexpr std::size_t kChunk = 1 << 16;
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, kChunk - 1, kChunk, kChunk + 1, 3 * kChunk + 5}) {
    const Bytes plain = MixedData(size, static_cast<std::uint32_t>(size));
    WriteFile("plain", plain);
    ASSERT_TRUE(Crypt::EncipherFile("plain", "coded", key)) << size;
    EXPECT_EQ(ReadFile("coded"), ReferenceEncipher(plain, key)) << size;
    ASSERT_TRUE(Crypt::DecipherFile("coded", "back", key)) << size;
    EXPECT_EQ(ReadFile("back"), plain) << size;
    std::filesystem::remove("coded");
    std::filesystem::remove("back");
  }
}

TEST_F(CipherFileTest, NeverOverwritesAndLeavesNothingOnFailure) {
  WriteFile("plain", "some text");
  WriteFile("taken", "keep me");
  EXPECT_FALSE(Crypt::EncipherFile("plain", "taken", Crypt::DefaultKey()));
  EXPECT_EQ(ReadFile("taken"), testing_support::ToBytes("keep me"));
  EXPECT_FALSE(Crypt::EncipherFile("missing", "out", Crypt::DefaultKey()));
  EXPECT_FALSE(std::filesystem::exists("out"));
}

}  // namespace
