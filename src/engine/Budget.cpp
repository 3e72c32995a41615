#include "engine/Budget.h"

#include <algorithm>

#include "engine/JobPool.h"

namespace Kelve {

namespace {

// What the run keeps for itself besides its files' descriptors: the
// standard streams, the terminal, a directory search, a file system's
// flush.
constexpr std::uint64_t kHandlesKept = 8;
// The address space one worker reserves: its thread's stack and its side
// threads', its buffers and zlib's state (about 3.2 MiB in all), with room
// to spare; and what the run needs besides (about 8.5 MiB).
constexpr std::uint64_t kAddressPerWorker = 8u << 20;
constexpr std::uint64_t kAddressKept = 16u << 20;
// The address space that a lane of a large file's encoder may take, by
// measurement with room to spare, and what is kept free beside them.
constexpr std::uint64_t kLaneRoom = 16u << 20;
constexpr std::uint64_t kKeptRoom = 64u << 20;
constexpr unsigned kMostWorkers = 8;

std::uint64_t Less(std::uint64_t room, std::uint64_t kept) {
  if (room == platform::kUnlimited) return room;
  return room > kept ? room - kept : 0;
}

}  // namespace

Budget::Budget() : Budget(platform::RoomLeft(), platform::UsableHardwareThreads()) {}

Budget::Budget(platform::ProcessRoom room, unsigned cpus)
    : handles_(Less(room.fileHandles, kHandlesKept)), address_(room.addressSpace), cpus_(std::max(cpus, 1u)) {}

Budget::~Budget() = default;

unsigned Budget::Workers(unsigned asked) const {
  if (asked != 0) return asked;
  std::uint64_t count = std::min(cpus_, kMostWorkers);
  if (handles_ != platform::kUnlimited) count = std::min(count, handles_ / kHandlesPerFile);
  if (address_ != platform::kUnlimited) count = std::min(count, Less(address_, kAddressKept) / kAddressPerWorker);
  return static_cast<unsigned>(count);
}

std::size_t Budget::GroupFiles(std::size_t workers, std::size_t most) const {
  if (handles_ == platform::kUnlimited) return most;
  const std::uint64_t used = workers * kHandlesPerFile;
  const std::uint64_t fit = handles_ > used ? (handles_ - used) / kHandlesPerReadyFile : 0;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(fit, 1, std::max<std::size_t>(most, 1)));
}

bool Budget::HandlesFit(std::uint64_t inHand, std::uint64_t waiting) const {
  if (handles_ == platform::kUnlimited || inHand + waiting <= 1) return true;
  return inHand * kHandlesPerFile + waiting * kHandlesPerReadyFile <= handles_;
}

std::size_t Budget::LanesRoom(std::size_t wanted) const {
  // The room that is left now, since the workers' files take theirs as they
  // go.
  const std::uint64_t room = platform::RoomLeft().addressSpace;
  if (room == platform::kUnlimited) return wanted;
  return static_cast<std::size_t>(std::min<std::uint64_t>(wanted, Less(room, kKeptRoom) / kLaneRoom));
}

std::size_t Budget::Lanes() const { return std::min<std::size_t>(cpus_, JobPool::kMostLanes); }

bool Budget::TakeSharedName(const std::string& directory) {
  const std::lock_guard<std::mutex> lock(mutex_);
  return names_.insert(directory).second;
}

void Budget::GiveSharedName(const std::string& directory) {
  const std::lock_guard<std::mutex> lock(mutex_);
  names_.erase(directory);
}

JobPool& Budget::Pool() {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (!pool_) pool_ = std::make_unique<JobPool>(std::min<std::size_t>(cpus_ - 1, JobPool::kMostLanes - 1));
  return *pool_;
}

}  // namespace Kelve
