// Our deflate encoder against the zlib that the build links: the same bytes
// for every shape of input, fed as the program feeds zlib.
#include "format/deflate/Blocks.h"
#include "format/deflate/Encoder.h"
#include "format/deflate/Parse.h"

#include <gtest/gtest.h>
#include <zlib.h>
#include <algorithm>
#include <atomic>
#include <deque>
#include <string>
#include <thread>

#include "TestSupport.h"
#include "ZlibStream.h"

namespace {

using testing_support::Bytes;

Bytes Zlib(const Bytes& data) { return testing_support::ZlibStream(data); }

Bytes Ours(const Bytes& data, std::size_t piece = 61440) {
  Deflate::InOrder inOrder;
  Deflate::Encoder encoder(data.size(), 1, 1u << 20, inOrder);
  Bytes out;
  for (std::size_t offset = 0; offset < data.size(); offset += piece)
    EXPECT_TRUE(encoder.Write(std::span(data).subspan(offset, std::min(piece, data.size() - offset)), out));
  EXPECT_TRUE(encoder.Finish(out));
  return out;
}

// Equal streams, or where they part.
testing::AssertionResult Same(const Bytes& ours, const Bytes& zlib) {
  if (ours == zlib) return testing::AssertionSuccess();
  std::size_t at = 0;
  while (at < ours.size() && at < zlib.size() && ours[at] == zlib[at]) ++at;
  return testing::AssertionFailure() << "the streams part at byte " << at << " (ours " << ours.size()
                                     << " bytes, zlib's " << zlib.size() << ")";
}

// Runs each batch on four threads of its own, each taking the next job of
// the batch that is left, while the caller goes on and may start more.
class OnThreads : public Deflate::JobRunner {
 public:
  ~OnThreads() override {
    while (!batches_.empty()) Wait();
  }
  void Start(std::size_t count, std::function<void(std::size_t)> job) override {
    auto batch = std::make_unique<Batch>();
    batch->job = std::move(job);
    batch->count = count;
    for (int i = 0; i < 4; ++i) {
      batch->threads.emplace_back([batch = batch.get()] {
        for (std::size_t k; (k = batch->next++) < batch->count;) batch->job(k);
      });
    }
    batches_.push_back(std::move(batch));
  }
  void Wait() override {
    if (batches_.empty()) return;
    for (auto& thread : batches_.front()->threads) thread.join();
    batches_.pop_front();
  }

 private:
  struct Batch {
    std::function<void(std::size_t)> job;
    std::size_t count = 0;
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> threads;
  };
  std::deque<std::unique_ptr<Batch>> batches_;
};

Bytes OursInParallel(const Bytes& data, std::size_t lanes, std::size_t segment, std::size_t piece = 61440) {
  OnThreads threads;
  Deflate::Encoder encoder(data.size(), lanes, segment, threads);
  Bytes out;
  for (std::size_t offset = 0; offset < data.size(); offset += piece)
    EXPECT_TRUE(encoder.Write(std::span(data).subspan(offset, std::min(piece, data.size() - offset)), out));
  EXPECT_TRUE(encoder.Finish(out));
  return out;
}

struct Random {
  std::uint64_t state;
  std::uint8_t Byte() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<std::uint8_t>(state >> 24);
  }
  std::size_t Below(std::size_t n) {
    Byte();
    return static_cast<std::size_t>(state % n);
  }
};

Bytes RandomBytes(std::size_t size, std::uint64_t seed) {
  Random random{seed * 2654435761u + 1};
  Bytes bytes(size);
  for (auto& b : bytes) b = random.Byte();
  return bytes;
}

Bytes Periodic(std::size_t size, std::size_t period, std::uint64_t seed) {
  const Bytes unit = RandomBytes(period, seed);
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = unit[i % period];
  return bytes;
}

// Words drawn from a small vocabulary, with lines: text-like repetition.
Bytes Text(std::size_t size, std::uint64_t seed) {
  static const char* const kWords[] = {"the ",   "file ", "kelve ",  "password ", "of ", "and ", "backup ", "\n",
                                       "block ", "zlib ", "window ", "match ",    "a ",  "to ",  "is ",     "stream "};
  Random random{seed};
  Bytes bytes;
  while (bytes.size() < size) {
    const std::string word = kWords[random.Below(16)];
    bytes.insert(bytes.end(), word.begin(), word.end());
  }
  bytes.resize(size);
  return bytes;
}

// Records of small numbers and offsets: the shape of an executable's tables.
Bytes Binary(std::size_t size, std::uint64_t seed) {
  Random random{seed};
  Bytes bytes;
  while (bytes.size() < size) {
    const std::uint32_t value = static_cast<std::uint32_t>(random.Below(4096)) * 16;
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    bytes.push_back(static_cast<std::uint8_t>(random.Below(3)));
    bytes.insert(bytes.end(), 3, 0);
  }
  bytes.resize(size);
  return bytes;
}

Bytes Joined(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Random bytes in which the bytes at the step t = 32768 K + 32506 repeat
// those at 32768 K, the head of its chain at a distance of 32506: zlib
// counts it only while 262 bytes or more are left after t. No position in
// between shares t's hash, so that 32768 K is the head; and the bytes are of
// 64 values, so that the blocks are coded, not stored.
Bytes HeadAtTheSlide(std::size_t k, std::size_t left, std::uint64_t seed) {
  const std::size_t source = 32768 * k;
  const std::size_t t = source + 32506;
  Bytes bytes = RandomBytes(t + left, seed);
  for (auto& b : bytes) b &= 0x3F;
  for (std::size_t i = 0; i < std::min<std::size_t>(left, 12); ++i) bytes[t + i] = bytes[source + i];
  auto hash = [&](std::size_t p) { return ((bytes[p] << 10) ^ (bytes[p + 1] << 5) ^ bytes[p + 2]) & 0x7FFF; };
  for (bool clash = true; clash;) {
    clash = false;
    for (std::size_t p = source + 1; p + 2 < t; ++p) {
      if (hash(p) == hash(t)) {
        bytes[p + 2] ^= 0x55;
        clash = true;
      }
    }
  }
  return bytes;
}

// Random literals, then the data's last symbol as the block's 16383rd: a
// match, after which zlib writes an empty last block, or a literal, which
// joins the last block.
Bytes LastSymbolFillsABlock(bool match) {
  for (std::size_t extra = 0; extra < 64; ++extra) {
    Bytes bytes = RandomBytes(16370 + extra, 7);
    if (match) bytes.insert(bytes.end(), bytes.begin() + 1000, bytes.begin() + 1010);
    Deflate::Parser parser;
    Deflate::Lazy lazy;
    Deflate::Tokens tokens;
    const Deflate::View view{bytes, 0, bytes.size()};
    parser.Run(view, 0, bytes.size(), lazy, tokens);
    if (lazy.pending != match && tokens.size() + (lazy.pending ? 1 : 0) == Deflate::kBlockSymbols) return bytes;
  }
  ADD_FAILURE() << "no such data found";
  return {};
}

// Short blocks of a skewed alphabet: among them blocks whose stored and
// coded sizes meet, and whose fixed and own codes cost the same bytes.
Bytes Skewed(std::uint64_t seed) {
  Random random{seed * 2654435761u + 1};
  const std::size_t size = 20 + random.Below(3000);
  const std::size_t alphabet = 2 + random.Below(255);
  const std::size_t kind = random.Below(3);
  Bytes bytes(size);
  for (auto& b : bytes) {
    if (kind == 0)
      b = static_cast<std::uint8_t>(random.Below(alphabet));
    else if (kind == 1)
      b = static_cast<std::uint8_t>(random.Below(alphabet) * random.Below(alphabet) % 256);
    else
      b = static_cast<std::uint8_t>(random.Below(alphabet) + 'a');
  }
  return bytes;
}

struct Shape {
  std::string name;
  Bytes data;
};

std::vector<Shape> Corpus() {
  std::vector<Shape> corpus = {
      {"empty", {}},
      {"one byte", {0x41}},
      {"two bytes", {0x41, 0x42}},
      {"three bytes", {0x41, 0x41, 0x41}},
      {"a block of literals", RandomBytes(16383, 1)},
      {"a block of literals and one", RandomBytes(16384, 2)},
      {"32 KiB", RandomBytes(32768, 3)},
      {"one piece", Text(61440, 4)},
      {"the first window", Joined({RandomBytes(40000, 5), Text(25536, 5)})},
      {"one run", Bytes(300000, 0x61)},
      {"a run after random", Joined({RandomBytes(5000, 6), Bytes(200000, 0), RandomBytes(5000, 6)})},
      {"period 2", Periodic(200000, 2, 8)},
      {"period 3", Periodic(200000, 3, 9)},
      {"period 258", Periodic(200000, 258, 10)},
      {"period 32506", Periodic(200000, 32506, 11)},
      {"period 32507", Periodic(200000, 32507, 12)},
      {"text", Text(400000, 13)},
      {"binary", Binary(400000, 14)},
      {"random", RandomBytes(300000, 15)},
      {"random, then text", Joined({RandomBytes(100000, 16), Text(200000, 16)})},
      {"text, then random, then text", Joined({Text(70000, 17), RandomBytes(70000, 17), Text(70000, 18)})},
      {"the final match fills a block", LastSymbolFillsABlock(true)},
      {"the final literal fills a block", LastSymbolFillsABlock(false)},
  };
  for (const std::size_t k : {1, 2}) {
    for (const std::size_t left : {3, 12, 200, 261, 262, 263, 600}) {
      corpus.push_back({"head at the slide, K " + std::to_string(k) + ", " + std::to_string(left) + " left",
                        HeadAtTheSlide(k, left, k * 1000 + left)});
    }
  }
  for (const std::size_t size : {65274, 65275, 65536, 65537, 98043, 98304}) {
    for (const std::size_t less : {0, 1, 261, 262}) {
      corpus.push_back({"text of " + std::to_string(size - less), Text(size - less, size + less)});
    }
  }
  // Several megabytes of everything, so that the window slides often.
  Bytes mixed;
  for (std::uint64_t seed = 0; mixed.size() < (3u << 20); ++seed) {
    const std::size_t size = 1000 + seed * 7919 % 60000;
    switch (seed % 5) {
      case 0:
        mixed = Joined({mixed, Text(size, seed)});
        break;
      case 1:
        mixed = Joined({mixed, Binary(size, seed)});
        break;
      case 2:
        mixed = Joined({mixed, RandomBytes(size, seed)});
        break;
      case 3:
        mixed = Joined({mixed, Bytes(size, static_cast<std::uint8_t>(seed))});
        break;
      default:
        mixed = Joined({mixed, Periodic(size, 1 + seed % 300, seed)});
        break;
    }
  }
  corpus.push_back({"mixed", mixed});
  return corpus;
}

TEST(DeflateTest, WritesWhatZlibWritesForEveryShape) {
  for (const Shape& shape : Corpus()) {
    SCOPED_TRACE(shape.name);
    EXPECT_TRUE(Same(Ours(shape.data), Zlib(shape.data)));
  }
}

TEST(DeflateTest, InParallelWritesWhatZlibWritesForEveryShapeAndEveryCut) {
  const std::vector<Shape> corpus = Corpus();
  struct Cut {
    std::size_t lanes;
    std::size_t segment;
  };
  for (const Cut cut : {Cut{1, 65536}, Cut{2, 100003}, Cut{3, 32768}, Cut{8, 65536}, Cut{8, 1u << 20}}) {
    for (const Shape& shape : corpus) {
      SCOPED_TRACE(shape.name + ", " + std::to_string(cut.lanes) + " lanes of " + std::to_string(cut.segment));
      EXPECT_TRUE(Same(OursInParallel(shape.data, cut.lanes, cut.segment), Zlib(shape.data)));
    }
  }
}

TEST(DeflateTest, WritesWhatZlibWritesForShortBlocksAtTheEdgesOfTheirCodings) {
  for (std::uint64_t seed = 1; seed <= 1500; ++seed) {
    SCOPED_TRACE(seed);
    const Bytes data = Skewed(seed);
    ASSERT_TRUE(Same(Ours(data), Zlib(data)));
  }
}

TEST(DeflateTest, TheBytesDoNotDependOnHowTheDataIsHandedIn) {
  const Bytes data = Joined({Text(150000, 1), RandomBytes(50000, 2), Binary(100000, 3)});
  const Bytes expected = Zlib(data);
  for (const std::size_t piece :
       {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{100000}, std::size_t{1} << 21}) {
    SCOPED_TRACE(piece);
    EXPECT_TRUE(Same(Ours(data, piece), expected));
  }
}

TEST(DeflateTest, RefusesDataOfAnotherLength) {
  const Bytes data = Text(1000, 1);
  Bytes out;
  Deflate::InOrder inOrder;
  Deflate::Encoder longer(999, 1, 1u << 20, inOrder);
  EXPECT_FALSE(longer.Write(data, out));
  Deflate::Encoder shorter(1001, 1, 1u << 20, inOrder);
  EXPECT_TRUE(shorter.Write(data, out));
  EXPECT_FALSE(shorter.Finish(out));
}

}  // namespace
