// The unkelve of a large file on lanes, held against the serial unkelve:
// kelved files around every stream of the table that zlib writes, cut into
// chunks at and around the window's and the blocks' sizes, on 2, 3 and 8
// lanes; and damaged files, which must fail with the serial cause.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Reference.h"
#include "Streams.h"
#include "ZlibStream.h"
#include "engine/JobPool.h"
#include "engine/Pipeline.h"
#include "format/Compress.h"
#include "format/Crypt.h"

namespace {

using testing_support::Bytes;
using testing_support::Case;

const std::string kPassword = "on lanes";
const Kelve::CheckPair kCheck = Kelve::CheckBytes(kPassword);
constexpr std::size_t kBlockSize = 10007;

// A kelved file around any zlib stream of the enciphered bytes `data`.
Bytes KelvedAround(const Bytes& data, const Bytes& stream) {
  Bytes container(Compress::kLengthField + stream.size());
  for (std::size_t i = 0; i < Compress::kLengthField; ++i)
    container[i] = static_cast<std::uint8_t>(data.size() >> (8 * i));
  std::copy(stream.begin(), stream.end(), container.begin() + Compress::kLengthField);
  return testing_support::ReferenceKelveOfContainer(container, kPassword, kBlockSize);
}

struct Result {
  Kelve::Cause cause;
  Bytes plain;
};

// The unkelve of `kelved` on `workers`, with or without a writer; the
// source can fail at its n-th read, the sink at its n-th write.
Result Unkelve(Kelve::Workers& workers, const Bytes& kelved, bool write = true, unsigned readFails = 0,
               unsigned writeFails = 0) {
  Result result{};
  std::size_t at = Kelve::kHeaderSize;
  unsigned reads = 0;
  unsigned writes = 0;
  const Kelve::ReadFunction read = [&](std::span<std::uint8_t> buffer, std::size_t& got) {
    got = std::min(buffer.size(), kelved.size() - at);
    std::copy_n(kelved.begin() + static_cast<std::ptrdiff_t>(at), got, buffer.begin());
    at += got;
    return ++reads != readFails;
  };
  const Kelve::WriteFunction sink = [&](std::span<const std::uint8_t> piece) {
    if (++writes == writeFails) return false;
    result.plain.insert(result.plain.end(), piece.begin(), piece.end());
    return true;
  };
  result.cause = Kelve::UnkelveStream(read, write ? sink : Kelve::WriteFunction(), kCheck, kBlockSize, kelved.size(),
                                      workers, nullptr);
  return result;
}

// Workers that take `lanes` lanes of `pool` for every body, in chunks of
// `chunk` bytes.
std::unique_ptr<Kelve::Workers> OnLanes(Kelve::JobPool& pool, std::size_t lanes, std::size_t chunk) {
  auto workers = std::make_unique<Kelve::Workers>();
  workers->lanes = lanes;
  workers->parallelFrom = 0;
  workers->inflateChunk = chunk;
  workers->inflateLanesFrom = 2;
  workers->inflateSpare = 0;
  workers->jobs = std::make_unique<Kelve::JobPool::Runner>(&pool);
  return workers;
}

struct Cut {
  std::size_t lanes;
  std::size_t chunk;
};
// About a block, below the window, at it and above it, and two blocks.
constexpr Cut kCuts[] = {{2, 4096}, {3, 32767}, {8, 32769}, {3, 100000}, {8, 4096}};

TEST(LaneUnkelve, RestoresTheSerialBytesOfEveryStream) {
  Kelve::JobPool pool(7);
  Kelve::Workers serial;
  for (const Case& c : testing_support::Cases()) {
    const Bytes kelved = KelvedAround(c.data, c.stream);
    const Result expected = Unkelve(serial, kelved);
    ASSERT_EQ(expected.cause, Kelve::Cause::None) << c.what;
    for (const Cut cut : kCuts) {
      SCOPED_TRACE(c.what + ", " + std::to_string(cut.lanes) + " lanes, chunks of " + std::to_string(cut.chunk));
      const auto workers = OnLanes(pool, cut.lanes, cut.chunk);
      const Result got = Unkelve(*workers, kelved);
      EXPECT_EQ(got.cause, Kelve::Cause::None);
      EXPECT_TRUE(got.plain == expected.plain);
      EXPECT_EQ(Unkelve(*workers, kelved, false).cause, Kelve::Cause::None) << "without a writer";
    }
  }
}

// A body many rounds long, whose bytes move to the front of their buffer
// time and again, copied in parts on the lanes: the serial unkelve's bytes.
TEST(LaneUnkelve, RestoresALongBodyThatMovesInItsBuffer) {
  Kelve::JobPool pool(7);
  Kelve::Workers serial;
  const Bytes data = testing_support::MixedData(6u << 20, 11);
  const Bytes kelved = KelvedAround(data, testing_support::ZlibStream(data));
  const Result expected = Unkelve(serial, kelved);
  ASSERT_EQ(expected.cause, Kelve::Cause::None);
  for (const Cut cut : {Cut{3, 100000}, Cut{8, 65536}}) {
    const auto workers = OnLanes(pool, cut.lanes, cut.chunk);
    const Result got = Unkelve(*workers, kelved);
    EXPECT_EQ(got.cause, Kelve::Cause::None) << cut.lanes << " lanes";
    EXPECT_TRUE(got.plain == expected.plain) << cut.lanes << " lanes";
  }
}

// The stream's first piece goes from the cipher's first register, which
// need not be one that a byte leaves: for some bytes the 256 chains from
// those meet while the chain from the first register is still apart, and
// a decipher apart from the stream's start gives wrong bytes after the
// meeting. Found by the fuzz target; such bytes are searched for here.
TEST(LaneUnkelve, DeciphersTheStreamsFirstPieceFromTheFirstRegister) {
  const Crypt::CipherStream model(Crypt::DefaultKey(), Crypt::Mode::Decipher);
  Bytes coded(300);
  bool found = false;
  std::uint32_t state = 1;
  for (int attempt = 0; attempt < 100000 && !found; ++attempt) {
    for (std::uint8_t& byte : coded) {
      state = state * 1664525u + 1013904223u;
      byte = static_cast<std::uint8_t>(state >> 24);
    }
    Bytes whole(coded.size()), apart = coded;
    Crypt::CipherStream(Crypt::DefaultKey(), Crypt::Mode::Decipher).Run(coded, whole.data());
    std::uint16_t end = 0;
    const std::size_t met = model.DecipherApart(coded, apart.data(), end);
    found = met != Crypt::CipherStream::kNoMeet &&
            !std::equal(apart.begin() + static_cast<std::ptrdiff_t>(met), apart.end(),
                        whole.begin() + static_cast<std::ptrdiff_t>(met));
  }
  ASSERT_TRUE(found) << "no bytes whose chains meet without the first register's";
  Kelve::JobPool pool(3);
  Kelve::Workers serial;
  const Bytes kelved = KelvedAround(coded, testing_support::Compressed(coded, 6, Z_DEFAULT_STRATEGY, Z_NO_FLUSH));
  const Result expected = Unkelve(serial, kelved);
  ASSERT_EQ(expected.cause, Kelve::Cause::None);
  for (const std::size_t chunk : {std::size_t{64}, std::size_t{4096}}) {
    const auto workers = OnLanes(pool, 3, chunk);
    const Result got = Unkelve(*workers, kelved);
    EXPECT_EQ(got.cause, Kelve::Cause::None) << chunk;
    EXPECT_TRUE(got.plain == expected.plain) << chunk;
  }
}

// The same file served once on lanes, once serially, then on lanes again:
// the workers keep nothing of one file for the next.
TEST(LaneUnkelve, LeavesTheWorkersAsTheSerialPassFindsThem) {
  Kelve::JobPool pool(3);
  const Bytes plain = testing_support::MixedData(700000, 4);
  const Bytes kelved = testing_support::ReferenceKelve(plain, kPassword, kBlockSize);
  const auto workers = OnLanes(pool, 3, 65536);
  for (std::uint64_t from : {std::uint64_t{0}, std::uint64_t{1} << 40, std::uint64_t{0}}) {
    workers->parallelFrom = from;
    const Result got = Unkelve(*workers, kelved);
    EXPECT_EQ(got.cause, Kelve::Cause::None) << from;
    EXPECT_TRUE(got.plain == plain) << from;
  }
}

TEST(LaneUnkelve, FailsADamagedFileWithTheSerialCause) {
  Kelve::JobPool pool(7);
  Kelve::Workers serial;
  const std::vector<Case> cases = testing_support::Cases();
  for (const Case& c : cases) {
    if (c.what != "mixed, level 6" && c.what != "mixed, fixed codes" && c.what != "random, sync flushes" &&
        c.what != "a deflate stream, stored")
      continue;
    const Bytes kelved = KelvedAround(c.data, c.stream);
    struct Damage {
      std::string what;
      Bytes kelved;
    };
    std::vector<Damage> damages;
    // A bit flipped in the length field, the zlib header, along the blocks
    // and in the Adler-32.
    const std::size_t body = Kelve::kHeaderSize;
    std::vector<std::size_t> places = {body, body + 3, body + 4, body + 5, body + 6, body + 7};
    for (std::size_t i = 1; i < 48; ++i) places.push_back(body + (kelved.size() - body) * i / 48);
    for (std::size_t back = 1; back <= 5; ++back) places.push_back(kelved.size() - back);
    for (const std::size_t place : places) {
      for (const std::uint8_t bit : {std::uint8_t{0x01}, std::uint8_t{0x80}}) {
        Bytes damaged = kelved;
        damaged[place] ^= bit;
        damages.push_back({"bit " + std::to_string(bit) + " at " + std::to_string(place), damaged});
      }
    }
    for (const std::size_t cut : {body + 5, body + 100, kelved.size() / 2, kelved.size() - 4, kelved.size() - 1})
      damages.push_back({"cut at " + std::to_string(cut), Bytes(kelved.begin(), kelved.begin() + cut)});
    Bytes longer = kelved;
    longer.push_back(0);
    damages.push_back({"one byte more", longer});
    for (const Damage& damage : damages) {
      const Result expected = Unkelve(serial, damage.kelved);
      for (const Cut cut : {kCuts[0], kCuts[2], kCuts[3]}) {
        const auto workers = OnLanes(pool, cut.lanes, cut.chunk);
        SCOPED_TRACE(c.what + ", " + damage.what + ", " + std::to_string(cut.lanes) + " lanes");
        const Result got = Unkelve(*workers, damage.kelved);
        EXPECT_EQ(got.cause, expected.cause);
        if (expected.cause == Kelve::Cause::None) {
          EXPECT_TRUE(got.plain == expected.plain);
        }
      }
    }
  }
}

TEST(LaneUnkelve, ReportsAFailedReadOrWrite) {
  Kelve::JobPool pool(3);
  const Bytes plain = testing_support::MixedData(900000, 6);
  const Bytes kelved = testing_support::ReferenceKelve(plain, kPassword, kBlockSize);
  const auto workers = OnLanes(pool, 3, 65536);
  for (unsigned at : {1u, 2u, 3u}) {
    EXPECT_EQ(Unkelve(*workers, kelved, true, at).cause, Kelve::Cause::FileAccess) << "read " << at;
    EXPECT_EQ(Unkelve(*workers, kelved, true, 0, at).cause, Kelve::Cause::CreateFile) << "write " << at;
  }
  const Result again = Unkelve(*workers, kelved);
  EXPECT_EQ(again.cause, Kelve::Cause::None);
  EXPECT_TRUE(again.plain == plain);
}

// A body that is small but inflates to a large file goes on the lanes too,
// found by its length field; the bytes read to find it out are not lost to
// either pass.
// The pass's memory is let go of on the reads thread after it returns, and
// its lanes go back then: all of them, once.
TEST(LaneUnkelve, GivesItsLanesBackOnceItsMemoryIsLetGo) {
  Kelve::JobPool pool(3);
  const std::size_t free = pool.TakeLanes(Kelve::JobPool::kMostLanes);
  ASSERT_GE(free, 3u);
  pool.GiveLanes(free);
  const Bytes plain = testing_support::MixedData(300000, 3);
  const Bytes kelved = testing_support::ReferenceKelve(plain, kPassword, kBlockSize);
  for (const bool damaged : {false, true}) {
    Bytes file = kelved;
    if (damaged) file[file.size() / 2] ^= 0x10;
    const auto workers = OnLanes(pool, 3, 16384);
    testing_support::CountedRunner* runner = nullptr;
    {
      auto counted = std::make_unique<testing_support::CountedRunner>(&pool);
      runner = counted.get();
      workers->jobs = std::move(counted);
    }
    const Result got = Unkelve(*workers, file);
    EXPECT_EQ(got.cause == Kelve::Cause::None, !damaged);
    EXPECT_GT(runner->batches, 0u) << damaged;
    workers->reads.WaitFor(workers->reads.Posted());
    EXPECT_EQ(pool.TakeLanes(Kelve::JobPool::kMostLanes), free) << damaged;
    pool.GiveLanes(free);
  }
}

TEST(LaneUnkelve, TakesTheLanesByTheBodyOrByWhatItInflatesTo) {
  Kelve::JobPool pool(3);
  Bytes random(40000);
  std::uint32_t state = 5;
  for (std::uint8_t& byte : random) byte = static_cast<std::uint8_t>((state = state * 1664525u + 1013904223u) >> 24);
  const struct {
    const char* what;
    Bytes plain;
    bool onLanes;
  } kCases[] = {
      {"a small body of a large file", Bytes(3 << 20, 0x41), true},
      {"a small body of a small file", random, false},
      {"a body too small to look at", Bytes(1000, 0x41), false},
      {"a large body", testing_support::MixedData(200000, 2), true},
  };
  // With fewer lanes free than it takes, none.
  for (const std::size_t lanesFrom : {std::size_t{2}, std::size_t{4}})
    for (const auto& c : kCases) {
      Kelve::Workers workers;
      workers.lanes = 3;
      workers.parallelFrom = 64u << 10;
      workers.inflateChunk = 16384;
      workers.inflateLanesFrom = lanesFrom;
      workers.inflateSpare = 0;
      auto counted = std::make_unique<testing_support::CountedRunner>(&pool);
      testing_support::CountedRunner& runner = *counted;
      workers.jobs = std::move(counted);
      const Bytes kelved = testing_support::ReferenceKelve(c.plain, kPassword, kBlockSize);
      const Result got = Unkelve(workers, kelved);
      EXPECT_EQ(got.cause, Kelve::Cause::None) << c.what;
      EXPECT_TRUE(got.plain == c.plain) << c.what;
      EXPECT_EQ(runner.batches > 0, c.onLanes && lanesFrom <= 3) << c.what << ", " << lanesFrom;
    }
}

}  // namespace
