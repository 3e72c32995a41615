// The blocks of our deflate encoder: how a stream of tokens is cut into
// blocks, and how each is coded and written (zlib's trees.c: _tr_tally's
// count of symbols, _tr_flush_block, _tr_stored_block, compress_block, and
// send_bits' bit buffer, bi_buf and bi_valid).
//
// The model:
//
// * A block ends after 16383 symbols, and at the end of the data. Its coding
//   is chosen by byte-rounded estimates: stored where its length + 4 is at
//   most the cheaper of the two Huffman codings and its bytes still lie at or
//   above B; fixed codes where they cost no more than the block's own codes;
//   the block's own codes otherwise. The codes are built by zlib's heap, with
//   its tie-breaks by depth and its way of cutting lengths to 15 (or 7 for
//   the code lengths' code).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "format/deflate/Parse.h"

namespace Deflate {

// The zlib stream's bits, least significant first.
class BitWriter {
 public:
  // `value` has no bits above `count`, at most 32.
  void Put(std::uint32_t value, unsigned count) {
    bits_ |= std::uint64_t{value} << count_;
    count_ += count;
    if (count_ >= 32) {
      const std::uint8_t word[4] = {static_cast<std::uint8_t>(bits_), static_cast<std::uint8_t>(bits_ >> 8),
                                    static_cast<std::uint8_t>(bits_ >> 16), static_cast<std::uint8_t>(bits_ >> 24)};
      out_.insert(out_.end(), word, word + 4);
      bits_ >>= 32;
      count_ -= 32;
    }
  }
  // Puts many codes at once, of at most `mostBits` bits in all, through
  // `puts(fast)`: fast.Put as Put, into room made for them all first.
  struct Fast;
  template <typename Puts>
  void PutMany(std::size_t mostBits, Puts puts);
  void AlignToByte();
  void PutBytes(std::span<const std::uint8_t> bytes);  // on a byte boundary
  // Bits written and not yet whole bytes.
  unsigned Pending() const { return count_; }
  // On an empty writer: starts `bits` into the first byte, those bits 0.
  void Skip(unsigned bits) { count_ = bits; }
  std::uint64_t BitCount() const { return 8 * out_.size() + count_; }
  // Moves the whole bytes out of the bits that wait; fewer than 8 stay.
  void Settle();
  // The bits that stay after Settle, as the low bits of a byte.
  std::uint8_t Tail() const { return static_cast<std::uint8_t>(bits_); }
  void SetTail(std::uint8_t bits, unsigned count) {
    bits_ = bits;
    count_ = count;
  }
  // The whole bytes written, for the caller to take; room made for codes
  // is not cleared first.
  using Room = std::vector<std::uint8_t, Uncleared<std::uint8_t>>;
  Room& Bytes() { return out_; }

 private:
  Room out_;
  std::uint64_t bits_ = 0;
  unsigned count_ = 0;
};

struct BitWriter::Fast {
  std::uint8_t* out;
  std::uint64_t bits;
  unsigned count;
  void Put(std::uint32_t value, unsigned n) {
    bits |= std::uint64_t{value} << count;
    count += n;
    if (count >= 32) {
      for (int k = 0; k < 4; ++k) *out++ = static_cast<std::uint8_t>(bits >> (8 * k));
      bits >>= 32;
      count -= 32;
    }
  }
};

template <typename Puts>
void BitWriter::PutMany(std::size_t mostBits, Puts puts) {
  const std::size_t had = out_.size();
  out_.resize(had + mostBits / 8 + 8);
  Fast fast{out_.data() + had, bits_, count_};
  puts(fast);
  out_.resize(static_cast<std::size_t>(fast.out - out_.data()));
  bits_ = fast.bits;
  count_ = fast.count;
}

// A block's tokens, in one or more runs, and where its bytes lie.
struct Block {
  std::vector<std::span<const Token>> parts;
  // Tokens that the block holds itself, carried over from data gone.
  Tokens kept;
  std::uint64_t start = 0;  // its bytes are [start, end)
  std::uint64_t end = 0;
  std::uint64_t step = 0;  // the step at which zlib writes it
  bool last = false;
};

enum class Coding { Stored, Fixed, Own };

// Writes a block and says how it was coded. The bytes of a block that may
// be stored must be in `view`. With `deferStored`, a block to be stored is
// not written, since its layout depends on where in the stream it starts,
// and the last block is not padded to a whole byte.
Coding WriteBlock(const Block& block, const View& view, BitWriter& bits, bool deferStored = false);

// Writes a stored block of `bytes`.
void WriteStored(std::span<const std::uint8_t> bytes, bool last, BitWriter& bits);

// Cuts a stream of tokens into blocks as zlib does: a block ends after
// kBlockSymbols tokens, and the last one at the end of the data.
class Blocks {
 public:
  explicit Blocks(std::uint64_t total) : total_(total) {}

  // Adds all[from...], the next tokens in order, to the open block, and
  // appends each block that fills to `full`. The blocks refer to `all`,
  // which must stay until they are written, or until Keep. `marks`, where
  // given, holds the position of every kMarkEvery-th token of `all`, which
  // spares counting the bytes of every token.
  void Cut(std::span<const Token> all, std::size_t from, std::span<const std::uint64_t> marks,
           std::vector<Block>& full);
  static constexpr std::size_t kMarkEvery = Trail::kMarkEvery;
  // Copies the open block's tokens into the block itself, so that the
  // caller may reuse what they were in.
  void Keep();
  // Closes the open block as the last one, once the parse has reached N,
  // with the literal that may still wait there.
  Block Last(const View& view, bool pendingLiteral);

 private:
  std::uint64_t total_;
  Block open_;
  std::size_t count_ = 0;  // the open block's tokens
  Token final_ = 0;
};

}  // namespace Deflate
