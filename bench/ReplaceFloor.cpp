// The floor under a safe in-place replace of many small files in one folder:
// only the system calls such a replace needs, on the same files in the same
// folder, with nothing kelved in between.
//
//   tessaloc_replace_floor [--repeat N] [--group N] [--threads T]
//                          [--dir-changes one|spread] [--out-size-delta D] DIR
//
// DIR is a scratch folder of plain files: every regular file directly in it
// whose name does not end in .bak or .qtx. Their bytes are kept in memory
// (256 MiB at most in all) and written back before every repetition and
// after the last, untimed, with the folder flushed and any name.bak and
// name.qtx of theirs removed, so that every repetition starts from the same
// folder and the folder ends holding what it held.
//
// Timed, per repetition, over all the files:
//
//   each file      opened read-write and locked (flock, exclusive, without
//                  waiting), fstat'ed for its mode and size, read whole;
//                  name.bak made as a hard link to it; name.qtx created
//                  (exclusive, with the file's mode) and K bytes written to
//                  it: the file's bytes, then zeros. K is the file's size
//                  plus D (--out-size-delta, default 12: what a kelve adds
//                  to a small file). Both descriptors stay open.
//   each group     one flush of the data (syncfs on the folder, or, where
//   of G files     there is no syncfs, an fsync of each name.qtx), an fsync
//   (--group,      of the folder, every name.qtx renamed over its name, an
//   default 512)   fsync of the folder, every name.bak removed, and then the
//                  group's descriptors closed.
//
// The files' own steps are spread over T threads (--threads), which take
// the files in order, each file whole, and run ahead of the commits by at
// most two groups; one more thread commits each group as soon as its files
// are all done, so that the commits overlap the next files, as the
// program's do. The renames, the removals and the closes are that thread's
// (--dir-changes one), or it shares them out to the T threads, which take
// them before their next file (spread); the flushes are its own either way.
// With T 1 and the
// changes from one thread, a single thread does it all: each group's files,
// then its commit, in turn. Without --threads, T takes 1, 2, 4 and 8, each
// capped at the CPUs this process may run on; without --dir-changes, both
// ways are run. The repetitions go round the ways in turn.
//
// Output, one figure a line: `name median run1 run2 ...` in seconds, for the
// wall-clock time of each way (replace_tT_MODE) and for the process's CPU
// time, user and system, over the same span (replace_tT_MODE_cpu; the
// kernel's own writeback and journal threads are not in it); then `best
// SECONDS NAME`, the way of the lowest median, and `best_one_thread_cpu
// SECONDS`, the CPU time of one thread doing it all (T 1, one). Lines
// starting with `#` are comments.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FloorOutput.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kMaxBytes = 256ull << 20;

// The folder's name, for the messages.
std::string folder;
// Set while the folder may hold other bytes than it did: from the start of a
// timed run to the end of the restore after it.
std::atomic<bool> folderChanged{false};
std::mutex failLock;

// A worker thread may fail while the others run: the message goes out once
// and the process ends at once, since std::exit would tear down what the
// other threads still use.
[[noreturn]] void Fail(const std::string& what) {
  std::lock_guard<std::mutex> hold(failLock);
  std::fflush(stdout);
  std::cerr << "tessaloc_replace_floor: " << what << "\n";
  if (folderChanged)
    std::cerr << "tessaloc_replace_floor: " << folder
              << " is left half done: a name may hold other bytes than it did, and name.bak (its own bytes) or "
                 "name.qtx may be left\n";
  std::_Exit(1);
}

// A system call failed on `name`, a name in the folder (or the folder).
[[noreturn]] void Failed(const char* call, const std::string& name) {
  const int error = errno;
  Fail(std::string(call) + " " + (name.empty() ? folder : folder + "/" + name) + ": " + std::strerror(error));
}

void WriteAll(int fd, const std::uint8_t* data, std::size_t size, const std::string& name) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      Failed("write", name);
    }
    done += static_cast<std::size_t>(n);
  }
}

// Reads to the end of the file into `buffer`; a file that fills the whole
// `room` has grown since it was loaded.
std::size_t ReadWhole(int fd, std::uint8_t* buffer, std::size_t room, const std::string& name) {
  std::size_t done = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer + done, room - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      Failed("read", name);
    }
    if (n == 0) return done;
    done += static_cast<std::size_t>(n);
    if (done == room) Fail(folder + "/" + name + " has grown since it was loaded");
  }
}

// One flush of the data of the folder's file system. False, with errno,
// where the system has no syncfs.
bool SyncFs(int dirFd) {
#ifdef __linux__
  return ::syncfs(dirFd) == 0;
#else
  (void)dirFd;
  errno = ENOSYS;
  return false;
#endif
}

struct File {
  std::string name;
  std::string backup;     // name.bak
  std::string temporary;  // name.qtx
  Bytes original;
  mode_t mode = 0;
  // Open from a file's own steps to the end of its group.
  int fd = -1;
  int temporaryFd = -1;
};

struct Options {
  int repeat = 3;
  std::size_t group = 512;
  int threads = 0;   // 0: each of 1, 2, 4 and 8, capped at the CPUs
  int dirMode = -1;  // -1: both; 0: one; 1: spread
  long long outSizeDelta = 12;
};

struct Way {
  int threads = 1;
  bool spread = false;
  std::string Name() const { return "replace_t" + std::to_string(threads) + (spread ? "_spread" : "_one"); }
};

// Waits on a condition variable rather than spinning as std::barrier may:
// a thread waiting out another's group steps should cost no CPU time.
class Barrier {
 public:
  explicit Barrier(int count) : count_(count) {}
  void Wait() {
    std::unique_lock<std::mutex> hold(lock_);
    const std::uint64_t round = round_;
    if (++arrived_ == count_) {
      arrived_ = 0;
      ++round_;
      hold.unlock();
      wake_.notify_all();
      return;
    }
    wake_.wait(hold, [&] { return round_ != round; });
  }

 private:
  std::mutex lock_;
  std::condition_variable wake_;
  const int count_;
  int arrived_ = 0;
  std::uint64_t round_ = 0;
};

std::vector<File> Load(int dirFd) {
  DIR* listing = ::fdopendir(::dup(dirFd));
  if (listing == nullptr) Failed("fdopendir", "");
  std::vector<File> files;
  auto endsIn = [](const std::string& name, const char* end) {
    const std::size_t n = std::strlen(end);
    return name.size() >= n && name.compare(name.size() - n, n, end) == 0;
  };
  std::uint64_t total = 0;
  errno = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || endsIn(name, ".bak") || endsIn(name, ".qtx")) continue;
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) Failed("fstatat", name);
    if (!S_ISREG(st.st_mode)) continue;
    total += static_cast<std::uint64_t>(st.st_size);
    if (total > kMaxBytes) Fail(folder + " holds more than 256 MiB of files: they are kept in memory");
    File file;
    file.name = name;
    file.backup = name + ".bak";
    file.temporary = name + ".qtx";
    file.mode = st.st_mode & 07777;
    files.push_back(std::move(file));
    errno = 0;
  }
  if (errno != 0) Failed("readdir", "");
  ::closedir(listing);
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.name < b.name; });
  for (File& file : files) {
    const int fd = ::openat(dirFd, file.name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) Failed("openat", file.name);
    struct stat st {};
    if (::fstat(fd, &st) != 0) Failed("fstat", file.name);
    file.original.assign(static_cast<std::size_t>(st.st_size) + 1, 0);
    file.original.resize(ReadWhole(fd, file.original.data(), file.original.size(), file.name));
    if (::close(fd) != 0) Failed("close", file.name);
  }
  return files;
}

// Puts the folder back as it was loaded: any name.bak and name.qtx of the
// files removed, every file rewritten with its own bytes, all of it flushed.
void Restore(std::vector<File>& files, int dirFd, bool bySyncfs) {
  folderChanged = true;
  for (File& file : files) {
    for (const std::string* left : {&file.backup, &file.temporary})
      if (::unlinkat(dirFd, left->c_str(), 0) != 0 && errno != ENOENT) Failed("unlinkat", *left);
    const int fd = ::openat(dirFd, file.name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, file.mode);
    if (fd < 0) Failed("openat", file.name);
    WriteAll(fd, file.original.data(), file.original.size(), file.name);
    if (::fchmod(fd, file.mode) != 0) Failed("fchmod", file.name);
    if (!bySyncfs && ::fsync(fd) != 0) Failed("fsync", file.name);
    if (::close(fd) != 0) Failed("close", file.name);
  }
  if (bySyncfs && !SyncFs(dirFd)) Failed("syncfs", "");
  if (::fsync(dirFd) != 0) Failed("fsync", "");
  folderChanged = false;
}

// After the last restore: every file holds its own bytes and has no
// name.bak or name.qtx beside it.
void Check(const std::vector<File>& files, int dirFd) {
  Bytes buffer;
  for (const File& file : files) {
    for (const std::string* left : {&file.backup, &file.temporary}) {
      struct stat st {};
      if (::fstatat(dirFd, left->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) Fail(folder + "/" + *left + " is left");
      if (errno != ENOENT) Failed("fstatat", *left);
    }
    const int fd = ::openat(dirFd, file.name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) Failed("openat", file.name);
    buffer.assign(file.original.size() + 1, 0);
    buffer.resize(ReadWhole(fd, buffer.data(), buffer.size(), file.name));
    if (::close(fd) != 0) Failed("close", file.name);
    if (buffer != file.original) Fail(folder + "/" + file.name + " does not hold its own bytes at the end");
  }
}

// A file's own steps, up to its name.qtx written; `scratch` is the thread's.
void Prepare(File& file, int dirFd, Bytes& scratch, long long outSizeDelta) {
  file.fd = ::openat(dirFd, file.name.c_str(), O_RDWR | O_CLOEXEC);
  if (file.fd < 0) Failed("openat", file.name);
  if (::flock(file.fd, LOCK_EX | LOCK_NB) != 0) Failed("flock", file.name);
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) Failed("fstat", file.name);
  const std::size_t room = std::min(scratch.size(), static_cast<std::size_t>(st.st_size) + 1);
  const std::size_t size = ReadWhole(file.fd, scratch.data(), room, file.name);
  if (::linkat(dirFd, file.name.c_str(), dirFd, file.backup.c_str(), 0) != 0) Failed("linkat", file.backup);
  file.temporaryFd =
      ::openat(dirFd, file.temporary.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, st.st_mode & 07777);
  if (file.temporaryFd < 0) Failed("openat", file.temporary);
  const long long wanted = static_cast<long long>(size) + outSizeDelta;
  const std::size_t out = wanted > 0 ? static_cast<std::size_t>(wanted) : 0;
  if (out > size) std::memset(scratch.data() + size, 0, out - size);
  WriteAll(file.temporaryFd, scratch.data(), out, file.temporary);
}

void FsyncTemporary(File& file) {
  if (::fsync(file.temporaryFd) != 0) Failed("fsync", file.temporary);
}

void Rename(File& file, int dirFd) {
  if (::renameat(dirFd, file.temporary.c_str(), dirFd, file.name.c_str()) != 0) Failed("renameat", file.temporary);
}

void RemoveBackup(File& file, int dirFd) {
  if (::unlinkat(dirFd, file.backup.c_str(), 0) != 0) Failed("unlinkat", file.backup);
}

void Close(File& file) {
  if (::close(file.temporaryFd) != 0) Failed("close", file.temporary);
  if (::close(file.fd) != 0) Failed("close", file.name);
  file.fd = file.temporaryFd = -1;
}

double CpuSeconds() {
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) Fail(std::string("getrusage: ") + std::strerror(errno));
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Sample {
  double wall = 0;
  double cpu = 0;
};

// The files' own steps run ahead of the commits by at most this many groups,
// as in the program, so that the descriptors held stay bounded.
constexpr std::size_t kGroupsAhead = 2;

// One timed replace of all the files, the way `way` says; the threads are
// made before the clock starts and joined after it stops.
//
// Every wait ends: the committer waits for a group's files, which the
// preparing threads take without waiting for anything but the commits two
// groups back, which it has made; a preparing thread waits for those
// commits, or at the end for the last; a shared step waits until each of
// its files is done, by whoever took it, and until no thread is still
// inside it, which none stays for longer than one file's step.
//
// As in the program, the commits overlap the files' own steps: `way.threads`
// threads take the files in order, each file's own steps whole, while one
// more thread commits each group as soon as its files are all prepared;
// only with one thread and the folder's changes from one, that thread takes
// each group's files and then its commit, in turn, alone. In
// the spread way, that thread hands each group's renames, and then its
// backups' removals with the closes, to the preparing threads as well, which
// take them before their next file; it takes its share too and goes on once
// all are done.
Sample Replace(std::vector<File>& files, int dirFd, bool bySyncfs, const Options& options, const Way& way,
               std::vector<Bytes>& scratch) {
  const std::size_t groupSize = options.group;
  const std::size_t groups = (files.size() + groupSize - 1) / groupSize;
  auto groupEnd = [&](std::size_t g) { return std::min((g + 1) * groupSize, files.size()); };
  std::unique_ptr<std::atomic<std::size_t>[]> prepared(new std::atomic<std::size_t>[groups]);
  for (std::size_t g = 0; g < groups; ++g) prepared[g] = 0;
  std::atomic<std::size_t> nextFile{0};
  std::mutex lock;
  std::condition_variable changed;
  // Groups whose commit is over; changed under `lock`.
  std::atomic<std::size_t> committed{0};
  // A step of the group being committed, shared out: the files first..last
  // by a counter, `left` of them not yet done. Its fields are set only
  // while it is closed and no thread is inside (users 0); `generation`
  // counts the shares opened, under `lock`.
  struct Shared {
    std::atomic<bool> open{false};
    std::atomic<int> users{0};
    std::size_t first = 0, last = 0;
    bool renames = true;  // else the backups' removals and the closes
    std::atomic<std::size_t> next{0}, left{0};
    std::uint64_t generation = 0;
  } shared;
  auto notify = [&] {
    const std::lock_guard<std::mutex> hold(lock);
    changed.notify_all();
  };
  // Takes what is left of the open share, if any.
  auto takeShared = [&] {
    shared.users.fetch_add(1);
    if (shared.open) {
      for (std::size_t i = shared.first + shared.next.fetch_add(1); i < shared.last;
           i = shared.first + shared.next.fetch_add(1)) {
        File& file = files[i];
        if (shared.renames) {
          Rename(file, dirFd);
        } else {
          RemoveBackup(file, dirFd);
          Close(file);
        }
        if (shared.left.fetch_sub(1) == 1) notify();
      }
    }
    if (shared.users.fetch_sub(1) == 1) notify();
  };
  auto share = [&](std::size_t first, std::size_t last, bool renames) {
    shared.first = first;
    shared.last = last;
    shared.renames = renames;
    shared.next = 0;
    shared.left = last - first;
    {
      const std::lock_guard<std::mutex> hold(lock);
      shared.open = true;
      ++shared.generation;
    }
    changed.notify_all();
    takeShared();
    std::unique_lock<std::mutex> hold(lock);
    changed.wait(hold, [&] { return shared.left == 0; });
    shared.open = false;
    changed.wait(hold, [&] { return shared.users == 0; });
  };
  // Waits until `done` says so, taking each share opened meanwhile.
  auto waitTaking = [&](auto done) {
    std::unique_lock<std::mutex> hold(lock);
    std::uint64_t taken = 0;
    while (!done()) {
      if (shared.generation != taken) {
        taken = shared.generation;
        hold.unlock();
        takeShared();
        hold.lock();
        continue;
      }
      changed.wait(hold);
    }
  };
  auto prepare = [&](int self) {
    for (;;) {
      if (shared.open) takeShared();
      const std::size_t i = nextFile.fetch_add(1);
      if (i >= files.size()) break;
      const std::size_t g = i / groupSize;
      if (g >= committed + kGroupsAhead) waitTaking([&] { return g < committed + kGroupsAhead; });
      Prepare(files[i], dirFd, scratch[static_cast<std::size_t>(self)], options.outSizeDelta);
      if (prepared[g].fetch_add(1) + 1 == groupEnd(g) - g * groupSize) notify();
    }
    // Once the last file is prepared, the commits may still share steps.
    waitTaking([&] { return committed == groups; });
  };
  auto commitGroup = [&](std::size_t g) {
    const std::size_t first = g * groupSize;
    const std::size_t last = groupEnd(g);
    if (bySyncfs) {
      if (!SyncFs(dirFd)) Failed("syncfs", "");
    } else {
      for (std::size_t i = first; i < last; ++i) FsyncTemporary(files[i]);
    }
    if (::fsync(dirFd) != 0) Failed("fsync", "");
    if (way.spread) {
      share(first, last, true);
    } else {
      for (std::size_t i = first; i < last; ++i) Rename(files[i], dirFd);
    }
    if (::fsync(dirFd) != 0) Failed("fsync", "");
    if (way.spread) {
      share(first, last, false);
    } else {
      for (std::size_t i = first; i < last; ++i) {
        RemoveBackup(files[i], dirFd);
        Close(files[i]);
      }
    }
    {
      const std::lock_guard<std::mutex> hold(lock);
      committed = g + 1;
    }
    changed.notify_all();
  };
  auto commit = [&] {
    for (std::size_t g = 0; g < groups; ++g) {
      {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [&] { return prepared[g] == groupEnd(g) - g * groupSize; });
      }
      commitGroup(g);
    }
  };
  // One thread alone takes each group's steps in turn: its files', then
  // its commit.
  const bool serial = way.threads == 1 && !way.spread;
  auto alone = [&] {
    for (std::size_t g = 0; g < groups; ++g) {
      for (std::size_t i = g * groupSize; i < groupEnd(g); ++i) {
        Prepare(files[i], dirFd, scratch[0], options.outSizeDelta);
      }
      commitGroup(g);
    }
  };
  Barrier ready(serial ? 2 : way.threads + 2);
  std::vector<std::thread> threads;
  if (serial) {
    threads.emplace_back([&] {
      ready.Wait();
      alone();
    });
  } else {
    for (int self = 0; self < way.threads; ++self)
      threads.emplace_back([&, self] {
        ready.Wait();
        prepare(self);
      });
    threads.emplace_back([&] {
      ready.Wait();
      commit();
    });
  }
  folderChanged = true;
  const double cpuStart = CpuSeconds();
  const auto start = Clock::now();
  ready.Wait();
  for (std::thread& thread : threads) thread.join();
  const auto stop = Clock::now();
  const double cpuStop = CpuSeconds();
  return {std::chrono::duration<double>(stop - start).count(), cpuStop - cpuStart};
}

using floor_output::Median;
using floor_output::Print;

void Usage() {
  std::cerr << "usage: tessaloc_replace_floor [--repeat N] [--group N] [--threads T] [--dir-changes one|spread]\n"
               "                              [--out-size-delta D] DIR\n";
  std::exit(2);
}

long long Number(const char* text, long long low, long long high) {
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < low || value > high) Usage();
  return value;
}

int Cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) Fail(std::string("sched_getaffinity: ") + std::strerror(errno));
  return std::max(1, CPU_COUNT(&set));
}

// A group holds two descriptors a file open at once, and the files may run
// ahead of the commits by two groups: more than the usual soft limit of 1024
// at the default group of 512.
void RaiseDescriptorLimit(std::size_t group) {
  const rlim_t needed = static_cast<rlim_t>(2 * (kGroupsAhead + 1) * group + 16);
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) Fail(std::string("getrlimit: ") + std::strerror(errno));
  if (limit.rlim_cur >= needed) return;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < needed)
    Fail("--group " + std::to_string(group) + " needs " + std::to_string(needed) +
         " descriptors open at once; the limit is " + std::to_string(limit.rlim_max));
  limit.rlim_cur = needed;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) Fail(std::string("setrlimit: ") + std::strerror(errno));
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::string dir;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--repeat" && i + 1 < argc) {
      options.repeat = static_cast<int>(Number(argv[++i], 1, 1000));
    } else if (arg == "--group" && i + 1 < argc) {
      options.group = static_cast<std::size_t>(Number(argv[++i], 1, 1 << 20));
    } else if (arg == "--threads" && i + 1 < argc) {
      options.threads = static_cast<int>(Number(argv[++i], 1, 1024));
    } else if (arg == "--dir-changes" && i + 1 < argc) {
      const std::string mode = argv[++i];
      if (mode == "one") {
        options.dirMode = 0;
      } else if (mode == "spread") {
        options.dirMode = 1;
      } else {
        Usage();
      }
    } else if (arg == "--out-size-delta" && i + 1 < argc) {
      options.outSizeDelta = Number(argv[++i], -(1ll << 30), 1ll << 30);
    } else if (!arg.empty() && arg[0] == '-') {
      Usage();
    } else if (dir.empty()) {
      dir = arg;
    } else {
      Usage();
    }
  }
  if (dir.empty()) Usage();
  folder = dir;

  const int cpus = Cpus();
  std::vector<Way> ways;
  std::vector<int> counts;
  if (options.threads > 0) {
    counts.push_back(options.threads);
  } else {
    for (int t : {1, 2, 4, 8})
      if (counts.empty() || std::min(t, cpus) != counts.back()) counts.push_back(std::min(t, cpus));
  }
  for (int t : counts)
    for (int mode : {0, 1})
      if (options.dirMode < 0 || options.dirMode == mode) ways.push_back({t, mode == 1});

  RaiseDescriptorLimit(options.group);
  // The new files take the old ones' modes exactly, as a replace must.
  ::umask(0);
  const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) Failed("open", "");
  std::vector<File> files = Load(dirFd);
  if (files.empty()) Fail(folder + " holds no plain files");
  std::uint64_t totalBytes = 0;
  std::size_t scratchSize = 1;
  for (const File& file : files) {
    totalBytes += file.original.size();
    const long long out = static_cast<long long>(file.original.size()) + options.outSizeDelta;
    scratchSize = std::max({scratchSize, file.original.size() + 1, static_cast<std::size_t>(std::max(out, 0ll))});
  }

  bool bySyncfs = SyncFs(dirFd);
  if (!bySyncfs && errno != ENOSYS) Failed("syncfs", "");

  std::printf("# files %zu bytes %llu group %zu cpus %d flush %s delta %lld\n", files.size(),
              static_cast<unsigned long long>(totalBytes), options.group, cpus, bySyncfs ? "syncfs" : "fsync",
              options.outSizeDelta);
  if (!bySyncfs) std::printf("# no syncfs here: each group's data flush is an fsync of each temporary file\n");
  std::printf("# name median run1 run2 ... (seconds; _cpu: user and system time of this process)\n");
  std::fflush(stdout);

  std::vector<std::vector<double>> walls(ways.size()), cpuTimes(ways.size());
  int most = 1;
  for (const Way& way : ways) most = std::max(most, way.threads);
  std::vector<Bytes> scratch(static_cast<std::size_t>(most), Bytes(scratchSize, 0));
  for (int r = 0; r < options.repeat; ++r) {
    for (std::size_t w = 0; w < ways.size(); ++w) {
      Restore(files, dirFd, bySyncfs);
      const Sample sample = Replace(files, dirFd, bySyncfs, options, ways[w], scratch);
      walls[w].push_back(sample.wall);
      cpuTimes[w].push_back(sample.cpu);
    }
  }
  Restore(files, dirFd, bySyncfs);
  Check(files, dirFd);
  ::close(dirFd);

  std::size_t best = 0;
  for (std::size_t w = 0; w < ways.size(); ++w) {
    Print(ways[w].Name(), walls[w]);
    Print(ways[w].Name() + "_cpu", cpuTimes[w]);
    if (Median(walls[w]) < Median(walls[best])) best = w;
  }
  std::printf("best %.6f %s\n", Median(walls[best]), ways[best].Name().c_str());
  bool oneThread = false;
  for (std::size_t w = 0; w < ways.size(); ++w)
    if (ways[w].threads == 1 && !ways[w].spread) {
      std::printf("best_one_thread_cpu %.6f\n", Median(cpuTimes[w]));
      oneThread = true;
    }
  if (!oneThread) std::printf("# best_one_thread_cpu wants a run with one thread and --dir-changes one\n");
  std::printf("# %s holds its files with their own bytes again, and no .bak or .qtx of theirs\n", folder.c_str());
  return 0;
}
