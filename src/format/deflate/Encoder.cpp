#include "format/deflate/Encoder.h"

#include <zlib.h>

#include <algorithm>
#include <iterator>
#include <stdexcept>

namespace Deflate {

namespace {

// The bytes kept before a round: a block that may be stored starts no
// farther back than zlib's window, 64 KiB.
constexpr std::size_t kKept = 2 * kHistory + 1024;

}  // namespace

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
    Round& filling = At(stages_.filling);
    // A round is whole once it holds the bytes that its last steps compare;
    // the last one, once it holds the data's end, at Finish.
    const std::uint64_t want = std::min(total_, filling.stop + kMaxMatch);
    const std::uint64_t end = filling.origin + filling.bytes.size();
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), want - end));
    filling.bytes.insert(filling.bytes.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
    bytes = bytes.subspan(take);
    received_ += take;
    if (end + take < want || filling.stop == total_) continue;
    ++stages_.filling;
    Advance();
    Take(out);
    // The next round starts with the bytes before it that it needs.
    Round& next = At(stages_.filling);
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
  ++stages_.filling;
  while (!running_.empty() || stages_.placed < stages_.filling) Advance();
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
  if (stages_.parsing < stages_.filling) {
    Round& parse = At(stages_.parsing);
    parse.number = stages_.parsing++;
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
  Round* const join = stages_.joined < stages_.parsed ? &At(stages_.joined) : nullptr;
  Round* const code = stages_.coded < stages_.joined ? &At(stages_.coded) : nullptr;
  Round* const place = stages_.placed < stages_.coded ? &At(stages_.placed) : nullptr;
  if (join == nullptr && code == nullptr && place == nullptr) return stages_.Check();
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
  stages_.Check();
}

void Encoder::Stages::Check() const {
  // In every build: a breach is the encoder's own fault, and would write a
  // wrong stream; the file fails instead.
  const std::uint64_t order[] = {filling, parsing, parsed, joined, coded, placed};
  for (std::size_t i = 1; i < std::size(order); ++i)
    if (order[i] > order[i - 1] || order[i - 1] - order[i] > 1) throw std::logic_error("deflate rounds out of step");
}

void Encoder::Settle() {
  const auto [parse, join, code, place] = running_.front();
  running_.pop_front();
  run_.Wait();
  if (parse != nullptr) ++stages_.parsed;
  if (join != nullptr) ++stages_.joined;
  if (place != nullptr) {
    Emit(*place);
    ++stages_.placed;
  }
  if (code != nullptr) {
    Lay(*code);
    ++stages_.coded;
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
  Parser& parser = parsers_[static_cast<std::size_t>(round.number % 2) * lanes_ + index];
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
  round.placed.assign(Held((at + 7) / 8), 0);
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
    WriteStored(round.view(total_).bytes.subspan(Held(stored.start - round.origin), Held(stored.end - stored.start)),
                stored.last, block);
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
  for (std::size_t i = 0; i < round.blocks.size(); ++i) bytes[Held(round.starts[i] / 8)] |= round.firsts[i];
  const auto whole = static_cast<std::size_t>(bits / 8);
  bits_.SetTail(0, 0);
  bits_.PutBytes(std::span(bytes).first(whole));
  if (bits % 8 != 0) bits_.SetTail(bytes[whole], static_cast<unsigned>(bits % 8));
  round.blocks.clear();
  round.coded.clear();
  round.bytes.clear();
}

}  // namespace Deflate
