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
  constexpr std::uint64_t kFirst = kMaxDistance + 1;  // 32507
  return x >= kFirst ? (x - kFirst) / kHistory * kHistory : 0;
}

Parser::Parser() : head_(std::size_t{1} << kHashBits), prev_(kHistory) {}

std::uint64_t Parser::Run(const View& view, std::uint64_t from, std::uint64_t stop, Lazy& lazy, Tokens& tokens,
                          std::span<const std::uint64_t> meets, Trail* trail) {
  // Positions are counted from the view's first byte.
  const std::uint8_t* const data = view.bytes.data();
  const std::uint64_t origin = view.origin;
  const std::uint64_t total = view.total;
  const std::size_t end = view.bytes.size();
  // Positions up to N - 3 are entered; the last two never are.
  const std::size_t entered = static_cast<std::size_t>(total >= kMinMatch ? total - kMinMatch + 1 - origin : 0);
  // The tables hold 16-bit offsets from `low`, 0 for none, as zlib's do:
  // the same 128 KiB of tables. Before an offset would pass 16 bits, `low`
  // moves on by 32 KiB and what lies below it goes, all of it too far back
  // to count.
  const std::size_t first = static_cast<std::size_t>(std::max(origin, from >= kHistory ? from - kHistory : 0) - origin);
  std::int64_t low = static_cast<std::int64_t>(first) - 1;
  std::fill(head_.begin(), head_.end(), 0);
  // Positions are entered one after another, so the hash of the three bytes
  // at each rolls on from the one before, as zlib's does.
  std::uint32_t hash = 0;
  auto enter = [&](std::size_t position) {
    hash = ((hash << 5) ^ data[position + 2]) & kHashMask;
    std::uint16_t& head = head_[hash];
    const std::uint16_t before = head;
    prev_[position & kSlotMask] = before;
    head = static_cast<std::uint16_t>(static_cast<std::int64_t>(position) - low);
    return before;
  };
  auto slide = [&] {
    low += kHistory;
    for (std::uint16_t& entry : head_) entry = static_cast<std::uint16_t>(entry > kHistory ? entry - kHistory : 0);
    for (std::uint16_t& entry : prev_) entry = static_cast<std::uint16_t>(entry > kHistory ? entry - kHistory : 0);
  };
  auto positionOf = [&](std::uint16_t entry) { return static_cast<std::size_t>(low + entry); };
  const std::size_t start = static_cast<std::size_t>(from - origin);
  if (first < entered) hash = ((data[first] << 5) ^ data[first + 1]) & kHashMask;
  for (std::size_t p = first; p < std::min(start, entered); ++p) enter(p);
  const std::size_t last = static_cast<std::size_t>(stop - origin);

  // The longest match at t along the chain from `head`, longer than `best`.
  auto longest = [&](std::size_t t, std::uint16_t head, unsigned best, std::size_t left, std::int64_t base,
                     std::size_t& source) {
    unsigned chain = best >= kGoodLength ? kMaxChain >> 2 : kMaxChain;
    const auto nice = static_cast<unsigned>(std::min<std::size_t>(kNiceLength, left));
    const auto limit = static_cast<unsigned>(std::min<std::size_t>(kMaxMatch, end - t));
    const std::uint8_t* const scan = data + t;
    std::size_t candidate = positionOf(head);
    for (;;) {
      const std::uint8_t* const match = data + candidate;
      if (match[best] == scan[best] && match[best - 1] == scan[best - 1] && match[0] == scan[0] &&
          match[1] == scan[1]) {
        const unsigned length = Agreement(scan, match, 2, limit);
        if (length > best) {
          source = candidate;
          best = length;
          if (length >= nice) break;
        }
      }
      const std::uint16_t next = prev_[candidate & kSlotMask];
      if (next == 0) break;
      candidate = positionOf(next);
      if (static_cast<std::int64_t>(candidate) <= base || t - candidate >= kMaxDistance || --chain == 0) break;
    }
    return static_cast<unsigned>(std::min<std::size_t>(best, left));
  };

  // The window's base, as a position of the view; it may lie before it.
  // It changes only every 32 KiB, and near the end of the data.
  std::int64_t base = 0;
  std::size_t baseFrom = 1;
  std::size_t baseTo = 0;  // base holds for steps in [baseFrom, baseTo)
  auto baseAt = [&](std::size_t t) {
    if (t < baseFrom || t >= baseTo) {
      const std::uint64_t at = origin + t;
      base = static_cast<std::int64_t>(WindowBase(at, total)) - static_cast<std::int64_t>(origin);
      // The next step that may see another base: the next slide, or the
      // first step with fewer than 262 bytes after it.
      const std::uint64_t nearEnd = total > kMinLookahead - 1 ? total - (kMinLookahead - 1) : 0;
      std::uint64_t next = (at + kHistory - kMaxDistance - 1) / kHistory * kHistory + kMaxDistance + 1;
      if (next <= at) next += kHistory;
      if (at < nearEnd)
        next = std::min(next, nearEnd);
      else
        next = at + 1;
      baseFrom = t;
      baseTo = static_cast<std::size_t>(next - origin);
    }
    return base;
  };
  // The tokens go straight into room made for them: a token covers at
  // least one byte, and the last may reach past `stop`.
  const std::size_t had = tokens.size();
  tokens.resize(had + (last > start ? last - start : 0) + 1);
  Token* const begin = tokens.data() + had;
  Token* out = begin;
  // Each token starts at the step before the one that emits it.
  auto note = [&](std::size_t at) {
    if (trail != nullptr && static_cast<std::size_t>(out - begin) % Trail::kMarkEvery == 0)
      trail->marks.push_back(origin + at);
  };
  Lazy state = lazy;
  std::size_t meet = 0;
  std::size_t t = start;
  std::size_t pending = state.source >= origin ? static_cast<std::size_t>(state.source - origin) : 0;
  while (t < last) {
    if (static_cast<std::int64_t>(t + kMaxMatch) - low > 0xFFFF) slide();
    const std::size_t left = static_cast<std::size_t>(total - origin) - t;
    std::uint16_t head = 0;
    if (left >= kMinMatch) head = enter(t);
    const unsigned previous = state.length;
    const std::size_t previousSource = pending;
    unsigned length = kMinMatch - 1;
    std::size_t source = pending;
    // With the match before at least as long as what is left, nothing found
    // here could replace it, so the search is skipped.
    if (head != 0 && previous < kMaxLazy && previous < left) {
      const std::size_t at = positionOf(head);
      const std::int64_t base = baseAt(t);
      if (static_cast<std::int64_t>(at) > base && t - at <= kMaxDistance) {
        length = longest(t, head, previous, left, base, source);
        if (length == kMinMatch && t - source > kTooFar) length = kMinMatch - 1;
      }
    }
    if (previous >= kMinMatch && length <= previous) {
      note(t - 1);
      *out++ = Match(previous, static_cast<unsigned>(t - 1 - previousSource));
      const std::size_t matchEnd = t - 1 + previous;
      if (trail != nullptr) {
        trail->meets.push_back(origin + matchEnd);
        trail->after.push_back(static_cast<std::size_t>(out - begin));
      }
      for (std::size_t p = t + 1; p < std::min(matchEnd, entered); ++p) enter(p);
      t = matchEnd;
      state = Lazy{};
      pending = 0;
      if (!meets.empty()) {
        while (meet < meets.size() && meets[meet] < origin + matchEnd) ++meet;
        if (meet < meets.size() && meets[meet] == origin + matchEnd) break;
      }
    } else {
      if (state.pending) {
        note(t - 1);
        *out++ = Literal(data[t - 1]);
      }
      state.pending = true;
      state.length = length;
      pending = source;
      ++t;
    }
  }
  if (state.pending) state.source = origin + pending;
  if (trail != nullptr) trail->marks.push_back(origin + t - (state.pending ? 1 : 0));
  lazy = state;
  tokens.resize(static_cast<std::size_t>(out - tokens.data()));
  return origin + t;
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

// A token takes at most 15 + 5 + 15 + 13 bits; tokens are put in runs of
// kTokenRun at most, so that a block's bits take little more room than
// they need.
constexpr std::size_t kMostTokenBits = 48;
constexpr std::size_t kTokenRun = 1024;

void SendTokens(const Block& block, const std::uint16_t* literalCode, const std::uint16_t* literalLength,
                const std::uint16_t* distanceCode, const std::uint16_t* distanceLength, BitWriter& bits) {
  const CodeTables& tables = Tables();
  for (const auto part : block.parts) {
    for (std::size_t from = 0; from < part.size(); from += kTokenRun) {
      const auto run = part.subspan(from, std::min(kTokenRun, part.size() - from));
      bits.PutMany(run.size() * kMostTokenBits, [&](BitWriter::Fast& fast) {
        for (const Token token : run) {
          const unsigned distance = DistanceOf(token);
          const unsigned low = token & 0xFF;
          if (distance == 0) {
            fast.Put(literalCode[low], literalLength[low]);
            continue;
          }
          const int code = tables.lengthCode[low];
          const int symbol = code + kLiterals + 1;
          fast.Put(literalCode[symbol], literalLength[symbol]);
          if (kLengthExtra[code] != 0) fast.Put(low - tables.lengthBase[code], kLengthExtra[code]);
          const unsigned lessOne = distance - 1;
          const int dcode = tables.DistanceCode(lessOne);
          fast.Put(distanceCode[dcode], distanceLength[dcode]);
          if (kDistanceExtra[dcode] != 0) fast.Put(lessOne - tables.distanceBase[dcode], kDistanceExtra[dcode]);
        }
      });
    }
  }
  bits.Put(literalCode[kEndOfBlock], literalLength[kEndOfBlock]);
}

}  // namespace

void WriteStored(std::span<const std::uint8_t> bytes, bool last, BitWriter& bits) {
  bits.Put(0 << 1 | (last ? 1 : 0), 3);
  bits.AlignToByte();
  const auto size = static_cast<std::uint32_t>(bytes.size());
  bits.Put(size & 0xFFFF, 16);
  bits.Put(~size & 0xFFFF, 16);
  bits.AlignToByte();
  bits.PutBytes(bytes);
}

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
  // A block coded on its own goes into bits of its own, made room for once.
  if (deferStored) bits.Bytes().reserve(bits.Bytes().size() + optimalBytes + 8 + kTokenRun * kMostTokenBits / 8);
  const bool last = block.last;
  const unsigned lastBit = last ? 1 : 0;
  // zlib still holds the block's bytes in its window unless the window has
  // slid past the block's start.
  const bool storable = block.start >= WindowBase(block.step, view.total);
  if (storable && block.end - block.start + 4 <= optimalBytes) {
    if (deferStored) return Coding::Stored;
    WriteStored(view.bytes.subspan(block.start - view.origin, block.end - block.start), last, bits);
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
  for (const Token token : tokens) bytes += SpanOf(token);
  return bytes;
}

// The bytes that all[from, to) cover.
std::uint64_t Cover(std::span<const Token> all, std::size_t from, std::size_t to,
                    std::span<const std::uint64_t> marks) {
  if (marks.empty()) return Covered(all.subspan(from, to - from));
  auto position = [&](std::size_t k) {
    const std::size_t mark = k / Blocks::kMarkEvery;
    return marks[mark] + Covered(all.subspan(mark * Blocks::kMarkEvery, k % Blocks::kMarkEvery));
  };
  return position(to) - position(from);
}

}  // namespace

void Blocks::Cut(std::span<const Token> all, std::size_t from, std::span<const std::uint64_t> marks,
                 std::vector<Block>& full) {
  while (from < all.size()) {
    const std::size_t take = std::min(all.size() - from, kBlockSymbols - count_);
    open_.parts.push_back(all.subspan(from, take));
    open_.end += Cover(all, from, from + take, marks);
    from += take;
    count_ += take;
    if (count_ < kBlockSymbols) break;
    // A block is written at the step after its last token's start.
    open_.step = open_.end - SpanOf(all[from - 1]) + 1;
    const std::uint64_t end = open_.end;
    full.push_back(std::move(open_));
    open_ = Block{{}, {}, end, end, 0, false};
    count_ = 0;
  }
}

void Blocks::Keep() {
  Tokens kept;
  kept.reserve(count_);
  for (const auto part : open_.parts) kept.insert(kept.end(), part.begin(), part.end());
  open_.kept = std::move(kept);
  open_.parts.assign(1, std::span<const Token>(open_.kept));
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
  open_ = Block{{}, {}, last.end, last.end, 0, false};
  count_ = 0;
  return last;
}

namespace {

// The bytes kept before a round: a block that may be stored starts no
// farther back than zlib's window, 64 KiB.
constexpr std::size_t kKept = 2 * kHistory + 1024;

}  // namespace

void InOrder::Start(std::size_t count, std::function<void(std::size_t)> job) {
  for (std::size_t i = 0; i < count; ++i) job(i);
}

// One round's bytes, its segments' parses, its blocks and their bits.
struct Encoder::Round {
  // The data from `origin`: the 64 KiB before the round, and the bytes
  // that its last steps compare after it.
  std::vector<std::uint8_t> bytes;
  std::uint64_t origin = 0;
  std::uint64_t from = 0;  // the round's own bytes are [from, stop)
  std::uint64_t stop = 0;
  View view(std::uint64_t total) const { return {bytes, origin, total}; }

  struct Segment {
    std::uint64_t from = 0;
    std::uint64_t stop = 0;
    std::uint64_t end = 0;  // the step after its parse, and the state there
    Lazy lazy;
    Tokens tokens;
    Trail trail;
    std::uint32_t adler = 0;  // of the segment's own bytes
    // The true parse, where it had to be run again before it met this one.
    Tokens again;
  };
  std::vector<Segment> segments;
  std::size_t count = 0;  // the segments in use
  std::uint64_t number = 0;

  std::vector<Block> blocks;
  std::vector<BitWriter> coded;
  std::vector<Coding> codings;
  std::vector<std::uint64_t> starts;  // each block's first bit, and the end
  std::vector<std::uint8_t> placed;   // the round's bits, from a byte boundary
  std::vector<std::uint8_t> firsts;   // each block's first byte, kept aside
};

Encoder::Encoder(std::uint64_t total, std::size_t lanes, std::size_t segment, JobRunner& run)
    : total_(total),
      segment_(std::max<std::size_t>(segment, kMinSegment)),
      lanes_(std::max<std::size_t>(lanes, 1)),
      run_(run),
      adler_(static_cast<std::uint32_t>(adler32(0, nullptr, 0))),
      blocks_(total) {
  parsers_.resize(2 * lanes_);
  for (std::size_t i = 0; i < kRounds; ++i) {
    rounds_.push_back(std::make_unique<Round>());
    rounds_.back()->segments.resize(lanes_);
  }
  At(0).stop = std::min<std::uint64_t>(total_, lanes_ * segment_);
  bits_.Put(0x78, 8);
  bits_.Put(0x9C, 8);
}

Encoder::~Encoder() {
  // No job may outlive what it works on.
  for (; !running_.empty(); running_.pop_front()) {
    try {
      run_.Wait();
    } catch (...) {
      // The stream is given up: what a job threw was thrown once already,
      // or the caller is on its way out with another fault.
    }
  }
}

bool Encoder::Write(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& out) {
  if (bytes.size() > total_ - received_) return false;
  while (!bytes.empty()) {
    Round& filling = At(filling_);
    // A round is whole once it holds the bytes that its last steps compare;
    // the last one, once it holds the data's end, at Finish.
    const std::uint64_t want = std::min(total_, filling.stop + kMaxMatch);
    const std::uint64_t end = filling.origin + filling.bytes.size();
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), want - end));
    filling.bytes.insert(filling.bytes.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
    bytes = bytes.subspan(take);
    received_ += take;
    if (end + take < want || filling.stop == total_) continue;
    ++filling_;
    Advance();
    Take(out);
    // The next round starts with the bytes before it that it needs.
    Round& next = At(filling_);
    next.from = filling.stop;
    next.stop = std::min<std::uint64_t>(total_, next.from + lanes_ * segment_);
    next.origin = next.from >= kKept ? next.from - kKept : 0;
    next.bytes.assign(filling.bytes.begin() + static_cast<std::ptrdiff_t>(next.origin - filling.origin),
                      filling.bytes.end());
  }
  return true;
}

bool Encoder::Finish(std::vector<std::uint8_t>& out) {
  if (received_ != total_) return false;
  ++filling_;
  while (!running_.empty() || placed_ < filling_) Advance();
  bits_.AlignToByte();
  for (int shift = 24; shift >= 0; shift -= 8) bits_.Put((adler_ >> shift) & 0xFF, 8);
  bits_.AlignToByte();
  Take(out);
  return true;
}

void Encoder::Take(std::vector<std::uint8_t>& out) {
  auto& bytes = bits_.Bytes();
  out.insert(out.end(), bytes.begin(), bytes.end());
  bytes.clear();
}

void Encoder::Advance() {
  // The round that has its bytes is parsed at once, beside what runs.
  bool started = false;
  if (parsing_ < filling_) {
    Round& parse = At(parsing_);
    parse.number = parsing_++;
    std::size_t segments = 0;
    // The last lane takes what is left after the others' segments.
    for (std::uint64_t from = parse.from; from < parse.stop && segments < lanes_; from += segment_) {
      Round::Segment& segment = parse.segments[segments++];
      if (segment.tokens.capacity() == 0 && !spare_.empty()) {
        segment.tokens = std::move(spare_.back());
        spare_.pop_back();
      }
      segment.from = from;
      segment.stop = segments == lanes_ ? parse.stop : std::min<std::uint64_t>(from + segment_, parse.stop);
    }
    parse.count = segments;
    running_.push_back({&parse, nullptr, nullptr, nullptr});
    run_.Start(segments, [this, round = &parse](std::size_t job) { Parse(*round, job); });
    started = true;
  }
  while (running_.size() > (started ? 1 : 0)) Settle();
  // Each other stage takes the oldest round that the stage before has
  // finished.
  Round* const join = joined_ < parsed_ ? &At(joined_) : nullptr;
  Round* const code = coded_ < joined_ ? &At(coded_) : nullptr;
  Round* const place = placed_ < coded_ ? &At(placed_) : nullptr;
  if (join == nullptr && code == nullptr && place == nullptr) return;
  const std::size_t joins = join != nullptr ? 1 : 0;
  const std::size_t codes = code != nullptr ? code->blocks.size() : 0;
  if (code != nullptr) {
    code->coded.assign(codes, BitWriter());
    code->codings.assign(codes, Coding::Own);
  }
  const std::size_t places = place != nullptr ? place->blocks.size() : 0;
  running_.push_back({nullptr, join, code, place});
  // The join first, since it runs longest on one thread.
  run_.Start(joins + codes + places, [=, this](std::size_t job) {
    if (job < joins) return Join(*join);
    job -= joins;
    if (job < codes) {
      code->codings[job] = WriteBlock(code->blocks[job], code->view(total_), code->coded[job], true);
      return;
    }
    Place(*place, job - codes);
  });
}

void Encoder::Settle() {
  const auto [parse, join, code, place] = running_.front();
  running_.pop_front();
  run_.Wait();
  if (parse != nullptr) ++parsed_;
  if (join != nullptr) ++joined_;
  if (place != nullptr) {
    Emit(*place);
    ++placed_;
  }
  if (code != nullptr) {
    Lay(*code);
    ++coded_;
    // Its blocks are coded: only a stored block's bytes are still needed.
    // Its tokens' room goes to the segments parsed next.
    for (Round::Segment& segment : code->segments) {
      if (segment.tokens.capacity() > 0) spare_.push_back(std::move(segment.tokens));
      segment.tokens = {};
      Tokens().swap(segment.again);
    }
  }
}

void Encoder::Parse(Round& round, std::size_t index) {
  // Each segment guesses that a step at its first byte has no match
  // pending, and notes where its matches end, for the join.
  Round::Segment& segment = round.segments[index];
  segment.tokens.clear();
  segment.trail.Clear();
  segment.lazy = Lazy{};
  const auto own = round.view(total_).bytes.subspan(static_cast<std::size_t>(segment.from - round.origin),
                                                    static_cast<std::size_t>(segment.stop - segment.from));
  segment.adler =
      static_cast<std::uint32_t>(adler32(adler32(0, nullptr, 0), own.data(), static_cast<uInt>(own.size())));
  Parser& parser = parsers_[round.number % 2 * lanes_ + index];
  segment.end =
      parser.Run(round.view(total_), segment.from, segment.stop, segment.lazy, segment.tokens, {}, &segment.trail);
}

void Encoder::Join(Round& round) {
  const View view = round.view(total_);
  round.blocks.clear();
  for (std::size_t i = 0; i < round.count; ++i) {
    Round::Segment& segment = round.segments[i];
    adler_ = static_cast<std::uint32_t>(
        adler32_combine(adler_, segment.adler, static_cast<z_off_t>(segment.stop - segment.from)));
    const std::vector<std::uint64_t>& meets = segment.trail.meets;
    std::size_t first = 0;
    if (step_ != segment.from || lazy_ != Lazy{}) {
      // Run the true parse until it ends a match where the guess ended one.
      const auto later = std::upper_bound(meets.begin(), meets.end(), step_);
      const auto skipped = static_cast<std::size_t>(later - meets.begin());
      segment.again.clear();
      Lazy lazy = lazy_;
      const std::uint64_t met =
          again_.Run(view, step_, segment.stop, lazy, segment.again, std::span(meets).subspan(skipped));
      blocks_.Cut(segment.again, 0, {}, round.blocks);
      if (met < segment.stop) {
        // The guess holds from the step at `met` on.
        const auto at = std::lower_bound(meets.begin(), meets.end(), met);
        first = segment.trail.after[static_cast<std::size_t>(at - meets.begin())];
      } else {
        first = segment.tokens.size();
        segment.end = met;
        segment.lazy = lazy;
      }
    }
    if (first < segment.tokens.size()) blocks_.Cut(segment.tokens, first, segment.trail.marks, round.blocks);
    step_ = segment.end;
    lazy_ = segment.lazy;
  }
  if (round.stop == total_)
    round.blocks.push_back(blocks_.Last(view, lazy_.pending));
  else
    blocks_.Keep();
}

void Encoder::Lay(Round& round) {
  // Where each block's bits go, after the bits that wait in the stream; a
  // stored block's length depends on where it starts.
  bits_.Settle();
  round.starts.resize(round.blocks.size() + 1);
  std::uint64_t at = bits_.Pending();
  for (std::size_t i = 0; i < round.blocks.size(); ++i) {
    round.starts[i] = at;
    const Block& block = round.blocks[i];
    if (round.codings[i] == Coding::Stored)
      at = (at + 3 + 7) / 8 * 8 + 8 * (4 + block.end - block.start);
    else
      at += round.coded[i].BitCount();
  }
  round.starts[round.blocks.size()] = at;
  round.placed.assign((at + 7) / 8, 0);
  round.firsts.assign(round.blocks.size(), 0);
}

void Encoder::Place(Round& round, std::size_t index) {
  // The block's bytes go in place, shifted to the bit where it starts. Its
  // first byte may hold the end of the block before, so it is kept aside
  // and joined once all are in.
  BitWriter& block = round.coded[index];
  auto shift = static_cast<unsigned>(round.starts[index] % 8);
  if (round.codings[index] == Coding::Stored) {
    block.Skip(shift);
    const Block& stored = round.blocks[index];
    WriteStored(round.view(total_).bytes.subspan(stored.start - round.origin, stored.end - stored.start), stored.last,
                block);
    shift = 0;
  }
  block.AlignToByte();
  const auto& from = block.Bytes();
  const auto first = static_cast<std::size_t>(round.starts[index] / 8);
  const auto last = static_cast<std::size_t>((round.starts[index + 1] - 1) / 8);
  if (shift == 0) {
    round.firsts[index] = from[0];
    std::copy(from.begin() + 1, from.begin() + static_cast<std::ptrdiff_t>(last - first + 1),
              round.placed.begin() + static_cast<std::ptrdiff_t>(first + 1));
    BitWriter::Room().swap(block.Bytes());
    return;
  }
  for (std::size_t d = first; d <= last; ++d) {
    const std::size_t k = d - first;
    unsigned value = k < from.size() ? (from[k] << shift) & 0xFF : 0;
    if (shift != 0 && k > 0 && k - 1 < from.size()) value |= from[k - 1] >> (8 - shift);
    if (d == first)
      round.firsts[index] = static_cast<std::uint8_t>(value);
    else
      round.placed[d] = static_cast<std::uint8_t>(value);
  }
  BitWriter::Room().swap(block.Bytes());
}

void Encoder::Emit(Round& round) {
  std::vector<std::uint8_t>& bytes = round.placed;
  const std::uint64_t bits = round.starts.back();
  if (!bytes.empty()) bytes[0] = bits_.Tail();
  for (std::size_t i = 0; i < round.blocks.size(); ++i) bytes[round.starts[i] / 8] |= round.firsts[i];
  const auto whole = static_cast<std::size_t>(bits / 8);
  bits_.SetTail(0, 0);
  bits_.PutBytes(std::span(bytes).first(whole));
  if (bits % 8 != 0) bits_.SetTail(bytes[whole], static_cast<unsigned>(bits % 8));
  round.blocks.clear();
  round.coded.clear();
  round.bytes.clear();
}

}  // namespace Deflate
