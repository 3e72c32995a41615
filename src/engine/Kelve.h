// The kelve engine: the kelved file format and its password check bytes, the
// block scrambler, and the per-file kelve and unkelve procedures with the
// backup and rollback around them.
//
// A kelved file is the 6-byte signature, the check bytes P and Q, and then
// the compressed container of the enciphered file, scrambled with counters
// that start at P and Q. Nothing else is stored.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace Kelve {

inline constexpr std::array<std::uint8_t, 6> kSignature = {0x90, 0xB7, 0x8F, 0xB3, 0xC6, 0xE7};
inline constexpr std::size_t kHeaderSize = kSignature.size() + 2;

// True when the bytes begin with the whole signature.
bool IsKelved(std::span<const std::uint8_t> firstBytes);

struct CheckPair {
  std::uint8_t p;
  std::uint8_t q;
  bool operator==(const CheckPair&) const = default;
};

// P weights each password byte by its position from the front, Q by its
// position from the back, both added to their fixed start values mod 256.
CheckPair CheckBytes(std::string_view password);

enum class Direction { Kelve, Unkelve };

inline constexpr std::size_t kMinBufferSize = 10000;
inline constexpr std::size_t kMaxBufferSize = 999999;
inline constexpr std::size_t kDefaultBufferSize = kMinBufferSize;

// Transforms one whole block in place. The counters a and b run on across
// blocks; the choice between them restarts with every block.
void ScrambleBlock(std::span<std::uint8_t> block, std::uint8_t& a, std::uint8_t& b, Direction direction);

// The scrambler as a stage: the stream is cut into blocks of the buffer size
// counted from its first byte, so pieces of any size give the bytes of a
// block-by-block pass. It transforms in place and does no input or output.
class Scrambler {
 public:
  Scrambler(CheckPair check, std::size_t blockSize, Direction direction);
  void Run(std::span<std::uint8_t> data);

 private:
  std::uint8_t a_;
  std::uint8_t b_;
  std::size_t blockSize_;
  std::size_t position_ = 0;  // bytes of the current block already done
  Direction direction_;
};

// What one per-file operation ended with. The message is one of the fixed
// texts, so that an outcome can be made without allocating, also when
// memory has run out.
struct Outcome {
  bool success = false;
  std::string_view message;
  bool fatal = false;
};

class Transaction;
struct Workers;

// The state of one run: the password once asked for, the buffer size, the
// thread the byte cipher runs on, and the transaction of the file in hand.
// The batch run owns it.
class Engine {
 public:
  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Sets the block size of the scrambler.
  void SetBufferSize(std::size_t size);
  std::size_t BufferSize() const { return bufferSize_; }

  // An engine for one more worker of the batch run: the same password and
  // buffer size, and threads, buffers and a transaction of its own.
  std::unique_ptr<Engine> ForWorker() const;
  bool HasPassword() const { return !password_.empty(); }

  // What the password prompt gave: the password, and whether it was typed
  // the same the second time where it was asked twice.
  struct PasswordAnswer {
    std::string password;
    bool matched = true;
  };
  // Where the password comes from the first time a file needs it; the masked
  // prompt unless a caller says otherwise. `repeat` asks for it twice, as a
  // kelve does at a console.
  using PasswordReader = std::function<PasswordAnswer(bool repeat)>;
  void SetPasswordReader(PasswordReader reader);
  // A reader whose answer always matches.
  void SetPasswordReader(std::function<std::string()> reader);
  // Wipes the password cached for the run.
  void ForgetPassword();

  // Told, between pieces of the file in hand, how far its pass has got.
  using ProgressReport = std::function<void(std::uint64_t done, std::uint64_t total)>;
  void SetProgress(ProgressReport progress) { progress_ = std::move(progress); }

  [[nodiscard]] Outcome KelveFile(const std::string& path);
  [[nodiscard]] Outcome UnkelveFile(const std::string& path);

  // After a failed procedure: undoes what it did to the file, so that the
  // file's name holds what it held before and no side file is left.
  void Rollback(const std::string& path);

 private:
  [[nodiscard]] bool EnsurePassword(bool repeat);
  std::function<void(std::uint64_t)> ProgressOf(std::uint64_t total) const;
  Outcome NoPassword();
  Transaction& Begin(const std::string& path);
  Outcome Succeeded();

  std::string password_;
  PasswordReader passwordReader_;
  ProgressReport progress_;
  bool mismatched_ = false;
  std::size_t bufferSize_ = kDefaultBufferSize;
  std::unique_ptr<Workers> workers_;
  std::unique_ptr<Transaction> transaction_;
};

}  // namespace Kelve
