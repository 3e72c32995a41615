/*
 * Turns runs of tokens into the blocks of a deflate stream. Cut gathers tokens into an open block
 * and hands over each one that fills, Keep lets the open block outlast its caller's tokens, and
 * Last closes it at the end of the data. WriteBlock counts a block's symbols, has Build make its
 * codes and add up their cost, compares that with the fixed codes and with storing the bytes, and
 * sends the form it settles on. The lookup tables are shared and constant, while bits wait in the
 * BitWriter between calls, so blocks that share a writer must be written in stream order.
 */
#include "format/deflate/Blocks.h"

#include <algorithm>
#include <array>

namespace Deflate {

// Pads with zero bits, which relies on bits_ holding nothing above count_: 11 waiting bits go out
// as two bytes, the upper five bits of the second being 0.
void BitWriter::AlignToByte() {
  while (count_ > 0) {
    out_.push_back(static_cast<std::uint8_t>(bits_));
    bits_ >>= 8;
    count_ = count_ >= 8 ? count_ - 8 : 0;
  }
  bits_ = 0;
}

// Put leaves up to 31 bits waiting, so as many as three whole bytes can go out here.
void BitWriter::Settle() {
  while (count_ >= 8) {
    out_.push_back(static_cast<std::uint8_t>(bits_));
    bits_ >>= 8;
    count_ -= 8;
  }
}

// The bytes go straight to out_, ahead of whatever waits in bits_, so count_ must be 0 and not
// merely a multiple of 8: Put can hold back 8, 16 or 24 bits.
void BitWriter::PutBytes(std::span<const std::uint8_t> bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }

namespace {

constexpr int kLiterals = 256;
constexpr int kEndOfBlock = 256;
constexpr int kLengthCodes = 29;
constexpr int kLiteralCodes = kLiterals + 1 + kLengthCodes;  // 286
constexpr int kDistanceCodes = 30;
constexpr int kLengthCodeCodes = 19;
// A tree of 286 leaves has 285 inner nodes, so the node numbers and the list of nodes taken off
// the heap both fit.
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

// Huffman codes are sent from their top bit, but BitWriter sends the lowest bit first, so codes
// are stored turned round: 110 of length 3 becomes 011.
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
      // Codes 0 to 27 cover exactly 256 values, so the loop fills lengthCode to its last entry,
      // which code 28 then takes over.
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
    // The first 16 codes cover distances 1 to 256. From here each code spans a multiple of 128, so
    // one entry stands for 128 distances, and counting goes on from 256 >> 7 = 2.
    distance >>= 7;
    for (; code < kDistanceCodes; ++code) {
      distanceBase[code] = static_cast<std::uint16_t>(distance << 7);
      for (int n = 0; n < (1 << (kDistanceExtra[code] - 7)); ++n)
        distanceCode[256 + distance++] = static_cast<std::uint8_t>(code);
    }
    // The fixed code is built over 288 symbols, though the last two are not sent: they count among
    // the 8-bit codes, and without them the 9-bit codes would start at 396 instead of 400.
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

  // Distance 300 gives 299, which is looked up at 256 + 2 and yields code 16, whose base is 256;
  // the remaining 43 goes into its 7 extra bits.
  int DistanceCode(unsigned distanceLessOne) const {
    return distanceLessOne < 256 ? distanceCode[distanceLessOne] : distanceCode[256 + (distanceLessOne >> 7)];
  }
};

// Built at the first call; the language makes that initialisation happen once even when several
// threads arrive together.
const CodeTables& Tables() {
  static const CodeTables tables;
  return tables;
}

// One Huffman code as zlib builds it.
struct Code {
  // Sized for the whole tree, since Build also keeps the frequencies and lengths of inner nodes
  // here, numbered from the alphabet's size up.
  std::array<std::uint32_t, kHeapSize> frequency{};
  std::array<std::uint16_t, kHeapSize> length{};
  std::array<std::uint16_t, kHeapSize> code{};
  int maxCode = -1;  // the largest code in use
};

struct CodeShape {
  int elements;
  const std::uint8_t* fixedLengths;  // or none
  const std::uint8_t* extra;
  // The first symbol with an entry in `extra`: 257 for the literal and length code, 0 for the
  // other two.
  int extraBase;
  int maxLength;
};

// zlib's build_tree, gen_bitlen and gen_codes: a heap of the codes in use
// by frequency, ties broken by the depth of the subtree, then the lengths
// cut to `maxLength` zlib's way. `optimal` and `fixed` gain the block's cost
// in bits under this code and under the fixed one; both wrap as zlib's
// unsigned counters do, which gives the same sums.
void Build(Code& tree, const CodeShape& shape, std::uint64_t& optimal, std::uint64_t& fixed) {
  // One array serves two uses: slots 1 to heapLength are the heap, and from heapMax to the end lie
  // the nodes already taken off it, the least frequent last.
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
    // A block without matches gets distance codes 0 and 1 this way. Each forced code is counted
    // once and will be one bit long, so its cost is taken off beforehand and the sums come out as
    // if it were not there.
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
    // Takes the two least frequent nodes off and joins them under a new one, which goes straight
    // into the root's slot, so one sift does for both a removal and an insertion.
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
  // The root goes in last, so a walk up from heapMax meets each parent before its children and can
  // take a length from the parent's.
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
    // Inner nodes are numbered above maxCode; they pass their length on but have no code and cost
    // nothing.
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
      // Moves a leaf one level down and puts a leaf from the lowest level beside it: with a limit
      // of 7 and a leaf at 5, level 5 loses one, level 6 gains two and level 7 loses one. The
      // number of leaves stays the same, and each turn settles two of the nodes that were too
      // deep.
      --count[bits];
      count[bits + 1] += 2;
      --count[shape.maxLength];
      overflow -= 2;
    } while (overflow > 0);
    // Hands the corrected lengths out again, longest first, walking back from the least frequent
    // node, so rarer symbols keep the longer codes.
    for (int bits = shape.maxLength; bits != 0; --bits) {
      int n = count[bits];
      while (n != 0) {
        const int m = heap[--h];
        if (m > maxCode) continue;
        if (tree.length[m] != bits) {
          // The difference may be negative; it wraps, and the sum still comes out right.
          optimal += (static_cast<std::uint64_t>(bits) - tree.length[m]) * frequency[m];
          tree.length[m] = static_cast<std::uint16_t>(bits);
        }
        --n;
      }
    }
  }

  // Codes of one length are consecutive in symbol order, and each length starts at twice the value
  // just past the shorter ones. A decoder can therefore rebuild them from the lengths alone.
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
  // A run of a nonzero length is sent as the length itself and up to 6 repeats, hence 7; a run of
  // zeros needs no leading item.
  int maxCount = next == 0 ? 138 : 7;
  int minCount = next == 0 ? 3 : 4;
  for (int n = 0; n <= tree.maxCode; ++n) {
    const int current = next;
    // The value past the end matches no length, so it closes the last run.
    next = n + 1 <= tree.maxCode ? tree.length[n + 1] : 0xFFFF;
    if (++count < maxCount && current == next) continue;
    if (count < minCount) {
      for (; count > 0; --count) item(current, 0, 0);
    } else if (current != 0) {
      // Eight lengths of 5 become a 5, a repeat of six, and another 5, because the one left over
      // is too short to repeat.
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
      // A full run asks for room for 1024 * 48 bits, or 6144 bytes, and PutMany gives back what is
      // not used.
      bits.PutMany(run.size() * kMostTokenBits, [&](BitWriter::Fast& fast) {
        for (const Token token : run) {
          const unsigned distance = DistanceOf(token);
          // The low byte is the literal itself, or the match's length less 3 where there is a
          // distance. A length of 20 gives 17, which is code 12 with base 16: symbol 269 and the
          // value 1 in two extra bits.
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

// The size field has 16 bits and a longer size would be cut without notice, so `bytes` may hold
// 65535 at most.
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
  // Each block ends with this symbol, which also keeps literals.maxCode at 256 or more, so the
  // count sent less 257 cannot go negative.
  literals.frequency[kEndOfBlock] = 1;

  static constexpr std::array<std::uint8_t, kDistanceCodes> kFixedDistanceLengths = {
      5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5};
  std::uint64_t optimal = 0;
  std::uint64_t fixed = 0;
  Build(literals, {kLiteralCodes, tables.fixedLength.data(), kLengthExtra.data(), kLiterals + 1, kMaxBits}, optimal,
        fixed);
  Build(distances, {kDistanceCodes, kFixedDistanceLengths.data(), kDistanceExtra.data(), 0, kMaxBits}, optimal, fixed);
  // RunLengths runs once to count its items and again to send them; the lengths must not change in
  // between, or the items would not fit the code built for them.
  auto tally = [&lengths](int symbol, int, int) { ++lengths.frequency[symbol]; };
  RunLengths(literals, tally);
  RunLengths(distances, tally);
  std::uint64_t unused = 0;
  Build(lengths, {kLengthCodeCodes, nullptr, kLengthCodeExtra.data(), 0, kMaxLengthCodeBits}, optimal, unused);
  // Unused lengths at the end of the sending order are left out. At least one length from 1 to 15
  // is sent as itself, and those stand at rank 4 or later, so the loop stops with at least five to
  // send.
  int lastLengthCode = kLengthCodeCodes - 1;
  for (; lastLengthCode >= 3; --lastLengthCode)
    if (lengths.length[kLengthCodeOrder[lastLengthCode]] != 0) break;
  optimal += 3 * (static_cast<std::uint64_t>(lastLengthCode) + 1) + 5 + 5 + 4;

  // Adds the 3 header bits and rounds up: 100 bits become 113 >> 3 with the 7 and 3 and so 13
  // bytes.
  std::uint64_t optimalBytes = (optimal + 3 + 7) >> 3;
  const std::uint64_t fixedBytes = (fixed + 3 + 7) >> 3;
  // From here optimalBytes is the smaller estimate, and its being equal to fixedBytes is what
  // selects the fixed codes below.
  if (fixedBytes <= optimalBytes) optimalBytes = fixedBytes;
  // A block coded on its own goes into bits of its own, made room for once.
  if (deferStored) bits.Bytes().reserve(bits.Bytes().size() + Held(optimalBytes) + 8 + kTokenRun * kMostTokenBits / 8);
  const bool last = block.last;
  const unsigned lastBit = last ? 1 : 0;
  // zlib still holds the block's bytes in its window unless the window has
  // slid past the block's start.
  const bool storable = block.start >= WindowBase(block.step, view.total);
  // The 4 stands for the size and its complement. With 16383 symbols of at most 31 bits under the
  // fixed codes, the estimate stays below 65535, so a block stored here fits the size field.
  if (storable && block.end - block.start + 4 <= optimalBytes) {
    if (deferStored) return Coding::Stored;
    WriteStored(view.bytes.subspan(Held(block.start - view.origin), Held(block.end - block.start)), last, bits);
    return Coding::Stored;
  }
  if (fixedBytes == optimalBytes) {
    bits.Put(1 << 1 | lastBit, 3);
    static const auto kFixedLengths = [] {
      std::array<std::uint16_t, kLiteralCodes + 2> lengths{};
      for (std::size_t n = 0; n < lengths.size(); ++n) lengths[n] = Tables().fixedLength[n];
      return lengths;
    }();
    // Fixed distance codes are simply the code's number in five bits, turned round: code 1 is sent
    // as 16.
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
    // The literal and distance lengths are run through separately, so no repeat reaches from one
    // into the other, just as they were counted.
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
  // With marks, only the tokens between a mark and each end are counted. marks[to / kMarkEvery] is
  // read even when `to` is the end of `all`, so an entry must exist for it.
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
    // count_ is below kBlockSymbols at each turn, so at least one token is taken. With blocks of
    // 16383, 40000 tokens fill two and leave 7234 open.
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
    // The next block starts where this one ended, even if no tokens are left; Last then closes an
    // empty block.
    open_ = Block{{}, {}, end, end, 0, false};
    count_ = 0;
  }
}

void Blocks::Keep() {
  // Gathered in a separate buffer first, because after an earlier Keep the parts may already point
  // into open_.kept.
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
    // The block refers to final_ instead of holding the token, so this object must stay in place
    // until the returned block is written.
    final_ = Literal(view.bytes[Held(total_ - 1 - view.origin)]);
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

}  // namespace Deflate
