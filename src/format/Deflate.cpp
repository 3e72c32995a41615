#include "format/Deflate.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include <zlib.h>

namespace Deflate {

namespace {

constexpr unsigned kHashBits = 15;
constexpr std::uint32_t kHashMask = (1u << kHashBits) - 1;
constexpr std::uint32_t kSlotMask = kHistory - 1;
// zlib keeps this much ahead of a step in the middle of the data.
constexpr std::uint64_t kMinLookahead = kMaxMatch + kMinMatch + 1;  // 262
// The farthest match source, and the step past which zlib's window slides.
constexpr std::uint64_t kMaxDistance = kHistory - kMinLookahead;  // 32506
constexpr unsigned kTooFar = 4096;
// Level 6: no search after a match this long; a quarter of the chain after
// one this long; a match this long ends the search; at most this many
// candidates.
constexpr unsigned kMaxLazy = 16;
constexpr unsigned kGoodLength = 8;
constexpr unsigned kNiceLength = 128;
constexpr unsigned kMaxChain = 128;

std::uint32_t HashAt(const std::uint8_t* p) { return ((p[0] << 10) ^ (p[1] << 5) ^ p[2]) & kHashMask; }

// How far the bytes at `a` and `b` agree, from `from` up to `limit`.
unsigned Agreement(const std::uint8_t* a, const std::uint8_t* b, unsigned from, unsigned limit) {
  unsigned length = from;
  if constexpr (std::endian::native == std::endian::little) {
    while (length + 8 <= limit) {
      std::uint64_t x = 0;
      std::uint64_t y = 0;
      std::memcpy(&x, a + length, 8);
      std::memcpy(&y, b + length, 8);
      if (x != y) return length + static_cast<unsigned>(std::countr_zero(x ^ y)) / 8;
      length += 8;
    }
  }
  while (length < limit && a[length] == b[length]) ++length;
  return length;
}

}  // namespace

std::uint64_t WindowBase(std::uint64_t t, std::uint64_t total) {
  // zlib refills its 64 KiB window when fewer than 262 bytes lie ahead of a
  // step, and slides it by 32 KiB then if the step is 65274 bytes or more
  // into it. In the middle of the data the window is full, so that first
  // happens 65275 bytes in; near the end it is asked at every step.
  const std::uint64_t nearEnd = total - t < kMinLookahead ? 1 : 0;
  const std::uint64_t x = t + nearEnd;
  constexpr std::uint64_t kFirst = kHistory + kMaxDistance + 1 - kHistory;  // 32507
  return x >= kFirst ? (x - kFirst) / kHistory * kHistory : 0;
}

Parser::Parser() : head_(std::size_t{1} << kHashBits), prev_(kHistory) {}

std::uint64_t Parser::Run(const View& view, std::uint64_t from, std::uint64_t stop, Lazy& lazy,
                          std::vector<Token>& tokens, std::span<const std::uint64_t> meets) {
  const std::uint8_t* const data = view.bytes.data();
  const std::uint64_t origin = view.origin;
  const std::uint64_t total = view.total;
  const std::uint64_t viewEnd = view.end();
  // Positions up to N - 3 are entered; the last two never are.
  const std::uint64_t entered = total >= kMinMatch ? total - kMinMatch + 1 : 0;
  // The tables hold positions as offsets into the view, plus one: 0 is none.
  std::fill(head_.begin(), head_.end(), 0);
  auto enter = [&](std::uint64_t position) {
    const std::uint32_t local = static_cast<std::uint32_t>(position - origin);
    std::uint32_t& head = head_[HashAt(data + local)];
    const std::uint32_t before = head;
    prev_[local & kSlotMask] = before;
    head = local + 1;
    return before;
  };
  const std::uint64_t first = std::max(origin, from >= kHistory ? from - kHistory : 0);
  for (std::uint64_t p = first; p < std::min(from, entered); ++p) enter(p);

  // The longest match at t along the chain from `head`, longer than `best`.
  auto longest = [&](std::uint64_t t, std::uint32_t head, unsigned best, std::uint64_t left, std::uint64_t base,
                     std::uint64_t& source) {
    unsigned chain = best >= kGoodLength ? kMaxChain >> 2 : kMaxChain;
    const unsigned nice = static_cast<unsigned>(std::min<std::uint64_t>(kNiceLength, left));
    const unsigned limit = static_cast<unsigned>(std::min<std::uint64_t>(kMaxMatch, viewEnd - t));
    const std::uint8_t* const scan = data + (t - origin);
    std::uint32_t candidate = head;
    for (;;) {
      const std::uint8_t* const match = data + (candidate - 1);
      if (match[best] == scan[best] && match[best - 1] == scan[best - 1] && match[0] == scan[0] &&
          match[1] == scan[1]) {
        const unsigned length = Agreement(scan, match, 2, limit);
        if (length > best) {
          source = origin + candidate - 1;
          best = length;
          if (length >= nice) break;
        }
      }
      candidate = prev_[(candidate - 1) & kSlotMask];
      if (candidate == 0) break;
      const std::uint64_t at = origin + candidate - 1;
      if (at <= base || t - at >= kMaxDistance || --chain == 0) break;
    }
    return static_cast<unsigned>(std::min<std::uint64_t>(best, left));
  };

  std::size_t meet = 0;
  std::uint64_t t = from;
  while (t < stop) {
    const std::uint64_t left = total - t;
    std::uint32_t head = 0;
    if (left >= kMinMatch) head = enter(t);
    const unsigned previous = lazy.length;
    const std::uint64_t previousSource = lazy.source;
    unsigned length = kMinMatch - 1;
    std::uint64_t source = lazy.source;
    // With the match before at least as long as what is left, nothing found
    // here could replace it, so the search is skipped.
    if (head != 0 && previous < kMaxLazy && previous < left) {
      const std::uint64_t at = origin + head - 1;
      if (at > WindowBase(t, total) && t - at <= kMaxDistance) {
        length = longest(t, head, previous, left, WindowBase(t, total), source);
        if (length == kMinMatch && t - source > kTooFar) length = kMinMatch - 1;
      }
    }
    if (previous >= kMinMatch && length <= previous) {
      tokens.push_back(Match(previous, static_cast<unsigned>(t - 1 - previousSource)));
      const std::uint64_t end = t - 1 + previous;
      for (std::uint64_t p = t + 1; p < std::min(end, entered); ++p) enter(p);
      t = end;
      lazy = Lazy{};
      if (!meets.empty()) {
        while (meet < meets.size() && meets[meet] < end) ++meet;
        if (meet < meets.size() && meets[meet] == end) break;
      }
    } else {
      if (lazy.pending) tokens.push_back(Literal(data[t - 1 - origin]));
      lazy = Lazy{true, length, source};
      ++t;
    }
  }
  return t;
}

void BitWriter::Put(std::uint32_t value, unsigned count) {
  bits_ |= std::uint64_t{value} << count_;
  count_ += count;
  if (count_ >= 32) {
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<std::uint8_t>(bits_ >> (8 * i)));
    bits_ >>= 32;
    count_ -= 32;
  }
}

void BitWriter::AlignToByte() {
  while (count_ > 0) {
    out_.push_back(static_cast<std::uint8_t>(bits_));
    bits_ >>= 8;
    count_ = count_ >= 8 ? count_ - 8 : 0;
  }
  bits_ = 0;
}

void BitWriter::Settle() {
  while (count_ >= 8) {
    out_.push_back(static_cast<std::uint8_t>(bits_));
    bits_ >>= 8;
    count_ -= 8;
  }
}

void BitWriter::PutBytes(std::span<const std::uint8_t> bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }

namespace {

constexpr int kLiterals = 256;
constexpr int kEndOfBlock = 256;
constexpr int kLengthCodes = 29;
constexpr int kLiteralCodes = kLiterals + 1 + kLengthCodes;  // 286
constexpr int kDistanceCodes = 30;
constexpr int kLengthCodeCodes = 19;
constexpr int kHeapSize = 2 * kLiteralCodes + 1;
constexpr int kMaxBits = 15;
constexpr int kMaxLengthCodeBits = 7;

constexpr std::array<std::uint8_t, kLengthCodes> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                                 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<std::uint8_t, kDistanceCodes> kDistanceExtra = {
    0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr std::array<std::uint8_t, kLengthCodeCodes> kLengthCodeExtra = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                                         0, 0, 0, 0, 0, 0, 2, 3, 7};
// The order in which the code lengths' code is sent.
constexpr std::array<std::uint8_t, kLengthCodeCodes> kLengthCodeOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                                         11, 4,  12, 3, 13, 2, 14, 1, 15};
constexpr int kRepeatPrevious = 16;  // 3 to 6 times the length before
constexpr int kRepeatZero = 17;      // 3 to 10 zeros
constexpr int kRepeatZeroLong = 18;  // 11 to 138 zeros

std::uint32_t Reversed(std::uint32_t code, int length) {
  std::uint32_t result = 0;
  for (int i = 0; i < length; ++i, code >>= 1) result = result << 1 | (code & 1);
  return result;
}

// The tables from a match's length and distance to their codes.
struct CodeTables {
  std::array<std::uint8_t, 256> lengthCode{};  // by length - 3
  std::array<std::uint8_t, kLengthCodes> lengthBase{};
  std::array<std::uint8_t, 512> distanceCode{};  // by distance - 1, as zlib's d_code
  std::array<std::uint16_t, kDistanceCodes> distanceBase{};
  // The fixed codes.
  std::array<std::uint8_t, kLiteralCodes + 2> fixedLength{};
  std::array<std::uint16_t, kLiteralCodes + 2> fixedCode{};

  CodeTables() {
    int length = 0;
    int code = 0;
    for (; code < kLengthCodes - 1; ++code) {
      lengthBase[code] = static_cast<std::uint8_t>(length);
      for (int n = 0; n < (1 << kLengthExtra[code]); ++n) lengthCode[length++] = static_cast<std::uint8_t>(code);
    }
    // A match of 258 has a code of its own, beside 227-257's last value.
    lengthCode[length - 1] = static_cast<std::uint8_t>(code);
    int distance = 0;
    for (code = 0; code < 16; ++code) {
      distanceBase[code] = static_cast<std::uint16_t>(distance);
      for (int n = 0; n < (1 << kDistanceExtra[code]); ++n) distanceCode[distance++] = static_cast<std::uint8_t>(code);
    }
    distance >>= 7;
    for (; code < kDistanceCodes; ++code) {
      distanceBase[code] = static_cast<std::uint16_t>(distance << 7);
      for (int n = 0; n < (1 << (kDistanceExtra[code] - 7)); ++n)
        distanceCode[256 + distance++] = static_cast<std::uint8_t>(code);
    }
    std::array<int, kMaxBits + 1> count{};
    for (int n = 0; n < kLiteralCodes + 2; ++n) {
      fixedLength[n] = n < 144 ? 8 : n < 256 ? 9 : n < 280 ? 7 : 8;
      ++count[fixedLength[n]];
    }
    std::array<std::uint32_t, kMaxBits + 1> next{};
    std::uint32_t value = 0;
    for (int bits = 1; bits <= kMaxBits; ++bits) next[bits] = value = (value + count[bits - 1]) << 1;
    for (int n = 0; n < kLiteralCodes + 2; ++n)
      fixedCode[n] = static_cast<std::uint16_t>(Reversed(next[fixedLength[n]]++, fixedLength[n]));
  }

  int DistanceCode(unsigned distanceLessOne) const {
    return distanceLessOne < 256 ? distanceCode[distanceLessOne] : distanceCode[256 + (distanceLessOne >> 7)];
  }
};

const CodeTables& Tables() {
  static const CodeTables tables;
  return tables;
}

// One Huffman code as zlib builds it.
struct Code {
  std::array<std::uint32_t, kHeapSize> frequency{};
  std::array<std::uint16_t, kHeapSize> length{};
  std::array<std::uint16_t, kHeapSize> code{};
  int maxCode = -1;  // the largest code in use
};

struct CodeShape {
  int elements;
  const std::uint8_t* fixedLengths;  // or none
  const std::uint8_t* extra;
  int extraBase;
  int maxLength;
};

// zlib's build_tree, gen_bitlen and gen_codes: a heap of the codes in use
// by frequency, ties broken by the depth of the subtree, then the lengths
// cut to `maxLength` zlib's way. `optimal` and `fixed` gain the block's cost
// in bits under this code and under the fixed one; both wrap as zlib's
// unsigned counters do, which gives the same sums.
void Build(Code& tree, const CodeShape& shape, std::uint64_t& optimal, std::uint64_t& fixed) {
  std::array<int, kHeapSize + 1> heap{};
  std::array<std::uint8_t, kHeapSize> depth{};
  std::array<int, kHeapSize> parent{};
  std::array<int, kMaxBits + 1> count{};
  auto& frequency = tree.frequency;
  auto smaller = [&](int n, int m) {
    return frequency[n] < frequency[m] || (frequency[n] == frequency[m] && depth[n] <= depth[m]);
  };
  int heapLength = 0;
  int heapMax = kHeapSize;
  auto sift = [&](int k) {
    const int v = heap[k];
    int j = k << 1;
    while (j <= heapLength) {
      if (j < heapLength && smaller(heap[j + 1], heap[j])) ++j;
      if (smaller(v, heap[j])) break;
      heap[k] = heap[j];
      k = j;
      j <<= 1;
    }
    heap[k] = v;
  };

  int maxCode = -1;
  for (int n = 0; n < shape.elements; ++n) {
    if (frequency[n] != 0) {
      heap[++heapLength] = maxCode = n;
      depth[n] = 0;
    } else {
      tree.length[n] = 0;
    }
  }
  // At least two codes, so that every code has a bit.
  while (heapLength < 2) {
    const int node = heap[++heapLength] = maxCode < 2 ? ++maxCode : 0;
    frequency[node] = 1;
    depth[node] = 0;
    --optimal;
    if (shape.fixedLengths != nullptr) fixed -= shape.fixedLengths[node];
  }
  tree.maxCode = maxCode;
  for (int n = heapLength / 2; n >= 1; --n) sift(n);
  int node = shape.elements;
  do {
    const int n = heap[1];
    heap[1] = heap[heapLength--];
    sift(1);
    const int m = heap[1];
    heap[--heapMax] = n;
    heap[--heapMax] = m;
    frequency[node] = frequency[n] + frequency[m];
    depth[node] = static_cast<std::uint8_t>(std::max(depth[n], depth[m]) + 1);
    parent[n] = parent[m] = node;
    heap[1] = node++;
    sift(1);
  } while (heapLength >= 2);
  heap[--heapMax] = heap[1];

  // Lengths from the root down, in the order the nodes left the heap.
  tree.length[heap[heapMax]] = 0;
  int overflow = 0;
  int h = heapMax + 1;
  for (; h < kHeapSize; ++h) {
    const int n = heap[h];
    int bits = tree.length[parent[n]] + 1;
    if (bits > shape.maxLength) {
      bits = shape.maxLength;
      ++overflow;
    }
    tree.length[n] = static_cast<std::uint16_t>(bits);
    if (n > maxCode) continue;
    ++count[bits];
    const int extra = n >= shape.extraBase ? shape.extra[n - shape.extraBase] : 0;
    optimal += std::uint64_t{frequency[n]} * static_cast<unsigned>(bits + extra);
    if (shape.fixedLengths != nullptr)
      fixed += std::uint64_t{frequency[n]} * static_cast<unsigned>(shape.fixedLengths[n] + extra);
  }
  if (overflow > 0) {
    do {
      int bits = shape.maxLength - 1;
      while (count[bits] == 0) --bits;
      --count[bits];
      count[bits + 1] += 2;
      --count[shape.maxLength];
      overflow -= 2;
    } while (overflow > 0);
    for (int bits = shape.maxLength; bits != 0; --bits) {
      int n = count[bits];
      while (n != 0) {
        const int m = heap[--h];
        if (m > maxCode) continue;
        if (tree.length[m] != bits) {
          optimal += (static_cast<std::uint64_t>(bits) - tree.length[m]) * frequency[m];
          tree.length[m] = static_cast<std::uint16_t>(bits);
        }
        --n;
      }
    }
  }

  std::array<std::uint32_t, kMaxBits + 1> next{};
  std::uint32_t value = 0;
  for (int bits = 1; bits <= kMaxBits; ++bits) next[bits] = value = (value + count[bits - 1]) << 1;
  for (int n = 0; n <= maxCode; ++n) {
    const int length = tree.length[n];
    if (length != 0) tree.code[n] = static_cast<std::uint16_t>(Reversed(next[length]++, length));
  }
}

// zlib's scan_tree and send_tree: the run-length form of a code's lengths,
// each item given to `item(symbol, extra value, extra bits)`.
template <typename Item>
void RunLengths(const Code& tree, Item item) {
  int previous = -1;
  int next = tree.length[0];
  int count = 0;
  int maxCount = next == 0 ? 138 : 7;
  int minCount = next == 0 ? 3 : 4;
  for (int n = 0; n <= tree.maxCode; ++n) {
    const int current = next;
    next = n + 1 <= tree.maxCode ? tree.length[n + 1] : 0xFFFF;
    if (++count < maxCount && current == next) continue;
    if (count < minCount) {
      for (; count > 0; --count) item(current, 0, 0);
    } else if (current != 0) {
      if (current != previous) {
        item(current, 0, 0);
        --count;
      }
      item(kRepeatPrevious, count - 3, 2);
    } else if (count <= 10) {
      item(kRepeatZero, count - 3, 3);
    } else {
      item(kRepeatZeroLong, count - 11, 7);
    }
    count = 0;
    previous = current;
    if (next == 0) {
      maxCount = 138;
      minCount = 3;
    } else if (current == next) {
      maxCount = 6;
      minCount = 3;
    } else {
      maxCount = 7;
      minCount = 4;
    }
  }
}

void SendTokens(const Block& block, const std::uint16_t* literalCode, const std::uint16_t* literalLength,
                const std::uint16_t* distanceCode, const std::uint16_t* distanceLength, BitWriter& bits) {
  const CodeTables& tables = Tables();
  for (const auto part : block.parts) {
    for (const Token token : part) {
      const unsigned distance = DistanceOf(token);
      const unsigned low = token & 0xFF;
      if (distance == 0) {
        bits.Put(literalCode[low], literalLength[low]);
        continue;
      }
      const int code = tables.lengthCode[low];
      const int symbol = code + kLiterals + 1;
      bits.Put(literalCode[symbol], literalLength[symbol]);
      if (kLengthExtra[code] != 0) bits.Put(low - tables.lengthBase[code], kLengthExtra[code]);
      const unsigned lessOne = distance - 1;
      const int dcode = tables.DistanceCode(lessOne);
      bits.Put(distanceCode[dcode], distanceLength[dcode]);
      if (kDistanceExtra[dcode] != 0) bits.Put(lessOne - tables.distanceBase[dcode], kDistanceExtra[dcode]);
    }
  }
  bits.Put(literalCode[kEndOfBlock], literalLength[kEndOfBlock]);
}

}  // namespace

Coding WriteBlock(const Block& block, const View& view, BitWriter& bits, bool deferStored) {
  const CodeTables& tables = Tables();
  Code literals;
  Code distances;
  Code lengths;
  for (const auto part : block.parts) {
    for (const Token token : part) {
      const unsigned distance = DistanceOf(token);
      if (distance == 0) {
        ++literals.frequency[token & 0xFF];
      } else {
        ++literals.frequency[tables.lengthCode[token & 0xFF] + kLiterals + 1];
        ++distances.frequency[tables.DistanceCode(distance - 1)];
      }
    }
  }
  literals.frequency[kEndOfBlock] = 1;

  static constexpr std::array<std::uint8_t, kDistanceCodes> kFixedDistanceLengths = {
      5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5};
  std::uint64_t optimal = 0;
  std::uint64_t fixed = 0;
  Build(literals, {kLiteralCodes, tables.fixedLength.data(), kLengthExtra.data(), kLiterals + 1, kMaxBits}, optimal,
        fixed);
  Build(distances, {kDistanceCodes, kFixedDistanceLengths.data(), kDistanceExtra.data(), 0, kMaxBits}, optimal, fixed);
  auto tally = [&lengths](int symbol, int, int) { ++lengths.frequency[symbol]; };
  RunLengths(literals, tally);
  RunLengths(distances, tally);
  std::uint64_t unused = 0;
  Build(lengths, {kLengthCodeCodes, nullptr, kLengthCodeExtra.data(), 0, kMaxLengthCodeBits}, optimal, unused);
  int lastLengthCode = kLengthCodeCodes - 1;
  for (; lastLengthCode >= 3; --lastLengthCode)
    if (lengths.length[kLengthCodeOrder[lastLengthCode]] != 0) break;
  optimal += 3 * (static_cast<std::uint64_t>(lastLengthCode) + 1) + 5 + 5 + 4;

  std::uint64_t optimalBytes = (optimal + 3 + 7) >> 3;
  const std::uint64_t fixedBytes = (fixed + 3 + 7) >> 3;
  if (fixedBytes <= optimalBytes) optimalBytes = fixedBytes;
  const bool last = block.last;
  const unsigned lastBit = last ? 1 : 0;
  // zlib still holds the block's bytes in its window unless the window has
  // slid past the block's start.
  const bool storable = block.start >= WindowBase(block.step, view.total);
  if (storable && block.end - block.start + 4 <= optimalBytes) {
    if (deferStored) return Coding::Stored;
    const std::span<const std::uint8_t> bytes = view.bytes.subspan(block.start - view.origin, block.end - block.start);
    bits.Put(0 << 1 | lastBit, 3);
    bits.AlignToByte();
    const auto size = static_cast<std::uint32_t>(bytes.size());
    bits.Put(size & 0xFFFF, 16);
    bits.Put(~size & 0xFFFF, 16);
    bits.AlignToByte();
    bits.PutBytes(bytes);
    return Coding::Stored;
  }
  if (fixedBytes == optimalBytes) {
    bits.Put(1 << 1 | lastBit, 3);
    static const auto kFixedLengths = [] {
      std::array<std::uint16_t, kLiteralCodes + 2> lengths{};
      for (std::size_t n = 0; n < lengths.size(); ++n) lengths[n] = Tables().fixedLength[n];
      return lengths;
    }();
    static const auto kFixedDistance = [] {
      std::array<std::uint16_t, kDistanceCodes> codes{};
      for (int n = 0; n < kDistanceCodes; ++n) codes[n] = static_cast<std::uint16_t>(Reversed(n, 5));
      return codes;
    }();
    static constexpr std::array<std::uint16_t, kDistanceCodes> kFive = {5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5,
                                                                        5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5};
    SendTokens(block, tables.fixedCode.data(), kFixedLengths.data(), kFixedDistance.data(), kFive.data(), bits);
    if (last && !deferStored) bits.AlignToByte();
    return Coding::Fixed;
  }
  {
    bits.Put(2 << 1 | lastBit, 3);
    bits.Put(static_cast<std::uint32_t>(literals.maxCode + 1 - 257), 5);
    bits.Put(static_cast<std::uint32_t>(distances.maxCode + 1 - 1), 5);
    bits.Put(static_cast<std::uint32_t>(lastLengthCode + 1 - 4), 4);
    for (int rank = 0; rank <= lastLengthCode; ++rank) bits.Put(lengths.length[kLengthCodeOrder[rank]], 3);
    auto send = [&](int symbol, int extra, int extraBits) {
      bits.Put(lengths.code[symbol], lengths.length[symbol]);
      if (extraBits != 0) bits.Put(static_cast<std::uint32_t>(extra), static_cast<unsigned>(extraBits));
    };
    RunLengths(literals, send);
    RunLengths(distances, send);
    SendTokens(block, literals.code.data(), literals.length.data(), distances.code.data(), distances.length.data(),
               bits);
  }
  if (last && !deferStored) bits.AlignToByte();
  return Coding::Own;
}

namespace {

// The bytes that `tokens` cover.
std::uint64_t Covered(std::span<const Token> tokens) {
  std::uint64_t bytes = 0;
  for (const Token token : tokens) bytes += (token >> 8) == 0 ? 1 : (token & 0xFF) + kMinMatch;
  return bytes;
}

}  // namespace

void Blocks::Cut(std::span<const Token> tokens, std::vector<Block>& full) {
  while (!tokens.empty()) {
    const std::size_t take = std::min(tokens.size(), kBlockSymbols - count_);
    const std::span<const Token> part = tokens.first(take);
    tokens = tokens.subspan(take);
    open_.parts.push_back(part);
    open_.end += Covered(part);
    count_ += take;
    if (count_ < kBlockSymbols) break;
    // A block is written at the step after its last token's start.
    open_.step = open_.end - SpanOf(part.back()) + 1;
    const std::uint64_t end = open_.end;
    full.push_back(std::move(open_));
    open_ = Block{{}, end, end, 0, false};
    count_ = 0;
  }
}

void Blocks::Keep() {
  std::vector<Token> kept;
  kept.reserve(count_);
  for (const auto part : open_.parts) kept.insert(kept.end(), part.begin(), part.end());
  kept_ = std::move(kept);
  open_.parts.assign(1, std::span<const Token>(kept_));
}

Block Blocks::Last(const View& view, bool pendingLiteral) {
  // The literal that waits at the end joins the last block, even where it
  // fills it.
  if (pendingLiteral) {
    final_ = Literal(view.bytes[total_ - 1 - view.origin]);
    open_.parts.push_back(std::span<const Token>(&final_, 1));
    ++open_.end;
  }
  open_.step = total_;
  open_.last = true;
  Block last = std::move(open_);
  open_ = Block{{}, last.end, last.end, 0, false};
  count_ = 0;
  return last;
}

namespace {

// The bytes kept before a round: a block that may be stored starts no
// farther back than zlib's window, 64 KiB.
constexpr std::size_t kKept = 2 * kHistory + 1024;

}  // namespace

void RunInOrder(std::size_t count, const std::function<void(std::size_t)>& job) {
  for (std::size_t i = 0; i < count; ++i) job(i);
}

struct Encoder::Lane {
  Parser parser;
  std::uint64_t from = 0;
  std::uint64_t stop = 0;
  Lazy lazy;
  std::uint64_t end = 0;
  std::vector<Token> tokens;
  // The true parse, where it had to be run again before it met this one.
  std::vector<Token> again;
  std::vector<std::uint64_t> meets;
};

Encoder::Encoder(std::uint64_t total, std::size_t lanes, std::size_t segment, JobRunner run)
    : total_(total),
      segment_(segment),
      run_(std::move(run)),
      adler_(static_cast<std::uint32_t>(adler32(0, nullptr, 0))),
      blocks_(total) {
  lanes = std::max<std::size_t>(lanes, 1);
  for (std::size_t i = 0; i < lanes; ++i) lanes_.push_back(std::make_unique<Lane>());
  buffer_.reserve(kKept + lanes * segment + kMaxMatch);
  bits_.Put(0x78, 8);
  bits_.Put(0x9C, 8);
}

Encoder::~Encoder() = default;

bool Encoder::Write(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& out) {
  if (bytes.size() > total_ - received_) return false;
  const std::uint64_t round = lanes_.size() * segment_;
  while (!bytes.empty()) {
    const std::size_t room = kKept + round + kMaxMatch - buffer_.size();
    const std::size_t take = std::min(room, bytes.size());
    adler_ = static_cast<std::uint32_t>(adler32(adler_, bytes.data(), static_cast<uInt>(take)));
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
    bytes = bytes.subspan(take);
    received_ += take;
    if (origin_ + buffer_.size() >= next_ + round + kMaxMatch) {
      Round(next_ + round);
      Take(out);
      const std::uint64_t keep = next_ >= kKept ? next_ - kKept : 0;
      if (keep > origin_) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(keep - origin_));
        origin_ = keep;
      }
    }
  }
  return true;
}

void Encoder::Round(std::uint64_t stop) {
  const View view{buffer_, origin_, total_};
  // The last lane takes what is left after the others' segments.
  std::size_t count = 0;
  for (std::uint64_t from = next_; from < stop && count < lanes_.size(); from += segment_) {
    Lane& lane = *lanes_[count++];
    lane.from = from;
    lane.stop = count == lanes_.size() ? stop : std::min<std::uint64_t>(from + segment_, stop);
  }
  // The first segment goes on from the true state; the others guess that a
  // step at their first byte has no match pending.
  run_(count, [&](std::size_t i) {
    Lane& lane = *lanes_[i];
    lane.tokens.clear();
    lane.lazy = Lazy{};
    std::uint64_t from = lane.from;
    if (i == 0) {
      from = step_;
      lane.lazy = lazy_;
    }
    lane.end = lane.parser.Run(view, from, lane.stop, lane.lazy, lane.tokens);
  });

  std::vector<Block> full;
  for (std::size_t i = 0; i < count; ++i) {
    Lane& lane = *lanes_[i];
    std::span<const Token> tokens(lane.tokens);
    if (i > 0 && (step_ != lane.from || lazy_ != Lazy{})) {
      // Run the true parse until it ends a match where the guess ended one.
      lane.meets.clear();
      std::uint64_t position = lane.from;
      for (const Token token : lane.tokens) {
        position += SpanOf(token);
        if (DistanceOf(token) != 0 && position > step_) lane.meets.push_back(position);
      }
      lane.again.clear();
      Lazy lazy = lazy_;
      const std::uint64_t met = lane.parser.Run(view, step_, lane.stop, lazy, lane.again, lane.meets);
      blocks_.Cut(lane.again, full);
      if (met < lane.stop) {
        // The guess holds from the step at `met` on.
        position = lane.from;
        std::size_t k = 0;
        while (position < met) position += SpanOf(lane.tokens[k++]);
        tokens = tokens.subspan(k);
      } else {
        tokens = {};
        lane.end = met;
        lane.lazy = lazy;
      }
    }
    blocks_.Cut(tokens, full);
    step_ = lane.end;
    lazy_ = lane.lazy;
  }
  next_ = stop;
  const bool finished = stop == total_;
  if (finished) full.push_back(blocks_.Last(view, lazy_.pending));

  // The blocks are coded side by side, each into bits of its own from a
  // byte boundary; a stored block only once its place is known, since its
  // layout depends on it.
  std::vector<BitWriter> coded(full.size());
  std::vector<Coding> codings(full.size());
  run_(full.size(), [&](std::size_t i) { codings[i] = WriteBlock(full[i], view, coded[i], true); });
  // Where each block's bits go, after the bits that wait in the stream.
  bits_.Settle();
  std::vector<std::uint64_t> starts(full.size() + 1);
  std::uint64_t at = bits_.Pending();
  for (std::size_t i = 0; i < full.size(); ++i) {
    starts[i] = at;
    if (codings[i] == Coding::Stored)
      at = (at + 3 + 7) / 8 * 8 + 8 * (4 + full[i].end - full[i].start);
    else
      at += coded[i].BitCount();
  }
  starts[full.size()] = at;
  // Then each block's bytes are put in place, shifted to the bit where it
  // starts. A block's first byte may hold the end of the block before, so
  // it is kept aside and joined once all are in.
  std::vector<std::uint8_t> bytes((at + 7) / 8);
  std::vector<std::uint8_t> firsts(full.size());
  if (!bytes.empty()) bytes[0] = bits_.Tail();
  run_(full.size(), [&](std::size_t i) {
    BitWriter& block = coded[i];
    unsigned shift = static_cast<unsigned>(starts[i] % 8);
    if (codings[i] == Coding::Stored) {
      block.Skip(shift);
      WriteBlock(full[i], view, block);
      shift = 0;
    }
    block.AlignToByte();
    const std::vector<std::uint8_t>& from = block.Bytes();
    const std::size_t first = static_cast<std::size_t>(starts[i] / 8);
    const std::size_t last = static_cast<std::size_t>((starts[i + 1] - 1) / 8);
    for (std::size_t d = first; d <= last; ++d) {
      const std::size_t k = d - first;
      unsigned value = k < from.size() ? (from[k] << shift) & 0xFF : 0;
      if (shift != 0 && k > 0 && k - 1 < from.size()) value |= from[k - 1] >> (8 - shift);
      if (d == first)
        firsts[i] = static_cast<std::uint8_t>(value);
      else
        bytes[d] = static_cast<std::uint8_t>(value);
    }
  });
  for (std::size_t i = 0; i < full.size(); ++i) bytes[starts[i] / 8] |= firsts[i];
  const std::size_t whole = static_cast<std::size_t>(at / 8);
  bits_.SetTail(0, 0);
  bits_.PutBytes(std::span(bytes).first(whole));
  if (at % 8 != 0) bits_.SetTail(bytes[whole], static_cast<unsigned>(at % 8));
  if (!finished) blocks_.Keep();
}

void Encoder::Take(std::vector<std::uint8_t>& out) {
  std::vector<std::uint8_t>& bytes = bits_.Bytes();
  out.insert(out.end(), bytes.begin(), bytes.end());
  bytes.clear();
}

bool Encoder::Finish(std::vector<std::uint8_t>& out) {
  if (received_ != total_) return false;
  Round(total_);
  bits_.AlignToByte();
  for (int shift = 24; shift >= 0; shift -= 8) bits_.Put((adler_ >> shift) & 0xFF, 8);
  bits_.AlignToByte();
  Take(out);
  return true;
}

}  // namespace Deflate
