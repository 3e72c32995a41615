// The floor under a kelve and an unkelve: what zlib alone costs on the same
// bytes, in memory, and what writing the plain bytes to the disk costs.
//
//   tessaloc_floor [--repeat N] [--dir DIR] FILE...
//   tessaloc_floor --zlib-version
//   tessaloc_floor --deciphered-run BYTE SIZE OUT
//   tessaloc_floor --replace NAME SIZE
//
// --deciphered-run writes to OUT the plain file of SIZE bytes whose
// enciphered form, under the default key, is SIZE copies of BYTE (0 to 255):
// those copies deciphered, in pieces of 1 MiB through one stream, so that it
// holds little memory whatever SIZE is. Nothing is timed. It makes a worst
// case for the parallel unkelve, whose pieces are deciphered apart: the
// chains of a piece of one repeated byte never meet.
//
// Each file is loaded and enciphered with the default key outside the timed
// regions. Timed, per repetition and summed over the files:
//
//   deflate_enciphered  deflate of the enciphered bytes, default level
//   inflate_enciphered  inflate of that stream
//   deflate_plain       deflate of the plain bytes, default level
//   inflate_plain       inflate of that stream
//   write_fsync         the plain bytes written to a new file in DIR (the
//                       first file's directory unless given), fsync'ed and
//                       closed
//
// Output, one figure a line: `name median run1 run2 ...` for the times in
// seconds, `name value` for the rest. Lines starting with `#` are comments.
//
// --replace NAME SIZE times one safe replace in place of the file NAME,
// laid out by the caller as a kelved form stands before an unkelve, by SIZE
// bytes: NAME opened, a hard link to it made as NAME.bak, NAME read whole,
// SIZE bytes written to a new NAME.qtx (one MiB of them over and over, so
// that the process holds no more memory than the program does: memory taken
// from the free pool slows the page cache's next pages on a virtual machine
// that gives free memory back to its host) and fdatasync'ed, the folder fsync'ed, NAME.qtx renamed over NAME,
// the folder fsync'ed, NAME.bak removed, both closed. These are the system
// calls of an unkelve with nothing decoded; it shows what the replace costs
// beyond write_fsync: the read, and the old form's blocks given back. It
// prints `replace_fsync SECONDS`.
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <span>
#include <string>
#include <vector>

#include "format/Crypt.h"

#include "FloorOutput.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

[[noreturn]] void Fail(const std::string& what) {
  std::cerr << "tessaloc_floor: " << what << "\n";
  std::exit(1);
}

Bytes Load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Fail("cannot open " + path);
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  in.seekg(0, std::ios::beg);
  Bytes data(static_cast<std::size_t>(size));
  if (size > 0 && !in.read(reinterpret_cast<char*>(data.data()), size)) Fail("cannot read " + path);
  return data;
}

// zlib counts in uInt: feed and drain in pieces it can hold.
constexpr std::size_t kPiece = 1u << 30;

// One deflate stream over `in`, default level, into `out` (sized by
// deflateBound); returns the stream's length.
std::size_t Deflate(const Bytes& in, Bytes& out) {
  z_stream z{};
  if (deflateInit(&z, Z_DEFAULT_COMPRESSION) != Z_OK) Fail("deflateInit failed");
  std::size_t fed = 0;
  std::size_t made = 0;
  int status = Z_OK;
  while (status != Z_STREAM_END) {
    if (z.avail_in == 0 && fed < in.size()) {
      const std::size_t n = std::min(kPiece, in.size() - fed);
      z.next_in = const_cast<Bytes::value_type*>(in.data() + fed);
      z.avail_in = static_cast<uInt>(n);
      fed += n;
    }
    const std::size_t room = std::min(kPiece, out.size() - made);
    z.next_out = out.data() + made;
    z.avail_out = static_cast<uInt>(room);
    status = deflate(&z, fed == in.size() ? Z_FINISH : Z_NO_FLUSH);
    if (status == Z_STREAM_ERROR) Fail("deflate failed");
    made += room - z.avail_out;
    if (status != Z_STREAM_END && made == out.size()) Fail("deflate output overflows its bound");
  }
  deflateEnd(&z);
  return made;
}

// Inflates `stream` (the first `length` bytes) into `out`, which has
// exactly the plain length.
void Inflate(const Bytes& stream, std::size_t length, Bytes& out) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) Fail("inflateInit failed");
  std::size_t fed = 0;
  std::size_t made = 0;
  int status = Z_OK;
  while (status != Z_STREAM_END) {
    if (z.avail_in == 0 && fed < length) {
      const std::size_t n = std::min(kPiece, length - fed);
      z.next_in = const_cast<Bytes::value_type*>(stream.data() + fed);
      z.avail_in = static_cast<uInt>(n);
      fed += n;
    }
    const std::size_t room = std::min(kPiece, out.size() - made);
    z.next_out = out.data() + made;
    z.avail_out = static_cast<uInt>(room);
    status = inflate(&z, Z_NO_FLUSH);
    if (status != Z_OK && status != Z_STREAM_END) Fail("inflate failed");
    made += room - z.avail_out;
  }
  inflateEnd(&z);
  if (made != out.size()) Fail("inflate gave the wrong length");
}

// Calls of at most 1 MiB, as the program makes them.
constexpr std::size_t kCallPiece = 1u << 20;

void WriteAll(int fd, const Bytes& data, std::size_t size, const std::string& path) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data.data() + done, std::min(size - done, kCallPiece));
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail("cannot write " + path + ": " + std::strerror(errno));
    }
    done += static_cast<std::size_t>(n);
  }
}

// In calls of at most 1 MiB, as the program writes: from 2 MiB on, Linux
// fills the page cache with 2 MiB folios, which a virtual machine that gives
// free memory back to its host takes back slowly, and the floor would be no
// floor there.
void WriteAndSync(const std::string& path, const Bytes& data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) Fail("cannot create " + path + ": " + std::strerror(errno));
  WriteAll(fd, data, data.size(), path);
  if (::fsync(fd) != 0) Fail("cannot fsync " + path + ": " + std::strerror(errno));
  if (::close(fd) != 0) Fail("cannot close " + path);
}

void SyncFolder(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) Fail("cannot flush the folder " + dir);
  ::close(fd);
}

// The replace in place of the file at `path` by `size` bytes, as the program
// makes it, timed by the caller.
void ReplaceAndSync(const std::string& path, std::uint64_t size) {
  const std::string dir = std::filesystem::absolute(path).parent_path().string();
  const int old = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (old < 0) Fail("cannot open " + path + ": " + std::strerror(errno));
  const std::string backup = path + ".bak";
  const std::string temporary = path + ".qtx";
  if (::link(path.c_str(), backup.c_str()) != 0) Fail("cannot link " + backup + ": " + std::strerror(errno));
  Bytes piece(kCallPiece);
  for (;;) {
    const ssize_t n = ::read(old, piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Fail("cannot read " + path + ": " + std::strerror(errno));
    if (n == 0) break;
  }
  const int fd = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) Fail("cannot create " + temporary + ": " + std::strerror(errno));
  for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<std::uint8_t>(i * 131 + 7);
  for (std::uint64_t done = 0; done < size;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, piece.size()));
    WriteAll(fd, piece, n, temporary);
    done += n;
  }
  if (::fdatasync(fd) != 0) Fail("cannot flush " + temporary);
  SyncFolder(dir);
  if (::rename(temporary.c_str(), path.c_str()) != 0) Fail("cannot rename " + temporary);
  SyncFolder(dir);
  if (::unlink(backup.c_str()) != 0) Fail("cannot remove " + backup);
  if (::close(fd) != 0 || ::close(old) != 0) Fail("cannot close " + path);
}

struct Input {
  Bytes plain;
  Bytes enciphered;
  Bytes plainStream;  // deflate output buffers, sized by deflateBound
  Bytes cipherStream;
  std::size_t plainStreamLength = 0;
  std::size_t cipherStreamLength = 0;
};

using floor_output::Median;
using floor_output::Print;

// Times `step` over every input once; `prepare` runs first, untimed.
double Time(std::vector<Input>& inputs, const std::function<void(Input&, std::size_t)>& step,
            const std::function<void(Input&, std::size_t)>& prepare = nullptr) {
  double total = 0;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (prepare) prepare(inputs[i], i);
    const auto start = Clock::now();
    step(inputs[i], i);
    total += std::chrono::duration<double>(Clock::now() - start).count();
  }
  return total;
}

void Usage() {
  std::cerr << "usage: tessaloc_floor [--repeat N] [--dir DIR] FILE...\n"
               "       tessaloc_floor --zlib-version\n"
               "       tessaloc_floor --deciphered-run BYTE SIZE OUT\n"
               "       tessaloc_floor --replace NAME SIZE\n";
  std::exit(2);
}

// A whole decimal (or 0x hexadecimal) number, at most `most`.
std::uint64_t Number(const std::string& text, std::uint64_t most) {
  if (text.empty() || text[0] == '-') Usage();
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || value > most) Usage();
  return value;
}

// SIZE copies of `byte` deciphered under the default key, written to
// `path` piece by piece.
void WriteDecipheredRun(std::uint8_t byte, std::uint64_t size, const std::string& path) {
  constexpr std::size_t kRunPiece = 1u << 20;
  const Bytes run(kRunPiece, byte);
  Bytes plain(kRunPiece);
  Crypt::CipherStream stream(Crypt::DefaultKey(), Crypt::Mode::Decipher);
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (!out) Fail("cannot create " + path + ": " + std::strerror(errno));
  for (std::uint64_t left = size; left > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kRunPiece));
    stream.Run(std::span<const std::uint8_t>(run.data(), n), plain.data());
    if (std::fwrite(plain.data(), 1, n, out) != n) Fail("cannot write " + path + ": " + std::strerror(errno));
    left -= n;
  }
  if (std::fclose(out) != 0) Fail("cannot close " + path + ": " + std::strerror(errno));
}

}  // namespace

int main(int argc, char** argv) {
  int repeat = 3;
  std::string dir;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--zlib-version") {
      std::printf("zlib_version %s\n", zlibVersion());
      std::printf("zlib_header_version %s\n", ZLIB_VERSION);
      return 0;
    } else if (arg == "--deciphered-run") {
      if (argc != 5 || i != 1) Usage();
      const auto byte = static_cast<std::uint8_t>(Number(argv[2], 255));
      WriteDecipheredRun(byte, Number(argv[3], UINT64_MAX), argv[4]);
      return 0;
    } else if (arg == "--replace") {
      if (argc != 4 || i != 1) Usage();
      const std::uint64_t size = Number(argv[3], UINT64_MAX);
      const auto start = Clock::now();
      ReplaceAndSync(argv[2], size);
      std::printf("replace_fsync %.6f\n", std::chrono::duration<double>(Clock::now() - start).count());
      return 0;
    } else if (arg == "--repeat" && i + 1 < argc) {
      repeat = std::atoi(argv[++i]);
      if (repeat < 1) Usage();
    } else if (arg == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (!arg.empty() && arg[0] == '-') {
      Usage();
    } else {
      files.push_back(arg);
    }
  }
  if (files.empty()) Usage();
  if (dir.empty()) dir = std::filesystem::absolute(files.front()).parent_path().string();

  std::vector<Input> inputs(files.size());
  std::uint64_t totalBytes = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    Input& input = inputs[i];
    input.plain = Load(files[i]);
    input.enciphered.assign(input.plain.size(), 0);
    Crypt::CipherStream(Crypt::DefaultKey(), Crypt::Mode::Encipher).Run(input.plain, input.enciphered.data());
    input.plainStream.assign(deflateBound(nullptr, static_cast<uLong>(input.plain.size())) + 64, 0);
    input.cipherStream.assign(input.plainStream.size(), 0);
    totalBytes += input.plain.size();
  }
  // Inflate into a buffer already touched, so that page faults stay out
  // of the timed region; the result is checked after it.
  auto timeInflate = [&](const Bytes Input::*stream, const std::size_t Input::*length, const Bytes Input::*expect) {
    double total = 0;
    for (Input& in : inputs) {
      Bytes out(in.plain.size(), 0);
      const auto start = Clock::now();
      Inflate(in.*stream, in.*length, out);
      total += std::chrono::duration<double>(Clock::now() - start).count();
      if (out != in.*expect) Fail("inflate did not give the bytes back");
    }
    return total;
  };
  std::vector<double> deflateCipher, inflateCipher, deflatePlain, inflatePlain, writeSync;
  for (int r = 0; r < repeat; ++r) {
    deflateCipher.push_back(
        Time(inputs, [](Input& in, std::size_t) { in.cipherStreamLength = Deflate(in.enciphered, in.cipherStream); }));
    deflatePlain.push_back(
        Time(inputs, [](Input& in, std::size_t) { in.plainStreamLength = Deflate(in.plain, in.plainStream); }));
    inflateCipher.push_back(timeInflate(&Input::cipherStream, &Input::cipherStreamLength, &Input::enciphered));
    inflatePlain.push_back(timeInflate(&Input::plainStream, &Input::plainStreamLength, &Input::plain));
    const std::string base = (std::filesystem::path(dir) / "floor-write-").string();
    writeSync.push_back(Time(
        inputs, [&](Input& in, std::size_t i) { WriteAndSync(base + std::to_string(i), in.plain); },
        [&](Input&, std::size_t i) { std::filesystem::remove(base + std::to_string(i)); }));
    for (std::size_t i = 0; i < inputs.size(); ++i) std::filesystem::remove(base + std::to_string(i));
  }

  std::uint64_t cipherStreamBytes = 0, plainStreamBytes = 0;
  for (const Input& in : inputs) {
    cipherStreamBytes += in.cipherStreamLength;
    plainStreamBytes += in.plainStreamLength;
  }
  std::printf("# name median run1 run2 ... (seconds, summed over the files)\n");
  std::printf("zlib_version %s\n", zlibVersion());
  std::printf("files %zu\n", inputs.size());
  std::printf("bytes %llu\n", static_cast<unsigned long long>(totalBytes));
  std::printf("deflate_enciphered_bytes %llu\n", static_cast<unsigned long long>(cipherStreamBytes));
  std::printf("deflate_plain_bytes %llu\n", static_cast<unsigned long long>(plainStreamBytes));
  Print("deflate_enciphered", deflateCipher);
  Print("inflate_enciphered", inflateCipher);
  Print("deflate_plain", deflatePlain);
  Print("inflate_plain", inflatePlain);
  Print("write_fsync", writeSync);
  return 0;
}
