// The length-plus-zlib container, through its two stages.
#include "format/Compress.h"

#include <zlib.h>
#include <algorithm>

#include "Reference.h"

namespace {

using testing_support::Bytes;
using testing_support::MixedData;
using testing_support::ReferenceContainer;

// Drives the deflate stage with input pieces of `in` bytes and output room
// of `out` bytes, as a caller does.
Bytes Compressed(Compress::Deflater& deflater, const Bytes& plain, std::size_t in = 61440, std::size_t out = 65536) {
  EXPECT_TRUE(deflater.ok());
  Bytes container, room(out);
  std::span<const std::uint8_t> rest(plain);
  for (;;) {
    // An empty input gives finish at once with an empty piece, so Run is still called and writes a
    // whole container. 61441 bytes at the default size go as 61440 without finish, then 1 with it.
    const bool finish = rest.size() <= in;
    std::span<const std::uint8_t> piece = rest.first(std::min(in, rest.size()));
    rest = rest.subspan(piece.size());
    for (;;) {
      std::span<std::uint8_t> space(room);
      const Compress::Status status = deflater.Run(piece, space, finish);
      EXPECT_NE(status, Compress::Status::Error);
      // Run shortens space by what it wrote, so the bytes before the remaining tail are new: room
      // for 7 with 2 left means 5 to append.
      container.insert(container.end(), room.begin(), room.end() - static_cast<std::ptrdiff_t>(space.size()));
      if (status == Compress::Status::End) return container;
      // EXPECT_NE above only records the failure, so this return is what keeps the loop from going
      // on after an error.
      if (status == Compress::Status::Error) return {};
      // Full output may hide bytes still pending, so the next piece waits until this one is used
      // up and room is left over. With finish set, only End or Error leaves the loop.
      if (!finish && piece.empty() && !space.empty()) break;
    }
  }
}

Bytes Compressed(const Bytes& plain, std::size_t in = 61440, std::size_t out = 65536) {
  Compress::Deflater deflater(static_cast<std::uint32_t>(plain.size()));
  return Compressed(deflater, plain, in, out);
}

// Drives the inflate stage the same way; true when the container checked out.
bool Restore(Compress::Inflater& inflater, const Bytes& container, Bytes& plain, std::size_t in = 65536,
             std::size_t out = 61440) {
  EXPECT_TRUE(inflater.ok());
  // Callers reuse one buffer for several containers, so output from an earlier call must go first.
  plain.clear();
  Bytes room(out);
  std::span<const std::uint8_t> rest(container);
  // The body runs at least once, so an empty container also reaches the inflater.
  do {
    std::span<const std::uint8_t> piece = rest.first(std::min(in, rest.size()));
    rest = rest.subspan(piece.size());
    for (;;) {
      std::span<std::uint8_t> space(room);
      const Compress::Status status = inflater.Run(piece, space);
      plain.insert(plain.end(), room.begin(), room.end() - static_cast<std::ptrdiff_t>(space.size()));
      if (status == Compress::Status::Error) return false;
      // End leaves only the inner loop: pieces still in rest are handed to the inflater after it.
      if (status == Compress::Status::End || (piece.empty() && !space.empty())) break;
    }
  } while (!rest.empty());
  // A container cut short may run out of input without any Error, so the verdict comes from
  // Finished and not from the last status.
  return inflater.Finished();
}

bool Restore(const Bytes& container, Bytes& plain, std::size_t in = 65536, std::size_t out = 61440) {
  Compress::Inflater inflater;
  return Restore(inflater, container, plain, in, out);
}

TEST(Container, KnownBytes) {
  // Four length bytes, the zlib header 78 9C, an empty final block 03 00, and the Adler-32 of no
  // data, which is 1, high byte first.
  EXPECT_EQ(Compressed({}), (Bytes{0x00, 0x00, 0x00, 0x00, 0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}));
  const Bytes three = Compressed({'a', 'b', 'c'});
  ASSERT_GE(three.size(), 6u);
  EXPECT_EQ(Bytes(three.begin(), three.begin() + 6), (Bytes{0x03, 0x00, 0x00, 0x00, 0x78, 0x9C}));
}

TEST(Container, StreamIsZlibsOwnAndRoundTrips) {
  // The sizes around 61440 straddle the default input piece: 61440 finishes in one piece, 61441
  // needs a second for its last byte.
  for (std::size_t size : {0u, 1u, 61439u, 61440u, 61441u, 65536u, 5u << 20}) {
    const Bytes plain = MixedData(size, static_cast<std::uint32_t>(size));
    const Bytes container = Compressed(plain);
    ASSERT_EQ(container, ReferenceContainer(plain)) << size;
    Bytes back;
    ASSERT_TRUE(Restore(container, back)) << size;
    EXPECT_EQ(back, plain) << size;
  }
}

// However the caller cuts its input and output, the bytes are the same.
TEST(Container, PiecesOfAnySizeGiveTheSameBytes) {
  struct Case {
    std::size_t size, in, out;
  };
  // Pieces of 1 and 3 bytes also split the four-byte length field across calls when restoring.
  for (const Case& c : {Case{5000, 1, 1}, Case{300000, 3, 7}, Case{300000, 4096, 5}, Case{300000, 100000, 1 << 20}}) {
    const Bytes plain = MixedData(c.size, 3);
    const Bytes container = ReferenceContainer(plain);
    EXPECT_EQ(Compressed(plain, c.in, c.out), container) << c.in << " " << c.out;
    Bytes back;
    ASSERT_TRUE(Restore(container, back, c.in, c.out)) << c.in << " " << c.out;
    EXPECT_EQ(back, plain) << c.in << " " << c.out;
  }
}

// One zlib state serves stream after stream, also after one left unfinished
// or found damaged: each gives the bytes, and checks, as a new state would.
TEST(Container, RestartedStatesGiveWhatNewOnesGive) {
  // The length 1 given here fits none of the data below; Restart supplies the right one before
  // each checked container.
  Compress::Deflater deflater(1);
  Compress::Inflater inflater;
  const Bytes left = MixedData(300000, 9);
  {
    std::span<const std::uint8_t> input(left);
    Bytes room(1000);
    std::span<std::uint8_t> space(room);
    // Without finish and with only 1000 bytes of room, the stream is left open, which is the state
    // the first Restart has to clear.
    ASSERT_EQ(deflater.Run(input, space, false), Compress::Status::Ok);
  }
  Bytes damaged = ReferenceContainer(left);
  damaged[damaged.size() / 2] ^= 0x20;
  Bytes back;
  EXPECT_FALSE(Restore(inflater, damaged, back));
  for (std::size_t size : {0u, 3u, 70000u, 300000u}) {
    const Bytes plain = MixedData(size, static_cast<std::uint32_t>(size));
    // The overload that takes a deflater does not restart it, so this must come first, with the
    // length of the data that follows.
    deflater.Restart(static_cast<std::uint32_t>(size));
    const Bytes container = Compressed(deflater, plain);
    EXPECT_EQ(container, ReferenceContainer(plain)) << size;
    inflater.Restart();
    ASSERT_TRUE(Restore(inflater, container, back)) << size;
    EXPECT_EQ(back, plain) << size;
  }
}

TEST(Container, DamagedContainersFail) {
  const Bytes plain = MixedData(200000, 7);
  const Bytes good = Compressed(plain);
  struct Case {
    const char* what;
    Bytes container;
  };
  // A header of its own, with a valid header check so that only its named fault counts.
  auto header = [&](std::uint8_t cmf, std::uint8_t flg) {
    // The low four bits of cmf are the method and the high four give the window as 2^(8 + n): 0x77
    // is method 7, 0x88 a window of 64 KiB. Bit 0x20 of flg announces a preset dictionary, as in
    // 0xBB.
    EXPECT_EQ((cmf * 256 + flg) % 31, 0);
    Bytes changed = good;
    // The zlib header starts at offset 4, after the length field.
    changed[4] = cmf;
    changed[5] = flg;
    return changed;
  };
  auto xorAt = [&](std::size_t at) {
    Bytes changed = good;
    // At offset 5 this turns 0x9C into 0xBC, and 0x78BC leaves 1 when divided by 31, so the header
    // check fails.
    changed[at] ^= 0x20;
    return changed;
  };
  Bytes longer = good;
  // 200000 is 0x30D40, so its low byte 0x40 can go up or down by one without a carry: the lengths
  // become 200001 and 199999.
  longer[0] = static_cast<std::uint8_t>(longer[0] + 1);
  Bytes shorter = good;
  shorter[0] = static_cast<std::uint8_t>(shorter[0] - 1);
  Bytes trailing = good;
  trailing.push_back(0x00);
  // A stream flushed but never finished: the data are all there, but no end
  // and no check value.
  Bytes unfinished = {12, 0, 0, 0};
  {
    z_stream z{};
    ASSERT_EQ(deflateInit(&z, Z_DEFAULT_COMPRESSION), Z_OK);
    Bytes text = testing_support::ToBytes("hello world\n"), out(64);
    z.next_in = text.data();
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    // A sync flush puts out all 12 bytes, matching the length field, but marks no block as final.
    ASSERT_EQ(deflate(&z, Z_SYNC_FLUSH), Z_OK);
    unfinished.insert(unfinished.end(), out.begin(), out.end() - z.avail_out);
    // This frees the state; zlib returns an error code here because the stream was not finished,
    // so the result is not checked.
    deflateEnd(&z);
  }
  const Case cases[] = {
      {"length larger than the data", longer},
      {"length smaller than the data", shorter},
      {"a byte after the stream", trailing},
      {"stream without its end", unfinished},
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
    // One repeated byte packs so small that the whole container fits in one input piece, while the
    // output fills its 61440 bytes of room exactly. Restore then calls Run again with fresh room,
    // since it stops only when space is left.
    Bytes container = Compressed(Bytes(size, 'x'));
    // The last byte is the low byte of the Adler-32, so the data come out right and only the check
    // can fail.
    container[container.size() - 1] ^= 0x01;
    Bytes back;
    EXPECT_FALSE(Restore(container, back)) << size;
  }
}

}  // namespace
