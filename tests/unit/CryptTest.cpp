// The autokey byte cipher, whole-buffer and as a stage.
#include "format/Crypt.h"

#include <algorithm>
#include <vector>

#include "Reference.h"

namespace {

using testing_support::Bytes;
using testing_support::MixedData;
using testing_support::ReferenceEncipher;

const Crypt::CipherKey kKeys[] = {Crypt::DefaultKey(), {0, 0, 0}, {0xFFFF, 0xFFFF, 0xFFFF}, {3, 7, 0x1234}};

TEST(Cipher, MatchesTheRuleAndRoundTrips) {
  for (const Crypt::CipherKey& key : kKeys) {
    for (std::size_t size : {0u, 1u, 2u, 255u, 4097u}) {
      const Bytes plain = MixedData(size, static_cast<std::uint32_t>(size + key.addend));
      Bytes coded(size), back(size);
      ASSERT_TRUE(testing_support::Encipher(plain, coded, key));
      EXPECT_EQ(coded, ReferenceEncipher(plain, key));
      ASSERT_TRUE(testing_support::Decipher(coded, back, key));
      EXPECT_EQ(back, plain);
    }
  }
}

TEST(Cipher, FirstByteUsesTheHighByteOfTheInitialRegister) {
  const Crypt::CipherKey key = Crypt::DefaultKey();
  const Bytes plain = {0x41, 0x42};
  Bytes coded(2);
  ASSERT_TRUE(testing_support::Encipher(plain, coded, key));
  EXPECT_EQ(coded[0], 0x41 ^ (key.initialRegister >> 8));
}

TEST(Cipher, ChangeReachesOnlyLaterBytes) {
  const Crypt::CipherKey key = Crypt::DefaultKey();
  Bytes plain = MixedData(100), changed = plain;
  changed[40] ^= 0x55;
  Bytes a(100), b(100);
  ASSERT_TRUE(testing_support::Encipher(plain, a, key));
  ASSERT_TRUE(testing_support::Encipher(changed, b, key));
  EXPECT_TRUE(std::equal(a.begin(), a.begin() + 40, b.begin()));
  EXPECT_NE(a[40], b[40]);
}

TEST(Cipher, RefusesDifferentLengthsAndWritesNothing) {
  const Bytes plain = {1, 2, 3};
  Bytes shorter(2, 0xEE), longer(4, 0xEE);
  EXPECT_FALSE(testing_support::Encipher(plain, shorter, Crypt::DefaultKey()));
  EXPECT_FALSE(testing_support::Decipher(plain, longer, Crypt::DefaultKey()));
  EXPECT_EQ(shorter, Bytes(2, 0xEE));
  EXPECT_EQ(longer, Bytes(4, 0xEE));
}

TEST(Cipher, StageGivesTheWholeBufferBytesAtEverySplit) {
  const Crypt::CipherKey key = Crypt::DefaultKey();
  const Bytes plain = MixedData(1000);
  const Bytes whole = ReferenceEncipher(plain, key);
  for (std::size_t cut : {0u, 1u, 499u, 999u, 1000u}) {
    Bytes coded(plain.size()), back(plain.size());
    Crypt::CipherStream encipher(key, Crypt::Mode::Encipher);
    encipher.Run(std::span(plain.data(), cut), coded.data());
    encipher.Run(std::span(plain.data() + cut, plain.size() - cut), coded.data() + cut);
    EXPECT_EQ(coded, whole) << cut;
    // In place, as the pipeline runs it.
    back = coded;
    Crypt::CipherStream decipher(key, Crypt::Mode::Decipher);
    decipher.Run(std::span(back.data(), cut), back.data());
    decipher.Run(std::span(back.data() + cut, back.size() - cut), back.data() + cut);
    EXPECT_EQ(back, plain) << cut;
  }
}

// The register after a stretch of bytes, found without the cipher, is the
// one the cipher leaves: so a file's pieces can be enciphered apart.
TEST(Cipher, RegisterAfterBytesIsTheOneTheCipherLeaves) {
  const Bytes plain = MixedData(70000);
  for (const Crypt::CipherKey& key : kKeys) {
    for (const std::size_t length : {0u, 1u, 2u, 63u, 64u, 65u, 66u, 127u, 128u, 129u, 1000u, 16447u, 70000u}) {
      for (const std::size_t from : {0u, 3u}) {
        if (from + length > plain.size()) continue;
        const auto bytes = std::span(plain).subspan(from, length);
        Crypt::CipherStream stream(key, Crypt::Mode::Encipher);
        const std::uint16_t start = stream.Register();
        Bytes out(length);
        stream.Run(bytes, out.data());
        EXPECT_EQ(stream.RegisterAfter(start, bytes), stream.Register()) << key.multiplier << " " << length;
        // Resumed there, a stage goes on as the whole one would.
        Crypt::CipherStream resumed(key, Crypt::Mode::Encipher);
        resumed.Resume(stream.Register());
        Bytes next(100), expected(100);
        resumed.Run(std::span(plain).first(100), next.data());
        stream.Run(std::span(plain).first(100), expected.data());
        EXPECT_EQ(next, expected);
      }
    }
  }
}

// Deciphered in pieces of `piece` bytes, each but the first apart from the
// pieces before it and in place, then joined in order: the bytes and the
// register of one stage over the whole. Counts the pieces whose chains met.
Bytes DecipheredApart(const Bytes& coded, std::size_t piece, const Crypt::CipherKey& key, std::uint16_t& register_,
                      std::size_t& met) {
  Bytes out = coded;
  struct Apart {
    std::size_t met;
    std::uint16_t end;
  };
  std::vector<Apart> aparts;
  const Crypt::CipherStream model(key, Crypt::Mode::Decipher);
  for (std::size_t from = piece; from < out.size(); from += piece) {
    const auto bytes = std::span(out).subspan(from, std::min(piece, out.size() - from));
    Apart apart{0, 0};
    apart.met = model.DecipherApart(bytes, bytes.data(), apart.end);
    aparts.push_back(apart);
  }
  met = 0;
  Crypt::CipherStream stream(key, Crypt::Mode::Decipher);
  const std::size_t first = std::min(piece, out.size());
  stream.Run(std::span(out).first(first), out.data());
  for (std::size_t k = 0; k < aparts.size(); ++k) {
    const std::size_t from = (k + 1) * piece;
    const auto bytes = std::span(out).subspan(from, std::min(piece, out.size() - from));
    stream.JoinApart(bytes, bytes.data(), aparts[k].met, aparts[k].end);
    if (aparts[k].met != Crypt::CipherStream::kNoMeet) ++met;
  }
  register_ = stream.Register();
  return out;
}

// A piece whose register is not known yet deciphers apart from those
// before it, from where its 256 chains meet: joined in order, the pieces
// give the bytes of one stage, for data whose chains meet soon, late or
// never (a repeated enciphered byte), at piece sizes on both sides of the
// meeting.
TEST(Cipher, PiecesDecipheredApartGiveTheBytesOfOneStage) {
  Bytes period(40000);
  for (std::size_t i = 0; i < period.size(); ++i) period[i] = static_cast<std::uint8_t>("abc"[i % 3]);
  const struct {
    const char* what;
    Bytes plain;  // enciphered for the piece
    bool codedAsIs;
    bool meets;  // under the default key, within pieces of 17000 bytes
  } kinds[] = {
      {"mixed", MixedData(40000, 7), false, true},
      {"zeros", Bytes(40000, 0), false, true},
      {"period of 3", period, false, true},
      {"one repeated enciphered byte", Bytes(40000, 0x5A), true, false},
      {"one repeated enciphered zero", Bytes(40000, 0), true, false},
  };
  for (const auto& kind : kinds) {
    for (const Crypt::CipherKey& key : kKeys) {
      Bytes coded = kind.plain;
      if (!kind.codedAsIs) {
        ASSERT_TRUE(testing_support::Encipher(kind.plain, coded, key));
      }
      Crypt::CipherStream whole(key, Crypt::Mode::Decipher);
      Bytes expected(coded.size());
      whole.Run(coded, expected.data());
      for (const std::size_t piece : {1u, 2u, 255u, 256u, 600u, 4096u, 17000u, 40000u}) {
        std::uint16_t register_ = 0;
        std::size_t met = 0;
        EXPECT_EQ(DecipheredApart(coded, piece, key, register_, met), expected) << kind.what << " " << piece;
        EXPECT_EQ(register_, whole.Register()) << kind.what << " " << piece;
        if (piece == 17000 && key.multiplier == Crypt::DefaultKey().multiplier) {
          EXPECT_EQ(met, kind.meets ? (coded.size() - 1) / piece : 0) << kind.what;
        }
      }
    }
  }
}

// A long piece deciphers in parts side by side, each from where its own
// chains meet: the bytes and the register are still one stage's, also
// where a later part's chains never meet and the piece goes as one chain.
TEST(Cipher, LongPiecesDecipheredApartInPartsGiveTheBytesOfOneStage) {
  const Crypt::CipherKey key = Crypt::DefaultKey();
  Bytes mixed = MixedData(1100000, 3);
  ASSERT_TRUE(testing_support::Encipher(mixed, mixed, key));
  Bytes stuck = mixed;  // its last 400,000 enciphered bytes all the same
  std::fill(stuck.end() - 400000, stuck.end(), std::uint8_t{0x5A});
  for (const Bytes* coded : {&mixed, &stuck}) {
    Crypt::CipherStream whole(key, Crypt::Mode::Decipher);
    Bytes expected(coded->size());
    whole.Run(*coded, expected.data());
    for (const std::size_t piece : {262144u + 5000u, 550000u, 1000000u}) {
      std::uint16_t register_ = 0;
      std::size_t met = 0;
      EXPECT_EQ(DecipheredApart(*coded, piece, key, register_, met), expected) << piece;
      EXPECT_EQ(register_, whole.Register()) << piece;
    }
  }
}

}  // namespace
