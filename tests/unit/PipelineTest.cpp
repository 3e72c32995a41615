// The pass on its own, from an in-memory source to an in-memory sink: its
// bytes at every size that changes how it runs (in line, or on its side
// threads), and the cause it reports for each way a source, a sink or a
// job can fail. The workers' threads and buffers are kept from one pass to
// the next, as an engine keeps them.
#include "engine/Pipeline.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <new>
#include <stdexcept>
#include <string>

#include "Reference.h"
#include "engine/JobPool.h"
#include "format/Compress.h"

namespace {

using testing_support::Bytes;
using testing_support::MixedData;
using testing_support::ReferenceKelve;

const std::string kPassword = "in memory";
const Kelve::CheckPair kCheck = Kelve::CheckBytes(kPassword);
constexpr std::size_t kPiece = 61440;

// A source over bytes that can fail, or throw, at its n-th read (from 1).
struct Source {
  explicit Source(const Bytes& bytes) : bytes(bytes) {}
  const Bytes& bytes;
  std::size_t at = 0;
  unsigned reads = 0;
  unsigned failAt = 0;
  unsigned throwAt = 0;
  bool throwMemory = true;
  Kelve::ReadFunction Function() {
    return [this](std::span<std::uint8_t> buffer, std::size_t& got) {
      ++reads;
      if (reads == throwAt) {
        if (throwMemory) throw std::bad_alloc();
        throw std::runtime_error("a read that throws");
      }
      got = std::min(buffer.size(), bytes.size() - at);
      std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), got, buffer.begin());
      at += got;
      return reads != failAt;
    };
  }
};

// A sink that collects the bytes and can fail at its n-th write.
struct Sink {
  Bytes bytes;
  unsigned writes = 0;
  unsigned failAt = 0;
  Kelve::WriteFunction Function() {
    return [this](std::span<const std::uint8_t> piece) {
      if (++writes == failAt) return false;
      bytes.insert(bytes.end(), piece.begin(), piece.end());
      return true;
    };
  }
};

Kelve::Cause Kelve(Kelve::Workers& workers, Source& source, Sink& sink, std::uint64_t size) {
  return Kelve::KelveStream({}, size, source.Function(), sink.Function(), kCheck, Kelve::kDefaultBufferSize, workers,
                            nullptr);
}

Kelve::Cause Unkelve(Kelve::Workers& workers, Source& source, Sink& sink) {
  source.at = Kelve::kHeaderSize;
  return Kelve::UnkelveStream(source.Function(), sink.Function(), kCheck, Kelve::kDefaultBufferSize,
                              source.bytes.size(), workers, nullptr);
}

TEST(Pass, BothDirectionsGiveTheReferenceBytesInLineAndOnSideThreads) {
  Kelve::Workers workers;
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, kPiece, kPiece + 1, 9 * kPiece + 17}) {
    const Bytes plain = MixedData(size, static_cast<std::uint32_t>(size));
    const Bytes kelved = ReferenceKelve(plain, kPassword, Kelve::kDefaultBufferSize);
    Source source(plain);
    Sink sink;
    ASSERT_EQ(Kelve(workers, source, sink, size), Kelve::Cause::None) << size;
    EXPECT_EQ(sink.bytes, kelved) << size;
    Source back(kelved);
    Sink restored;
    ASSERT_EQ(Unkelve(workers, back, restored), Kelve::Cause::None) << size;
    EXPECT_EQ(restored.bytes, plain) << size;
  }
}

// Each way of failing, at the first piece and at a later one, in line (one
// piece) and on the side threads (many): the cause that the procedure turns
// into its message.
TEST(Pass, EachFailureReportsItsCause) {
  Kelve::Workers workers;
  for (std::size_t size : {std::size_t{1000}, 6 * kPiece}) {
    const Bytes plain = MixedData(size, 5);
    const Bytes kelved = ReferenceKelve(plain, kPassword, Kelve::kDefaultBufferSize);
    const bool sideThreads = size > kPiece;
    for (unsigned at : {1u, 3u}) {
      if (!sideThreads && at > 1) continue;
      const std::string what = std::to_string(size) + " bytes, at " + std::to_string(at);
      {
        Source source(plain);
        source.failAt = at;
        Sink sink;
        EXPECT_EQ(Kelve(workers, source, sink, size), Kelve::Cause::FileAccess) << "read, " << what;
      }
      {
        Source source(plain);
        Sink sink;
        sink.failAt = at;
        EXPECT_EQ(Kelve(workers, source, sink, size), Kelve::Cause::CreateFile) << "write, " << what;
      }
      {
        Source source(kelved);
        Sink sink;
        sink.failAt = at;
        EXPECT_EQ(Unkelve(workers, source, sink), Kelve::Cause::CreateFile) << "unkelve write, " << what;
      }
    }
    // A source that turns out longer or shorter than the size it was opened with.
    for (std::uint64_t told : {size - 1, size + 1}) {
      Source source(plain);
      Sink sink;
      EXPECT_EQ(Kelve(workers, source, sink, told), Kelve::Cause::FileAccess) << size << " told " << told;
    }
    // A read job that throws on a side thread fails its pass with the cause;
    // one that runs in line throws to the procedure, whose caller answers it.
    for (bool memory : {true, false}) {
      Source source(plain);
      source.throwAt = 2;
      source.throwMemory = memory;
      Sink sink;
      if (sideThreads) {
        EXPECT_EQ(Kelve(workers, source, sink, size),
                  memory ? Kelve::Cause::NotEnoughMemory : Kelve::Cause::FileAccess);
      } else {
        source.throwAt = 1;
        EXPECT_ANY_THROW(static_cast<void>(Kelve(workers, source, sink, size)));
      }
    }
    // The workers serve the next pass as if nothing had happened.
    Source source(plain);
    Sink sink;
    ASSERT_EQ(Kelve(workers, source, sink, size), Kelve::Cause::None);
    EXPECT_EQ(sink.bytes, kelved);
  }
}

TEST(Pass, ADamagedBodyIsADecompressFault) {
  Kelve::Workers workers;
  const Bytes plain = MixedData(3 * kPiece, 8);
  Bytes kelved = ReferenceKelve(plain, kPassword, Kelve::kDefaultBufferSize);
  kelved[kelved.size() / 2] ^= 0x10;
  Source source(kelved);
  Sink sink;
  EXPECT_EQ(Unkelve(workers, source, sink), Kelve::Cause::Decompress);
}

// A large file compressed in segments on several lanes: the kelved bytes
// are those of zlib, whatever the lanes, the segments and the scrambler's
// block size. The shapes are those of zlib's input, so the plain files are
// made by deciphering them.
TEST(Pass, ALargeFileInLanesGivesZlibsBytes) {
  // zlib 1.2.13 is the one modelled: there the probe must agree.
  if (std::string_view(zlibVersion()) != "1.2.13")
    GTEST_SKIP() << "zlib " << zlibVersion() << " is not the one modelled";
  ASSERT_TRUE(Compress::ParallelDeflater::Available());
  Kelve::JobPool pool(7);
  struct Shape {
    std::string name;
    Bytes enciphered;
  };
  Bytes periodic(700000);
  for (std::size_t i = 0; i < periodic.size(); ++i) periodic[i] = static_cast<std::uint8_t>("abc"[i % 3]);
  const std::vector<Shape> shapes = {
      {"one run", Bytes(600000, 0x5A)},
      {"period 3", periodic},
      {"mixed", MixedData(900000, 3)},
  };
  struct Cut {
    std::size_t lanes;
    std::size_t segment;
    std::size_t blockSize;
  };
  for (const Cut cut : {Cut{2, 65536, Kelve::kDefaultBufferSize}, Cut{3, 100003, 10001}, Cut{8, 32768, 65536}}) {
    Kelve::Workers workers;
    workers.lanes = cut.lanes;
    workers.segment = cut.segment;
    workers.parallelFrom = 0;
    auto counted = std::make_unique<testing_support::CountedRunner>(&pool);
    testing_support::CountedRunner& runner = *counted;
    workers.jobs = std::move(counted);
    for (const Shape& shape : shapes) {
      SCOPED_TRACE(shape.name + ", " + std::to_string(cut.lanes) + " lanes");
      Bytes plain(shape.enciphered.size());
      ASSERT_TRUE(testing_support::Decipher(shape.enciphered, plain, Crypt::DefaultKey()));
      Source source(plain);
      Sink sink;
      ASSERT_EQ(Kelve::KelveStream({}, plain.size(), source.Function(), sink.Function(), kCheck, cut.blockSize, workers,
                                   nullptr),
                Kelve::Cause::None);
      EXPECT_TRUE(sink.bytes == ReferenceKelve(plain, kPassword, cut.blockSize));
    }
    EXPECT_GT(runner.batches, 0u);
  }
}

}  // namespace
