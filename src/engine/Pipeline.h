// The stages of one kelve or unkelve, pumped from a reader to a writer in one
// pass. The pipeline opens nothing itself. The byte cipher and zlib are both
// serial, so they run side by side: zlib on the calling thread, the cipher
// on a thread of its own, and the reads and writes on a third, joined by a
// few pieces in flight. Every piece is handed on in the order it came, so the
// bytes are those of a serial run; and the reads and writes are posted in an
// order that depends on the data alone, so they come in the same order on
// every run.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

#include "engine/Cause.h"
#include "engine/JobPool.h"
#include "format/Format.h"
#include "format/Jobs.h"
#include "platform/Fault.h"
#include "platform/Threads.h"

namespace Kelve {

// A thread that runs jobs one after another in the order they were posted.
// The thread is started by Start and ends with the object. A job's file
// operations count as those of the procedure that posted it. A job that
// throws is counted as run, and its fault is kept for the pass to see.
class SideWorker {
 public:
  SideWorker() = default;
  ~SideWorker();
  SideWorker(const SideWorker&) = delete;
  SideWorker& operator=(const SideWorker&) = delete;

  // Starts the thread unless it runs already; false when none can be had.
  [[nodiscard]] bool Start();
  // Queues a job; jobs are numbered from 1 in the order they are posted.
  // Counts it only once it is queued, so that a Post that throws leaves
  // nothing to wait for.
  void Post(std::function<void()> job);
  // Waits until job `number` and every job before it have run.
  void WaitFor(std::uint64_t number);
  // How many jobs have been posted; read by the posting thread only.
  std::uint64_t Posted() const { return posted_; }
  // The fault of the first job that threw since the last ClearFault.
  Cause Fault() const { return fault_; }
  void ClearFault() { fault_ = Cause::None; }

 private:
  void Loop();

  std::uint64_t posted_ = 0;
  std::mutex mutex_;  // guards queue_, done_ and stop_
  std::condition_variable wake_;
  std::condition_variable finished_;
  struct Job {
    std::function<void()> run;
    platform::FaultCounter* counter;
  };
  std::deque<Job> queue_;
  std::uint64_t done_ = 0;
  bool stop_ = false;
  std::atomic<Cause> fault_{Cause::None};
  platform::Thread thread_;
};

// Reads until the buffer is full or the source ends; `got` is the count.
using ReadFunction = std::function<bool(std::span<std::uint8_t> buffer, std::size_t& got)>;
using WriteFunction = std::function<bool(std::span<const std::uint8_t> bytes)>;

// Told how many bytes of the file a pass has read so far, between pieces.
using ProgressFunction = std::function<void(std::uint64_t done)>;

struct PassBuffers;

// The two threads a pass runs on beside the calling one, and the buffers its
// pieces are made in, kept from one pass to the next.
struct Workers {
  Workers();
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  SideWorker cipher;
  SideWorker files;
  // Where a large body is inflated on several lanes, it is read on this,
  // beside the writes on `files`.
  SideWorker reads;
  // Where a large file is compressed on several lanes, its pieces are
  // enciphered on these too, beside `cipher`.
  static constexpr std::size_t kMoreCiphers = 3;
  std::array<SideWorker, kMoreCiphers> moreCiphers;
  std::unique_ptr<PassBuffers> buffers;
  // A large file is compressed in `lanes` segments of `segment` bytes at a
  // time, run by `jobs`, where the zlib linked in allows it; with one lane,
  // or no runner, by zlib alone.
  std::size_t lanes = 1;
  std::size_t segment = kSegment;
  std::unique_ptr<JobPool::Runner> jobs;
  // The smallest file compressed so.
  std::uint64_t parallelFrom = kParallelFrom;

  // A large file's kelved body is inflated in chunks of this many of its
  // bytes, from the same size on, where this many lanes or more are free:
  // our decoder takes three times zlib's time, so that on fewer lanes zlib
  // beside the cipher's thread is faster (256 MiB on two CPUs: 1.8 s on
  // the lanes, 1.2 s so; on four, 1.1 s against 1.2 s).
  std::size_t inflateChunk = kInflateChunk;
  std::size_t inflateLanesFrom = kInflateLanesFrom;
  // Lanes that such a file gives back, beyond those, for its own threads:
  // the read ahead, the cipher's and the files'; with all 15 CPUs of the
  // pool decoding, they and the disk's flushes wait (256 MiB, on the disk,
  // six runs each: 0.55 to 0.61 s on 12 lanes, 0.59 to 1.04 s on 15).
  std::size_t inflateSpare = kInflateSpare;

  static constexpr std::size_t kSegment = 128u << 10;
  static constexpr std::size_t kInflateChunk = 448u << 10;
  static constexpr std::size_t kInflateLanesFrom = 4;
  static constexpr std::size_t kInflateSpare = 3;
  static constexpr std::uint64_t kParallelFrom = 4u << 20;
};

// A pass returns why it failed, None when it did not: FileAccess for a read
// that failed or a file whose size changed, CreateFile for a write that
// failed, Compress or Decompress for zlib and the container, Interrupted when
// it saw an interrupt between pieces, NotEnoughMemory or FileAccess for a job
// that threw.

// Writes the kelved form of a file: its header, then the scrambled container
// of the enciphered bytes. `prefix` holds the file's first bytes, already
// read; `size` is the file's size as opened, and the pass fails when the
// bytes read come to anything else.

[[nodiscard]] Cause KelveStream(std::span<const std::uint8_t> prefix, std::uint64_t size, const ReadFunction& read,
                                const WriteFunction& write, CheckPair check, std::size_t blockSize, Workers& workers,
                                const ProgressFunction& progress);

// Writes the plain bytes of a kelved file whose header has been read: the
// body is unscrambled, its container inflated and the result deciphered.
// `sizeHint`, the kelved file's size, decides whether the pass is worth the
// threads. With no `write`, every check runs and nothing is made of the
// inflated bytes: they are neither deciphered nor written.
[[nodiscard]] Cause UnkelveStream(const ReadFunction& read, const WriteFunction& write, CheckPair check,
                                  std::size_t blockSize, std::uint64_t sizeHint, Workers& workers,
                                  const ProgressFunction& progress);

}  // namespace Kelve
