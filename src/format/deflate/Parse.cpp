#include "format/deflate/Parse.h"

#include <algorithm>
#include <bit>
#include <cstring>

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

}  // namespace Deflate
