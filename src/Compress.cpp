// The deflate and inflate loops follow zlib's own streaming pattern: a fixed
// input piece, an inner loop until the output buffer is not filled, and the
// stream ended on every path.
#include "Compress.h"

#include <cstdint>
#include <vector>
#include <zlib.h>

#include "platform/Files.h"

namespace Compress {

namespace {

// Input pieces handed to deflate, and output pieces written after inflate.
constexpr std::size_t kPiece = 61440;
// zlib's side of the transfer: deflate's output, inflate's input.
constexpr std::size_t kZlibBuffer = 65536;
constexpr std::size_t kLengthField = 4;

// A zlib stream that is ended on every path out of the loops below.
template <int (*kEnd)(z_streamp)>
class ZStream {
 public:
  template <typename Init>
  explicit ZStream(Init init) : ok_(init(&stream_) == Z_OK) {}
  ~ZStream() {
    if (ok_) kEnd(&stream_);
  }
  ZStream(const ZStream&) = delete;
  ZStream& operator=(const ZStream&) = delete;
  bool ok() const { return ok_; }
  z_stream* operator->() { return &stream_; }
  z_stream* get() { return &stream_; }

 private:
  z_stream stream_{};
  bool ok_;
};

bool OpenSource(const std::string& path, platform::File& file, std::uint32_t& permissions) {
  return platform::File::Open(path, platform::File::Access::Read, file) && file.Permissions(permissions);
}

}  // namespace

bool CompressFile(const std::string& source, const std::string& target) {
  platform::File in;
  std::uint32_t permissions = 0;
  std::uint64_t size = 0;
  if (!OpenSource(source, in, permissions) || !in.Size(size)) return false;
  platform::NewFile out;
  if (!platform::NewFile::Create(target, permissions, out)) return false;

  const std::uint32_t length = static_cast<std::uint32_t>(size);
  const std::uint8_t field[kLengthField] = {
      static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
      static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24)};
  if (!out.file().Write(field)) return false;

  ZStream<deflateEnd> deflater([](z_stream* stream) {
    return deflateInit2(stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY);
  });
  if (!deflater.ok()) return false;
  std::vector<std::uint8_t> piece(kPiece), buffer(kZlibBuffer);
  // Every piece goes in with Z_NO_FLUSH; the stream is finished once the
  // source is used up.
  int flush;
  do {
    std::size_t got = 0;
    if (!in.Read(piece, got)) return false;
    flush = got == 0 ? Z_FINISH : Z_NO_FLUSH;
    deflater->next_in = piece.data();
    deflater->avail_in = static_cast<uInt>(got);
    int status;
    do {
      deflater->next_out = buffer.data();
      deflater->avail_out = static_cast<uInt>(buffer.size());
      status = deflate(deflater.get(), flush);
      if (status == Z_STREAM_ERROR) return false;
      std::size_t produced = buffer.size() - deflater->avail_out;
      if (!out.file().Write(std::span(buffer.data(), produced))) return false;
    } while (deflater->avail_out == 0);
    if (deflater->avail_in != 0) return false;
    if (flush == Z_FINISH && status != Z_STREAM_END) return false;
  } while (flush != Z_FINISH);

  if (!in.Close() || !out.file().Close()) return false;
  out.Keep();
  return true;
}

bool DecompressFile(const std::string& source, const std::string& target) {
  platform::File in;
  std::uint32_t permissions = 0;
  if (!OpenSource(source, in, permissions)) return false;
  std::uint8_t field[kLengthField];
  std::size_t got = 0;
  if (!in.Read(field, got) || got < kLengthField) return false;
  std::uint64_t remaining = std::uint64_t{field[0]} | std::uint64_t{field[1]} << 8 |
                            std::uint64_t{field[2]} << 16 | std::uint64_t{field[3]} << 24;
  platform::NewFile out;
  if (!platform::NewFile::Create(target, permissions, out)) return false;

  ZStream<inflateEnd> inflater([](z_stream* stream) { return inflateInit2(stream, 15); });
  if (!inflater.ok()) return false;
  std::vector<std::uint8_t> buffer(kZlibBuffer), piece(kPiece);
  bool sourceEnded = false;
  int status = Z_OK;
  // Produce exactly the stored count of bytes.
  while (remaining > 0) {
    if (inflater->avail_in == 0 && !sourceEnded) {
      if (!in.Read(buffer, got)) return false;
      sourceEnded = got < buffer.size();
      inflater->next_in = buffer.data();
      inflater->avail_in = static_cast<uInt>(got);
    }
    std::size_t want = remaining < piece.size() ? static_cast<std::size_t>(remaining) : piece.size();
    inflater->next_out = piece.data();
    inflater->avail_out = static_cast<uInt>(want);
    status = inflate(inflater.get(), Z_NO_FLUSH);
    if (status == Z_NEED_DICT || status < 0) {
      // Z_BUF_ERROR only says that no progress was possible; it is an error
      // here once the source has nothing more to give.
      if (status != Z_BUF_ERROR || (sourceEnded && inflater->avail_in == 0)) return false;
    }
    std::size_t produced = want - inflater->avail_out;
    if (!out.file().Write(std::span(piece.data(), produced))) return false;
    remaining -= produced;
    if (remaining > 0) {
      if (status == Z_STREAM_END) return false;  // the stream holds fewer bytes than its length says
      if (produced == 0 && sourceEnded && inflater->avail_in == 0) return false;
    }
  }

  // With the count produced, a stream that ends here must end with its check
  // value intact; zlib verifies it when it reaches the stream's end. A stream
  // that goes on holds more data than the length field gives, and the rest
  // is not wanted.
  while (status != Z_STREAM_END) {
    if (inflater->avail_in == 0) {
      if (sourceEnded) return false;  // the stream breaks off before its end
      if (!in.Read(buffer, got)) return false;
      sourceEnded = got < buffer.size();
      inflater->next_in = buffer.data();
      inflater->avail_in = static_cast<uInt>(got);
      if (got == 0) return false;
    }
    std::uint8_t extra;
    inflater->next_out = &extra;
    inflater->avail_out = 1;
    status = inflate(inflater.get(), Z_NO_FLUSH);
    if (status == Z_NEED_DICT || (status < 0 && status != Z_BUF_ERROR)) return false;
    if (inflater->avail_out == 0) break;  // more data than the length field gives
  }

  if (!in.Close() || !out.file().Close()) return false;
  out.Keep();
  return true;
}

}  // namespace Compress
