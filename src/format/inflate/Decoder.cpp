#include "format/inflate/Decoder.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace Inflate {

namespace {

// The bits of a stream, lowest first, from any bit on, through a word of
// up to 63 of them, filled 7 bytes at a time. Reading past the end gives
// zeros and marks the read as past it (zlib: the stream ends inside a
// block).
class Bits {
 public:
  Bits(std::span<const std::uint8_t> bytes, std::uint64_t at) : data_(bytes.data()), size_(bytes.size()) { Seek(at); }

  // The next `count` bits (at most 56), not taken.
  std::uint64_t Peek(unsigned count) {
    if (count_ < count) Fill();
    return word_ & ((std::uint64_t{1} << count) - 1);
  }
  void Skip(std::uint64_t count) {
    if (count > count_) return Seek(At() + count);
    word_ >>= count;
    count_ -= static_cast<unsigned>(count);
  }
  std::uint32_t Take(unsigned count) {
    const auto value = static_cast<std::uint32_t>(Peek(count));
    Skip(count);
    return value;
  }
  // The fast loop's: whether 8 bytes are there to fill from, the fill to
  // 56 bits at least, the word, and bits taken of those filled.
  bool Ample() const { return next_ + 8 <= size_; }
  void Refill() {
    std::uint64_t word = 0;
    std::memcpy(&word, data_ + next_, 8);
    word_ |= word << count_;
    next_ += (63 - count_) / 8;
    count_ |= 56;
  }
  std::uint64_t Word() const { return word_; }
  void Drop(unsigned count) {
    word_ >>= count;
    count_ -= count;
  }
  std::uint32_t Cut(unsigned count) {
    const auto value = static_cast<std::uint32_t>(word_ & ((std::uint64_t{1} << count) - 1));
    Drop(count);
    return value;
  }
  void ToByte() { Skip((8 - At() % 8) % 8); }
  std::uint64_t At() const { return 8 * next_ - count_; }
  bool Past() const { return At() > 8 * static_cast<std::uint64_t>(size_); }
  // At a byte's start: that byte, and how many are left from it.
  const std::uint8_t* Byte() const { return data_ + At() / 8; }
  std::uint64_t BytesLeft() const { return Past() ? 0 : size_ - At() / 8; }

 private:
  void Seek(std::uint64_t at) {
    next_ = at / 8;
    word_ = 0;
    count_ = 0;
    Fill();
    word_ >>= at % 8;
    count_ -= static_cast<unsigned>(at % 8);
  }
  // At least 56 bits in the word. Of the 8 bytes read, those not counted
  // are read again by the next fill, into the same places.
  void Fill() {
    if (Ample()) return Refill();
    for (; count_ <= 56; count_ += 8, ++next_) word_ |= std::uint64_t{next_ < size_ ? data_[next_] : 0u} << count_;
  }

  const std::uint8_t* data_;
  std::uint64_t size_;
  std::uint64_t next_ = 0;  // the next byte to read into the word
  std::uint64_t word_ = 0;
  unsigned count_ = 0;  // the bits in the word
};

constexpr unsigned kMaxBits = 15;
constexpr std::size_t kLiteralLengths = 288;  // 286 and 287 decode, and are invalid
constexpr std::size_t kDistances = 32;        // 30 and 31 decode, and are invalid

constexpr std::array<std::uint16_t, 29> kLengthBase = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                                       31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<std::uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<std::uint16_t, 30> kDistanceBase = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                                         33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                                         1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::array<std::uint8_t, 30> kDistanceExtra = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                         6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// A canonical code, decoded by a look-up of its first `root_` bits, and of
// a few more in a second table for a longer code (zlib's inftrees.c: a root
// table and its sub-tables). An entry tells all that the symbol means:
//
//   bits 0-5    the code's length (so that a shift by the entry takes it)
//   bits 8-11   the extra bits after it (a length or a distance); of a
//               link to a sub-table, that sub-table's bits
//   bits 12-14  what it is: no code, a literal byte, a base (length or
//               distance), the end of the block, or a link (zlib: op)
//   bits 16-31  the byte, the base, or the sub-table's place
//
// An entry 0 is no code: a pattern that an incomplete code leaves unused,
// or a symbol that decodes and is invalid (286, 287; distances 30, 31).
class Code {
 public:
  enum class Kind { CodeLengths, LiteralLengths, Distances };  // zlib: CODES, LENS, DISTS
  enum : std::uint32_t { kNone = 0, kLiteral = 1, kBase = 2, kEnd = 3, kLink = 4 };

  static unsigned Length(std::uint32_t entry) { return entry & 63u; }
  static unsigned Extra(std::uint32_t entry) { return entry >> 8 & 15u; }
  static std::uint32_t What(std::uint32_t entry) { return entry >> 12 & 7u; }
  static std::uint32_t Value(std::uint32_t entry) { return entry >> 16; }

  // False where zlib's inflate_table refuses the lengths.
  bool Build(std::span<const std::uint8_t> lengths, Kind kind) {
    std::array<unsigned, kMaxBits + 1> count{};
    for (std::uint8_t length : lengths) ++count[length];
    count[0] = 0;
    unsigned longest = kMaxBits;
    while (longest > 0 && count[longest] == 0) --longest;
    root_ = std::min(kind == Kind::Distances ? kDistanceRoot : kLiteralRoot, std::max(longest, 1u));
    table_.assign(std::size_t{1} << root_, 0);
    if (longest == 0) return kind != Kind::CodeLengths;  // no symbol: any use is invalid
    int left = 1;
    for (unsigned length = 1; length <= kMaxBits; ++length) {
      left = 2 * left - static_cast<int>(count[length]);
      if (left < 0) return false;  // over-subscribed
    }
    if (left > 0 && (kind == Kind::CodeLengths || longest != 1)) return false;  // incomplete
    std::array<unsigned, kMaxBits + 2> next{};
    for (unsigned length = 1; length <= kMaxBits; ++length) next[length + 1] = (next[length] + count[length]) << 1;
    // Each symbol's code, its bits reversed (the stream gives a code's
    // first bit lowest); then a sub-table for each root pattern that
    // longer codes begin with, as long as the longest of them needs.
    std::array<std::uint16_t, kMaxSymbols> codes{};
    std::array<std::uint8_t, std::size_t{1} << kLiteralRoot> subBits{};
    const std::size_t rootMask = (std::size_t{1} << root_) - 1;
    for (std::size_t symbol = 0; symbol < lengths.size(); ++symbol) {
      const unsigned length = lengths[symbol];
      if (length == 0) continue;
      const unsigned code = next[length]++;
      unsigned reversed = 0;
      for (unsigned b = 0; b < length; ++b) reversed |= ((code >> b) & 1u) << (length - 1 - b);
      codes[symbol] = static_cast<std::uint16_t>(reversed);
      if (length > root_) {
        std::uint8_t& bits = subBits[reversed & rootMask];
        bits = std::max(bits, static_cast<std::uint8_t>(length - root_));
      }
    }
    for (std::size_t pattern = 0; pattern <= rootMask; ++pattern) {
      if (subBits[pattern] == 0) continue;
      table_[pattern] = Entry(root_, subBits[pattern], kLink, static_cast<std::uint32_t>(table_.size()));
      table_.resize(table_.size() + (std::size_t{1} << subBits[pattern]), 0);
    }
    for (std::size_t symbol = 0; symbol < lengths.size(); ++symbol) {
      const unsigned length = lengths[symbol];
      if (length == 0) continue;
      const std::uint32_t entry = EntryOf(symbol, length, kind);
      const std::size_t code = codes[symbol];
      if (length <= root_) {
        for (std::size_t at = code; at <= rootMask; at += std::size_t{1} << length) table_[at] = entry;
        continue;
      }
      const std::uint32_t link = table_[code & rootMask];
      const std::size_t size = std::size_t{1} << Extra(link);
      for (std::size_t at = code >> root_; at < size; at += std::size_t{1} << (length - root_))
        table_[Value(link) + at] = entry;
    }
    return true;
  }

  // The tables as a fast loop holds them, in registers.
  struct View {
    const std::uint32_t* table;
    unsigned root;
    // The entry of the code that the lowest bits of `word` begin with (at
    // least the longest code's bits).
    std::uint32_t Look(std::uint64_t word) const {
      const std::uint32_t entry = table[word & ((std::uint64_t{1} << root) - 1)];
      if (What(entry) != kLink) return entry;
      return table[Value(entry) + (word >> root & ((std::uint64_t{1} << Extra(entry)) - 1))];
    }
  };
  View Viewed() const { return View{table_.data(), root_}; }
  std::uint32_t Look(std::uint64_t word) const { return Viewed().Look(word); }

  // The next code's entry, taken from `bits`; 0 where the bits are no code.
  std::uint32_t Decode(Bits& bits) const {
    const std::uint32_t entry = Look(bits.Peek(kMaxBits));
    bits.Skip(Length(entry));
    return entry;
  }

 private:
  // The root tables' bits: 8 KiB and 1 KiB of entries, in the first cache.
  static constexpr unsigned kLiteralRoot = 11;
  static constexpr unsigned kDistanceRoot = 8;
  static constexpr std::size_t kMaxSymbols = 288;

  static std::uint32_t Entry(unsigned length, unsigned extra, std::uint32_t what, std::uint32_t value) {
    return length | extra << 8 | what << 12 | value << 16;
  }
  static std::uint32_t EntryOf(std::size_t symbol, unsigned length, Kind kind) {
    const auto value = static_cast<std::uint32_t>(symbol);
    switch (kind) {
      case Kind::CodeLengths:
        return Entry(length, 0, kLiteral, value);
      case Kind::LiteralLengths:
        if (symbol < 256) return Entry(length, 0, kLiteral, value);
        if (symbol == 256) return Entry(length, 0, kEnd, 0);
        if (symbol - 257 >= kLengthBase.size()) return 0;
        return Entry(length, kLengthExtra[symbol - 257], kBase, kLengthBase[symbol - 257]);
      case Kind::Distances:
        if (symbol >= kDistanceBase.size()) return 0;
        return Entry(length, kDistanceExtra[symbol], kBase, kDistanceBase[symbol]);
    }
    return 0;
  }

  unsigned root_ = 1;
  std::vector<std::uint32_t> table_;
};

// The order in which a dynamic block gives its code lengths' code.
constexpr std::array<std::uint8_t, 19> kLengthOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                       11, 4,  12, 3, 13, 2, 14, 1, 15};

struct Codes {
  Code literals;
  Code distances;
};

const Codes& FixedCodes() {
  static const Codes fixed = [] {
    Codes codes;
    std::array<std::uint8_t, kLiteralLengths> literals{};
    std::fill(literals.begin(), literals.begin() + 144, 8);
    std::fill(literals.begin() + 144, literals.begin() + 256, 9);
    std::fill(literals.begin() + 256, literals.begin() + 280, 7);
    std::fill(literals.begin() + 280, literals.end(), 8);
    std::array<std::uint8_t, kDistances> distances{};
    distances.fill(5);
    static_cast<void>(codes.literals.Build(literals, Code::Kind::LiteralLengths));
    static_cast<void>(codes.distances.Build(distances, Code::Kind::Distances));
    return codes;
  }();
  return fixed;
}

// A dynamic block's header: its codes, built; false where zlib refuses it.
bool ReadCodes(Bits& bits, Codes& codes) {
  const unsigned literals = bits.Take(5) + 257;  // zlib: nlen, ndist, ncode
  const unsigned distances = bits.Take(5) + 1;
  const unsigned lengthCodes = bits.Take(4) + 4;
  if (literals > 286 || distances > 30) return false;
  std::array<std::uint8_t, 19> codeLengths{};
  for (unsigned k = 0; k < lengthCodes; ++k) codeLengths[kLengthOrder[k]] = static_cast<std::uint8_t>(bits.Take(3));
  Code lengthCode;
  if (bits.Past() || !lengthCode.Build(codeLengths, Code::Kind::CodeLengths)) return false;
  std::array<std::uint8_t, 286 + 30> lengths{};
  const unsigned total = literals + distances;
  for (unsigned have = 0; have < total;) {
    const std::uint32_t entry = lengthCode.Decode(bits);
    if (entry == 0) return false;
    const std::uint32_t symbol = Code::Value(entry);
    if (symbol < 16) {
      lengths[have++] = static_cast<std::uint8_t>(symbol);
      continue;
    }
    std::uint8_t value = 0;
    unsigned repeat = 0;
    if (symbol == 16) {
      if (have == 0) return false;  // zlib: "invalid bit length repeat"
      value = lengths[have - 1];
      repeat = 3 + bits.Take(2);
    } else if (symbol == 17) {
      repeat = 3 + bits.Take(3);
    } else {
      repeat = 11 + bits.Take(7);
    }
    if (have + repeat > total) return false;
    std::fill_n(lengths.begin() + have, repeat, value);
    have += repeat;
    if (bits.Past()) return false;
  }
  if (bits.Past() || lengths[256] == 0) return false;  // zlib: "invalid code -- missing end-of-block"
  const std::span<const std::uint8_t> all(lengths);
  return codes.literals.Build(all.first(literals), Code::Kind::LiteralLengths) &&
         codes.distances.Build(all.subspan(literals, distances), Code::Kind::Distances);
}

constexpr std::size_t kLongest = 258;  // the most bytes that one symbol gives
// The room after a copy that the fast loop may write over: a copy goes
// eight symbols at a time.
constexpr std::size_t kSlack = 8;

// A back-reference of `length` symbols, `distance` back, at `used` in
// `out`; false where it reaches before the stream's start (zlib: "invalid
// distance too far back"). A copy may overlap what it writes, symbol after
// symbol; where it lies in the unknown window alone, nothing is copied.
bool Copy(Symbol* out, std::size_t used, std::size_t distance, std::size_t length, bool windowUnknown) {
  Symbol* to = out + used;
  std::size_t k = 0;
  if (distance > used) {
    if (!windowUnknown) return false;
    const std::size_t before = distance - used;  // into the window, 1..32768 bytes back
    for (; k < length && k < before; ++k) to[k] = static_cast<Symbol>(kWindowSymbol + kWindow - before + k);
  }
  const Symbol* from = to - distance;
  for (; k < length; ++k) to[k] = from[k];
  return true;
}

// As Copy, within the stream, with kSlack symbols of room after it.
void CopyWithin(Symbol* to, std::size_t distance, std::size_t length) {
  const Symbol* from = to - distance;
  if (distance >= kSlack) {
    for (std::size_t k = 0; k < length; k += kSlack) std::memcpy(to + k, from + k, kSlack * sizeof(Symbol));
  } else if (distance == 1) {
    std::fill_n(to, length, *from);
  } else {
    for (std::size_t k = 0; k < length; ++k) to[k] = from[k];
  }
}

// The fast loop of a block of codes (zlib: inflate_fast): symbols into
// `data` from `used` on, while a whole symbol's bits and bytes are there
// for sure, without the checks of the stream's end and of the room. It
// stops before a symbol that could end past `until`, and where the stream
// has fewer than 8 bytes left.
enum class Fast { More, Reached, Invalid };
Fast DecodeFast(Bits& bits, const Codes& codes, bool windowUnknown, Symbol* data, std::size_t& used,
                std::size_t until) {
  // Copies of the bits, the tables and the count, which the compiler keeps
  // in registers.
  Bits fast = bits;
  const Code::View literals = codes.literals.Viewed();
  const Code::View distances = codes.distances.Viewed();
  std::size_t at = used;
  Fast result = Fast::More;
  if (at + kLongest > until || !fast.Ample()) return result;
  // Filled to 56 bits at least before each symbol: a length, a distance
  // and their extra bits take 48 at most. After a literal, 41 are left, so
  // the next symbol's entry is looked up before the fill, which is then no
  // step on the chain from one look-up to the next.
  fast.Refill();
  std::uint32_t entry = literals.Look(fast.Word());
  for (;;) {
    fast.Drop(Code::Length(entry));
    if (Code::What(entry) == Code::kLiteral) {
      data[at++] = static_cast<Symbol>(Code::Value(entry));
      if (at + kLongest > until || !fast.Ample()) break;
      entry = literals.Look(fast.Word());
      fast.Refill();
      continue;
    }
    if (Code::What(entry) != Code::kBase) {
      result = Code::What(entry) == Code::kEnd ? Fast::Reached : Fast::Invalid;
      break;
    }
    const std::size_t length = Code::Value(entry) + fast.Cut(Code::Extra(entry));
    entry = distances.Look(fast.Word());
    fast.Drop(Code::Length(entry));
    if (entry == 0) {
      result = Fast::Invalid;
      break;
    }
    const std::size_t distance = Code::Value(entry) + fast.Cut(Code::Extra(entry));
    if (distance <= at) {
      CopyWithin(data + at, distance, length);
    } else if (!Copy(data, at, distance, length, windowUnknown)) {
      result = Fast::Invalid;
      break;
    }
    at += length;
    if (at + kLongest > until || !fast.Ample()) break;
    fast.Refill();
    entry = literals.Look(fast.Word());
  }
  bits = fast;
  used = at;
  return result;
}

// A block of codes, to its end-of-block code, into `out` from `used` on;
// `out` grows ahead of `used`, up to `most`.
Stop DecodeCodedInto(Bits& bits, const Codes& codes, bool windowUnknown, std::vector<Symbol>& out, std::size_t& used,
                     std::size_t most) {
  if (used > most) return Stop::Full;
  const auto grow = [&out, &used, most] {
    if (out.size() - used < kLongest + kSlack && out.size() < most)
      out.resize(std::min(most, std::max(2 * out.size(), used + (std::size_t{1} << 16))));
    return out.data();
  };
  for (;;) {
    Symbol* data = grow();
    const Fast fast =
        DecodeFast(bits, codes, windowUnknown, data, used, std::min(most, out.size() - std::min(out.size(), kSlack)));
    if (fast != Fast::More) return fast == Fast::Reached ? Stop::Reached : Stop::Invalid;
    // Near the end of the stream or of the room: a symbol with every check.
    data = grow();
    std::uint32_t entry = codes.literals.Decode(bits);
    if (entry == 0 || bits.Past()) return Stop::Invalid;
    if (Code::What(entry) == Code::kLiteral) {
      if (used == most) return Stop::Full;
      data[used++] = static_cast<Symbol>(Code::Value(entry));
      continue;
    }
    if (Code::What(entry) == Code::kEnd) return Stop::Reached;
    const std::size_t length = Code::Value(entry) + bits.Take(Code::Extra(entry));
    entry = codes.distances.Decode(bits);
    if (entry == 0) return Stop::Invalid;
    const std::size_t distance = Code::Value(entry) + bits.Take(Code::Extra(entry));
    if (bits.Past()) return Stop::Invalid;
    if (most - used < length) return Stop::Full;
    if (!Copy(data, used, distance, length, windowUnknown)) return Stop::Invalid;
    used += length;
  }
}

// A stored block, after its header's three bits.
// A stored block's length, after its header's three bits: the bits up to
// the next byte skipped, then the length and its complement, which must
// agree (zlib: "invalid stored block lengths"), with as many bytes left.
bool StoredLength(Bits& bits, std::uint32_t& length) {
  bits.ToByte();
  length = bits.Take(16);
  const std::uint32_t complement = bits.Take(16);
  return !bits.Past() && length == (~complement & 0xFFFFu) && bits.BytesLeft() >= length;
}

Stop DecodeStoredInto(Bits& bits, std::vector<Symbol>& out, std::size_t& used, std::size_t most) {
  std::uint32_t length = 0;
  if (!StoredLength(bits, length)) return Stop::Invalid;
  if (used > most || most - used < length) return Stop::Full;
  if (out.size() - used < length) out.resize(std::max(2 * out.size(), used + length));
  const std::uint8_t* bytes = bits.Byte();
  std::copy(bytes, bytes + length, out.begin() + static_cast<std::ptrdiff_t>(used));
  used += length;
  bits.Skip(8 * std::uint64_t{length});
  return Stop::Reached;
}

}  // namespace

Decoded DecodeBlocks(std::span<const std::uint8_t> stream, std::uint64_t startBit, std::uint64_t untilBit,
                     bool windowUnknown, std::vector<Symbol>& out, std::size_t most) {
  Bits bits(stream, startBit);
  Decoded decoded;
  decoded.endBit = startBit;
  Codes own;
  // `out` grows ahead of the symbols decoded, and is cut to them at the end.
  std::size_t used = out.size();
  for (;;) {
    const bool last = bits.Take(1) != 0;
    const std::uint32_t type = bits.Take(2);
    Stop stop = Stop::Invalid;
    if (bits.Past()) {
      stop = Stop::Invalid;
    } else if (type == 0) {
      stop = DecodeStoredInto(bits, out, used, most);
    } else if (type == 1) {
      stop = DecodeCodedInto(bits, FixedCodes(), windowUnknown, out, used, most);
    } else if (type == 2) {
      stop = ReadCodes(bits, own) ? DecodeCodedInto(bits, own, windowUnknown, out, used, most) : Stop::Invalid;
    }
    if (stop == Stop::Reached) decoded.endBit = bits.At();
    if (stop != Stop::Reached || last || decoded.endBit >= untilBit) {
      out.resize(used);
      decoded.stop = stop != Stop::Reached ? stop : last ? Stop::Last : Stop::Reached;
      return decoded;
    }
  }
}

namespace {

std::uint64_t Load64(const std::uint8_t* bytes) {
  std::uint64_t word = 0;
  std::memcpy(&word, bytes, 8);
  return word;
}

// The share of the code space that four 3-bit code lengths take, in
// 128ths: a length l > 0 takes 2^(7 - l). A code lengths' code is complete
// where its lengths take 128.
const std::array<std::uint16_t, 4096>& SpaceOfFour() {
  static const std::array<std::uint16_t, 4096> space = [] {
    std::array<std::uint16_t, 4096> table{};
    for (unsigned lengths = 0; lengths < table.size(); ++lengths)
      for (unsigned k = 0; k < 4; ++k)
        if (const unsigned length = lengths >> (3 * k) & 7u; length > 0)
          table[lengths] = static_cast<std::uint16_t>(table[lengths] + (1u << (7 - length)));
    return table;
  }();
  return space;
}

// A dynamic block's header, its lowest bit the last block's flag: 257 to
// 286 literal/length and 1 to 30 distance lengths.
bool CountsFit(std::uint64_t header) { return (header >> 3 & 31u) <= 29 && (header >> 8 & 31u) <= 29; }

// Whether the code lengths' code of `count` 3-bit lengths, the first
// lowest in `lengths`, is complete; most bits that could start a block's
// own codes fail here, before any code is built.
bool LengthsComplete(std::uint64_t lengths, unsigned count) {
  const std::array<std::uint16_t, 4096>& space = SpaceOfFour();
  lengths &= (std::uint64_t{1} << (3 * count)) - 1;  // 57 bits at most
  return space[lengths & 4095u] + space[lengths >> 12 & 4095u] + space[lengths >> 24 & 4095u] +
             space[lengths >> 36 & 4095u] + space[lengths >> 48 & 4095u] ==
         128;
}

// Whether a block that FindBlock looks for could start at `bit`, checked
// in full.
bool CouldStart(std::span<const std::uint8_t> stream, std::uint64_t bit, Codes& codes) {
  Bits bits(stream, bit);
  // The last block's flag, either way; the type; then, for the block's own
  // codes, 257 to 286 literal/length and 1 to 30 distance lengths.
  const std::uint64_t header = bits.Peek(17);
  const std::uint64_t type = header >> 1 & 3u;
  if (type == 2) {
    if (!CountsFit(header)) return false;
    const unsigned lengthCodes = static_cast<unsigned>(header >> 13 & 15u) + 4;
    Bits bitsOfLengths(stream, bit + 17);
    std::uint64_t lengths = 0;
    for (unsigned k = 0; k < lengthCodes; ++k) lengths |= std::uint64_t{bitsOfLengths.Take(3)} << (3 * k);
    if (!LengthsComplete(lengths, lengthCodes)) return false;
    bits.Skip(3);
    return ReadCodes(bits, codes);
  }
  if (type == 0) {
    bits.Skip(3);
    const std::uint64_t padding = (8 - bits.At() % 8) % 8;
    std::uint32_t length = 0;
    return bits.Peek(static_cast<unsigned>(padding)) == 0 && StoredLength(bits, length);
  }
  return false;
}

}  // namespace

std::uint64_t FindBlock(std::span<const std::uint8_t> stream, std::uint64_t fromBit, std::uint64_t toBit) {
  const std::uint64_t end = std::min<std::uint64_t>(toBit, 8 * static_cast<std::uint64_t>(stream.size()));
  Codes codes;
  for (std::uint64_t bit = fromBit; bit < end; ++bit) {
    // Near the end, each bit in full; else most bits are refused from two
    // words of the stream, and only the few left are checked in full.
    const std::size_t byte = static_cast<std::size_t>(bit / 8);
    if (byte + 16 > stream.size()) {
      if (CouldStart(stream, bit, codes)) return bit;
      continue;
    }
    const std::uint64_t header = Load64(stream.data() + byte) >> (bit % 8);  // 57 bits at least
    const std::uint64_t type = header >> 1 & 3u;
    if (type == 2) {
      const std::uint64_t at = bit + 17;
      if (!CountsFit(header) ||
          !LengthsComplete(Load64(stream.data() + at / 8) >> (at % 8), static_cast<unsigned>(header >> 13 & 15u) + 4))
        continue;
    } else if (type == 0) {
      // The bits up to the next byte are zeros, then the length and its
      // complement.
      const unsigned padding = static_cast<unsigned>((8 - (bit + 3) % 8) % 8);
      if ((header >> 3 & ((1u << padding) - 1)) != 0) continue;
      const std::uint8_t* length = stream.data() + (bit + 3 + padding) / 8;
      if ((length[0] ^ length[2]) != 0xFFu || (length[1] ^ length[3]) != 0xFFu) continue;
    } else {
      continue;
    }
    if (CouldStart(stream, bit, codes)) return bit;
  }
  return toBit;
}

bool SameStart(std::span<const std::uint8_t> stream, std::uint64_t a, std::uint64_t b) {
  if (a == b) return true;
  if ((a + 3 + 7) / 8 != (b + 3 + 7) / 8) return false;
  Bits first(stream, a), second(stream, b);
  return first.Peek(3) == second.Peek(3) && (first.Peek(3) >> 1) == 0;
}

bool Resolve(std::span<const Symbol> symbols, std::span<const std::uint8_t> window, std::span<std::uint8_t> bytes) {
  const std::size_t missing = kWindow - std::min(kWindow, window.size());
  // A run of bytes alone, which most are once a chunk is some way in, is
  // narrowed in one go; a run with a window symbol, symbol by symbol.
  constexpr std::size_t kRun = 64;
  // With the whole window given, a symbol's byte is looked up in one table
  // of every symbol, made once a run needs it.
  std::array<std::uint8_t, kWindowSymbol + kWindow> lookup;
  bool made = false;
  for (std::size_t from = 0; from < symbols.size(); from += kRun) {
    const std::size_t until = std::min(symbols.size(), from + kRun);
    Symbol high = 0;
    for (std::size_t k = from; k < until; ++k) high |= symbols[k];
    if (high < kWindowSymbol) {
      for (std::size_t k = from; k < until; ++k) bytes[k] = static_cast<std::uint8_t>(symbols[k]);
      continue;
    }
    if (missing == 0) {
      if (!made) {
        for (std::size_t b = 0; b < kWindowSymbol; ++b) lookup[b] = static_cast<std::uint8_t>(b);
        std::copy(window.begin(), window.end(), lookup.begin() + kWindowSymbol);
        made = true;
      }
      for (std::size_t k = from; k < until; ++k) bytes[k] = lookup[symbols[k]];
      continue;
    }
    for (std::size_t k = from; k < until; ++k) {
      const Symbol symbol = symbols[k];
      if (symbol < kWindowSymbol) {
        bytes[k] = static_cast<std::uint8_t>(symbol);
        continue;
      }
      const std::size_t place = symbol - kWindowSymbol;
      if (place < missing) return false;
      bytes[k] = window[place - missing];
    }
  }
  return true;
}

}  // namespace Inflate
