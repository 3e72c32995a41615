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
    if (next_ + 8 <= size_) {
      std::uint64_t word = 0;
      std::memcpy(&word, data_ + next_, 8);
      word_ |= word << count_;
      next_ += (63 - count_) / 8;
      count_ |= 56;
      return;
    }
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

// A canonical code, decoded by one look-up of its longest code's bits
// (inftrees.c builds two levels; one serves here). An entry is its symbol
// and its length; 0 is no code.
class Code {
 public:
  enum class Kind { CodeLengths, LiteralLengths, Distances };  // zlib: CODES, LENS, DISTS

  // False where zlib's inflate_table refuses the lengths.
  bool Build(std::span<const std::uint8_t> lengths, Kind kind) {
    std::array<unsigned, kMaxBits + 1> count{};
    for (std::uint8_t length : lengths) ++count[length];
    count[0] = 0;
    unsigned longest = kMaxBits;
    while (longest > 0 && count[longest] == 0) --longest;
    bits_ = std::max(longest, 1u);
    table_.assign(std::size_t{1} << bits_, 0);
    if (longest == 0) return kind != Kind::CodeLengths;  // no symbol: any use is invalid
    int left = 1;
    for (unsigned length = 1; length <= kMaxBits; ++length) {
      left = 2 * left - static_cast<int>(count[length]);
      if (left < 0) return false;  // over-subscribed
    }
    if (left > 0 && (kind == Kind::CodeLengths || longest != 1)) return false;  // incomplete
    std::array<unsigned, kMaxBits + 2> next{};
    for (unsigned length = 1; length <= kMaxBits; ++length) next[length + 1] = (next[length] + count[length]) << 1;
    for (std::size_t symbol = 0; symbol < lengths.size(); ++symbol) {
      const unsigned length = lengths[symbol];
      if (length == 0) continue;
      const unsigned code = next[length]++;
      unsigned reversed = 0;
      for (unsigned b = 0; b < length; ++b) reversed |= ((code >> b) & 1u) << (length - 1 - b);
      const auto entry = static_cast<std::uint16_t>(symbol << 4 | length);
      for (std::size_t at = reversed; at < table_.size(); at += std::size_t{1} << length) table_[at] = entry;
    }
    return true;
  }

  // The next symbol, or -1 where the bits are no code.
  int Decode(Bits& bits) const {
    const std::uint16_t entry = table_[bits.Peek(bits_)];
    if (entry == 0) return -1;
    bits.Skip(entry & 15u);
    return entry >> 4;
  }

 private:
  unsigned bits_ = 1;
  std::vector<std::uint16_t> table_;
};

constexpr std::array<std::uint16_t, 29> kLengthBase = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                                       31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<std::uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<std::uint16_t, 30> kDistanceBase = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                                         33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                                         1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::array<std::uint8_t, 30> kDistanceExtra = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                         6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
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
    const int symbol = lengthCode.Decode(bits);
    if (symbol < 0) return false;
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

// A block of codes, to its end-of-block code, into `out` from `used` on;
// `out` grows ahead of `used`, up to `most`.
Stop DecodeCodedInto(Bits& bits, const Codes& codes, bool windowUnknown, std::vector<Symbol>& out, std::size_t& used,
                     std::size_t most) {
  constexpr std::size_t kLongest = 258;  // the most that one symbol gives
  if (used > most) return Stop::Full;
  for (;;) {
    if (out.size() - used < kLongest && out.size() < most)
      out.resize(std::min(most, std::max(2 * out.size(), used + (std::size_t{1} << 16))));
    const int symbol = codes.literals.Decode(bits);
    if (symbol < 0 || bits.Past()) return Stop::Invalid;
    if (symbol < 256) {
      if (used == most) return Stop::Full;
      out[used++] = static_cast<Symbol>(symbol);
      continue;
    }
    if (symbol == 256) return Stop::Reached;
    const unsigned index = static_cast<unsigned>(symbol) - 257;
    if (index >= kLengthBase.size()) return Stop::Invalid;
    const std::size_t length = kLengthBase[index] + bits.Take(kLengthExtra[index]);
    const int code = codes.distances.Decode(bits);
    if (code < 0 || static_cast<std::size_t>(code) >= kDistanceBase.size()) return Stop::Invalid;
    const std::size_t distance = kDistanceBase[code] + bits.Take(kDistanceExtra[code]);
    if (bits.Past()) return Stop::Invalid;
    if (most - used < length) return Stop::Full;
    Symbol* to = out.data() + used;
    std::size_t k = 0;
    if (distance > used) {
      // zlib: "invalid distance too far back"
      if (!windowUnknown) return Stop::Invalid;
      const std::size_t before = distance - used;  // into the window, 1..32768 bytes back
      for (; k < length && k < before; ++k) to[k] = static_cast<Symbol>(kWindowSymbol + kWindow - before + k);
    }
    // A copy may overlap what it writes, byte after byte; where it lies in
    // the window alone, nothing is copied.
    if (k < length) {
      const Symbol* from = out.data() + (used + k - distance);
      for (std::size_t j = 0; k < length; ++k, ++j) to[k] = from[j];
    }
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

std::uint64_t FindBlock(std::span<const std::uint8_t> stream, std::uint64_t fromBit, std::uint64_t toBit) {
  const std::uint64_t end = std::min<std::uint64_t>(toBit, 8 * static_cast<std::uint64_t>(stream.size()));
  Codes codes;
  for (std::uint64_t bit = fromBit; bit < end; ++bit) {
    Bits bits(stream, bit);
    // The last block's flag, either way; the type; then, for the block's own
    // codes, 257 to 286 literal/length and 1 to 30 distance lengths.
    const std::uint64_t header = bits.Peek(17);
    const std::uint64_t type = header >> 1 & 3u;
    if (type == 2) {
      if ((header >> 3 & 31u) > 29 || (header >> 8 & 31u) > 29) continue;
      // Most bits fail here, on a code lengths' code that is not complete,
      // before any code is built.
      const unsigned lengthCodes = static_cast<unsigned>(header >> 13 & 15u) + 4;
      Bits lengths(stream, bit + 17);
      std::array<int, 8> count{};
      for (unsigned k = 0; k < lengthCodes; ++k) ++count[lengths.Take(3)];
      int left = 1;
      for (unsigned length = 1; length < 8 && left >= 0; ++length) left = 2 * left - count[length];
      if (left != 0) continue;
      bits.Skip(3);
      if (ReadCodes(bits, codes)) return bit;
    } else if (type == 0) {
      bits.Skip(3);
      const std::uint64_t padding = (8 - bits.At() % 8) % 8;
      std::uint32_t length = 0;
      if (bits.Peek(static_cast<unsigned>(padding)) == 0 && StoredLength(bits, length)) return bit;
    }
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
  for (std::size_t k = 0; k < symbols.size(); ++k) {
    const Symbol symbol = symbols[k];
    if (symbol < kWindowSymbol) {
      bytes[k] = static_cast<std::uint8_t>(symbol);
      continue;
    }
    const std::size_t place = symbol - kWindowSymbol;
    if (place < missing) return false;
    bytes[k] = window[place - missing];
  }
  return true;
}

}  // namespace Inflate
