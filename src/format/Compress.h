// The compressed container: the data's length as 4 little-endian bytes (the
// low 32 bits of the size), then a zlib stream of the data. Both directions
// are stages in zlib's own manner: the caller gives input and room for
// output, takes what was produced and says when the input has ended. They do
// no input or output of their own, and their memory is zlib's state alone.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "format/Jobs.h"

namespace Compress {

inline constexpr std::size_t kLengthField = 4;
// The zlib stream's Adler-32, after its last block.
inline constexpr std::size_t kAdlerField = 4;

enum class Status {
  Ok,     // give more input, or more room for output
  End,    // the container is complete
  Error,  // zlib failed, or the container does not check out
};

class Deflater {
 public:
  // The length field holds `length`, the size of the data to come.
  explicit Deflater(std::uint32_t length);
  ~Deflater();
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // False when zlib could not be set up; every Run then fails.
  bool ok() const;
  // True when that was for want of memory.
  bool OutOfMemory() const;

  // Starts a new container for data of `length` bytes on the same zlib
  // state, giving the bytes that a new Deflater would give, without
  // allocating that state anew.
  void Restart(std::uint32_t length);

  // Takes input from the front of `input` and puts container bytes at the
  // front of `output`, advancing both. Without `finish` it returns Ok once
  // the input is used up or the output is full; with it, End once the whole
  // container has been given out.
  [[nodiscard]] Status Run(std::span<const std::uint8_t>& input, std::span<std::uint8_t>& output, bool finish);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The same container as Deflater's, byte for byte, from our own encoder on
// several threads: for a large file. The data's whole size is given, since
// the stream depends on it near its end.
class ParallelDeflater {
 public:
  // `lanes` segments of `segment` bytes are parsed at a time, their jobs
  // run by `run`, which must outlive this object.
  ParallelDeflater(std::uint64_t size, std::size_t lanes, std::size_t segment, Deflate::JobRunner& run);
  ~ParallelDeflater();
  ParallelDeflater(const ParallelDeflater&) = delete;
  ParallelDeflater& operator=(const ParallelDeflater&) = delete;

  // True when the zlib that the program uses writes what our encoder
  // writes: the version that it models, and the same bytes for a probe,
  // since a distribution may patch deflate without changing the version.
  // Found out once.
  static bool Available();

  // As Deflater::Run. A job that throws, throws here.
  [[nodiscard]] Status Run(std::span<const std::uint8_t>& input, std::span<std::uint8_t>& output, bool finish);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

class Inflater {
 public:
  Inflater();
  ~Inflater();
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  bool ok() const;
  // True when zlib could not be set up, or the last Run failed, for want of
  // memory, which says nothing of the container.
  bool OutOfMemory() const;

  // Starts on a new container with the same zlib state, as a new Inflater.
  void Restart();

  // Takes container bytes from the front of `input` and puts the data at the
  // front of `output`, advancing both. Returns Ok when it needs more input
  // or more room, End once the container is complete, Error when it does not
  // check out: a container is whole only when its zlib stream reaches its
  // end with the right check value, gives exactly as many bytes as the
  // length field says, and nothing follows it.
  [[nodiscard]] Status Run(std::span<const std::uint8_t>& input, std::span<std::uint8_t>& output);

  // After the last input: true when the container was complete.
  [[nodiscard]] bool Finished() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The Adler-32 of `bytes` carried on from `adler` (1 for none), and the
// Adler-32 of two runs of bytes from theirs, the second `secondLength`
// bytes long: zlib's adler32 and adler32_combine.
std::uint32_t Adler32(std::uint32_t adler, std::span<const std::uint8_t> bytes);
std::uint32_t Adler32Combine(std::uint32_t first, std::uint32_t second, std::uint64_t secondLength);

// zlib's inflate on raw deflate data from a block start anywhere in a
// stream, the bytes before it given as its window; it stops at every block
// end, so that its caller knows the bit where the next block starts. For a
// piece of a stream that the chunks decoded side by side cannot take.
class BlockInflater {
 public:
  BlockInflater();
  ~BlockInflater();
  BlockInflater(const BlockInflater&) = delete;
  BlockInflater& operator=(const BlockInflater&) = delete;

  bool ok() const;
  // True when zlib could not be set up, or the last call failed, for want
  // of memory.
  bool OutOfMemory() const;

  // Starts at bit `bitInByte` (0 the lowest) of the byte `first`; the input
  // goes on from the byte after it. Where `bitInByte` is 0 the input starts
  // with `first` itself, which is not taken here. `window` holds the bytes
  // before the start, at most 32 KiB of them; a distance beyond them is
  // invalid. False when zlib refuses.
  [[nodiscard]] bool Start(std::uint8_t first, unsigned bitInByte, std::span<const std::uint8_t> window);

  enum class Stop {
    Input,     // every input byte is taken: give more
    Output,    // the room for output is full
    BlockEnd,  // a block ended
    Last,      // the last block ended
    Error,     // the data is no deflate stream
  };
  // Decodes from the front of `input` into the front of `output`, advancing
  // both, until one of the stops.
  [[nodiscard]] Stop Run(std::span<const std::uint8_t>& input, std::span<std::uint8_t>& output);

  // The bits taken from the input and not yet decoded: the bit where the
  // decode stands is 8 times the bytes taken (the primed byte's counted as
  // taken) less these.
  unsigned PendingBits() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace Compress
