// Our own deflate encoder, which writes byte for byte the zlib stream that
// zlib 1.2.13 writes at its default level (6, a 32 KiB window, memory level
// 8, the default strategy) when it is handed the data in pieces whose sizes
// are multiples of 4096. It exists so that one large file can be compressed
// on several threads and still hold zlib's bytes; zlib stays the reference,
// and Compress uses this encoder only where a probe shows that the zlib
// linked in writes what this one writes.
//
//
// The parse is in Parse.h, the blocks in Blocks.h, with their models; here,
// the rounds that run them on several threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

#include "format/Jobs.h"
#include "format/deflate/Blocks.h"
#include "format/deflate/Parse.h"

namespace Deflate {

// A whole zlib stream, made from the data's bytes given in order, on as
// many threads as the runner has. The data is taken in rounds of `lanes`
// segments. Each segment is parsed on its own, from its first byte with no
// match pending; the parses are then joined in order: a segment's parse is
// the true one from where the true parse, carried on from the segment
// before, ends a match where it also ended one (from that step on, both go
// the same way). Until then the true parse is run again, on the joining
// thread. Near-random data (as enciphered data is) meets within a few
// thousand bytes; long runs and repetitions may never meet, but those parse
// fast. Then the blocks are coded side by side, and put in place at the bit
// where each starts.
//
// A round's parse is a batch of its own, started as soon as the round has
// its bytes. The other three stages run as one batch for three rounds at
// once: the join of the round parsed last, the coding of the one before,
// and the placing of the oldest. So the join, which runs on one thread,
// overlaps the next round's parses; the batches run while the caller hands
// in the next round's bytes; and a thread that is done with one batch goes
// on to the next round's parse, not waiting for the batch's last job.
class Encoder {
 public:
  Encoder(std::uint64_t total, std::size_t lanes, std::size_t segment, JobRunner& run);
  ~Encoder();

  // Takes the next bytes of the data and appends to `out` what can be
  // written. False when they pass the length given.
  [[nodiscard]] bool Write(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& out);
  // Appends the rest of the stream. False unless exactly N bytes came.
  [[nodiscard]] bool Finish(std::vector<std::uint8_t>& out);

 private:
  struct Round;
  // Segments shorter than this are made this long: a match that runs on
  // past a segment's end must end within the next one.
  static constexpr std::size_t kMinSegment = 1024;
  // The round that takes bytes, the one parsed, and the three of a batch.
  static constexpr std::size_t kRounds = 5;
  Round& At(std::uint64_t round) { return *rounds_[static_cast<std::size_t>(round % kRounds)]; }
  // Starts the parse of the round that has its bytes, if there is one; then
  // waits for every batch started before it, and starts one with each
  // other stage on the oldest round that the stage before is done with.
  void Advance();
  // Waits for the oldest batch and takes its rounds on.
  void Settle();
  void Parse(Round& round, std::size_t segment);
  void Join(Round& round);
  void Lay(Round& round);
  void Place(Round& round, std::size_t block);
  void Emit(Round& round);
  void Take(std::vector<std::uint8_t>& out);

  std::uint64_t total_;
  std::size_t segment_;
  std::size_t lanes_;
  JobRunner& run_;
  // The batches that run, oldest first: the rounds that each parses,
  // joins, codes and places. A parse runs beside the batch before it.
  std::deque<std::array<Round*, 4>> running_;
  std::uint64_t received_ = 0;
  std::uint32_t adler_;          // of the segments joined, then of all
  std::vector<Parser> parsers_;  // one a lane for each of two rounds
  std::vector<std::unique_ptr<Round>> rounds_;
  Parser again_;               // the joins' own
  std::vector<Tokens> spare_;  // room for tokens, to be reused
  // How far the rounds have come, each stage a count of rounds: the round
  // that takes bytes, the rounds whose parse has started, and the rounds
  // parsed, joined, coded and placed. Each stage is at most one round
  // behind the one before it, and never ahead of it: so the rounds in hand,
  // from the oldest not placed to the one that takes bytes, fit in kRounds.
  struct Stages {
    std::uint64_t filling = 0;
    std::uint64_t parsing = 0;
    std::uint64_t parsed = 0;
    std::uint64_t joined = 0;
    std::uint64_t coded = 0;
    std::uint64_t placed = 0;
    // Asserts the invariant.
    void Check() const;
  };
  Stages stages_;
  std::uint64_t step_ = 0;  // the true parse's next step
  Lazy lazy_;
  Blocks blocks_;
  BitWriter bits_;
};

}  // namespace Deflate
