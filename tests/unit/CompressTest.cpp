// The length-plus-zlib container.
#include "Compress.h"

#include <zlib.h>

#include "TestSupport.h"

namespace {

using testing_support::Bytes;
using testing_support::MixedData;
using testing_support::ReadFile;
using testing_support::ScratchTest;
using testing_support::WriteFile;

class ContainerTest : public ScratchTest {
 protected:
  Bytes Compressed(const Bytes& plain) {
    WriteFile("plain", plain);
    std::filesystem::remove("packed");
    EXPECT_TRUE(Compress::CompressFile("plain", "packed"));
    return ReadFile("packed");
  }

  // Decompresses a container; on failure no target may be left behind.
  bool Restore(const Bytes& container, Bytes& plain) {
    WriteFile("container", container);
    std::filesystem::remove("restored");
    bool ok = Compress::DecompressFile("container", "restored");
    EXPECT_EQ(std::filesystem::exists("restored"), ok);
    plain = ok ? ReadFile("restored") : Bytes();
    return ok;
  }
};

Bytes ZlibOneShot(const Bytes& plain) {
  uLongf size = compressBound(static_cast<uLong>(plain.size()));
  Bytes out(size);
  EXPECT_EQ(compress2(out.data(), &size, plain.data(), static_cast<uLong>(plain.size()), Z_DEFAULT_COMPRESSION), Z_OK);
  out.resize(size);
  return out;
}

TEST_F(ContainerTest, KnownBytes) {
  EXPECT_EQ(Compressed({}), (Bytes{0x00, 0x00, 0x00, 0x00, 0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}));
  const Bytes three = Compressed({'a', 'b', 'c'});
  ASSERT_GE(three.size(), 6u);
  EXPECT_EQ(Bytes(three.begin(), three.begin() + 6), (Bytes{0x03, 0x00, 0x00, 0x00, 0x78, 0x9C}));
}

TEST_F(ContainerTest, StreamIsZlibsOwnAndRoundTrips) {
  for (std::size_t size : {0u, 1u, 61439u, 61440u, 61441u, 65536u, 5u << 20}) {
    const Bytes plain = MixedData(size, static_cast<std::uint32_t>(size));
    const Bytes container = Compressed(plain);
    ASSERT_GE(container.size(), 4u);
    const std::uint32_t length = container[0] | container[1] << 8 | container[2] << 16 | std::uint32_t{container[3]} << 24;
    EXPECT_EQ(length, size);
    EXPECT_EQ(Bytes(container.begin() + 4, container.end()), ZlibOneShot(plain)) << size;
    Bytes back;
    ASSERT_TRUE(Restore(container, back)) << size;
    EXPECT_EQ(back, plain) << size;
  }
}

TEST_F(ContainerTest, SmallerLengthGivesThePrefix) {
  Bytes container = Compressed(MixedData(100000));
  container[0] = 0x10;  // 10000 bytes of the 100000
  container[1] = 0x27;
  container[2] = 0;
  container[3] = 0;
  Bytes back;
  ASSERT_TRUE(Restore(container, back));
  const Bytes plain = MixedData(100000);
  EXPECT_EQ(back, Bytes(plain.begin(), plain.begin() + 0x2710));
}

TEST_F(ContainerTest, DamagedContainersFail) {
  const Bytes plain = MixedData(200000, 7);
  const Bytes good = Compressed(plain);
  struct Case {
    const char* what;
    Bytes container;
  };
  // A header of its own, with a valid header check so that only its named fault counts.
  auto header = [&](std::uint8_t cmf, std::uint8_t flg) {
    EXPECT_EQ((cmf * 256 + flg) % 31, 0);
    Bytes changed = good;
    changed[4] = cmf;
    changed[5] = flg;
    return changed;
  };
  auto xorAt = [&](std::size_t at) {
    Bytes changed = good;
    changed[at] ^= 0x20;
    return changed;
  };
  Bytes longer = good;
  longer[0] = static_cast<std::uint8_t>(longer[0] + 1);
  const Case cases[] = {
      {"length larger than the data", longer},
      {"no length field", Bytes{0x00, 0x00, 0x00}},
      {"empty source", Bytes{}},
      {"method other than deflate", header(0x77, 0x09)},
      {"window larger than 32 KiB", header(0x88, 0x1C)},
      {"wrong header check", xorAt(5)},
      {"preset dictionary", header(0x78, 0xBB)},
      {"flipped deflate byte", xorAt(good.size() / 2)},
      {"flipped check value", xorAt(good.size() - 2)},
      {"check value cut off", Bytes(good.begin(), good.end() - 4)},
      {"stream cut short", Bytes(good.begin(), good.begin() + good.size() / 2)},
  };
  for (const Case& c : cases) {
    Bytes back;
    EXPECT_FALSE(Restore(c.container, back)) << c.what;
  }
  // Data that fills the last output piece exactly: the check value is read
  // only after the count is complete.
  for (std::size_t size : {61440u, 2u * 61440u}) {
    Bytes container = Compressed(Bytes(size, 'x'));
    container[container.size() - 1] ^= 0x01;
    Bytes back;
    EXPECT_FALSE(Restore(container, back)) << size;
  }
}

TEST_F(ContainerTest, NeverOverwritesAnExistingTarget) {
  WriteFile("plain", "text");
  WriteFile("taken", "keep");
  EXPECT_FALSE(Compress::CompressFile("plain", "taken"));
  EXPECT_FALSE(Compress::DecompressFile("plain", "taken"));
  EXPECT_EQ(ReadFile("taken"), testing_support::ToBytes("keep"));
  EXPECT_FALSE(Compress::CompressFile("missing", "out"));
  EXPECT_FALSE(std::filesystem::exists("out"));
}

}  // namespace
