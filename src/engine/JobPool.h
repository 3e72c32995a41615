// The threads that one large file's deflate jobs run on, shared by every
// worker of the run: a worker that has jobs posts them as a batch, runs them
// itself too, and returns once the batch is done. So a file in hand never
// waits for helpers that other files keep busy, and the threads of the run
// stay within the CPUs that the program may use.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "format/Jobs.h"
#include "platform/Threads.h"

namespace Kelve {

class Budget;

class JobPool {
  // One call's jobs.
  struct Batch {
    const std::function<void(std::size_t)>* job;
    std::size_t count;
    std::size_t next = 0;
    std::size_t done = 0;
    std::exception_ptr error;
  };

 public:
  // `helpers` threads beside the callers; fewer where the system gives
  // fewer, none at worst, and then every job runs on its caller.
  explicit JobPool(std::size_t helpers);
  ~JobPool();
  JobPool(const JobPool&) = delete;
  JobPool& operator=(const JobPool&) = delete;

  // More lanes than this do not pay: the joins between a file's segments
  // run on one thread.
  static constexpr std::size_t kMostLanes = 32;

  // One user's batches on a pool: `pool`, or the run's (its budget's), made
  // at the first batch. Each Wait is for the oldest batch still out. A job
  // that throws does not stop the others; the batch's first exception is
  // thrown by its Wait once all its jobs are done.
  class Runner : public Deflate::JobRunner {
   public:
    explicit Runner(JobPool* pool) : pool_(pool) {}
    explicit Runner(Budget* budget) : budget_(budget) {}
    ~Runner() override;
    void Start(std::size_t count, std::function<void(std::size_t)> job) override;
    void Wait() override;
    // Takes up to `wanted` of the pool's lanes, none unless two or more are
    // free; Release gives them back.
    std::size_t Take(std::size_t wanted);
    void Release(std::size_t lanes);
    // How many of `wanted` lanes the run's address space has room for.
    std::size_t LanesRoom(std::size_t wanted) const;

   private:
    JobPool& Pool();

    // A batch and the job it runs, which stays where the batch points.
    struct Posted {
      std::function<void(std::size_t)> job;
      Batch batch;
    };
    JobPool* pool_ = nullptr;
    Budget* budget_ = nullptr;
    std::deque<std::unique_ptr<Posted>> posted_;
  };

  // Runs job(0) to job(count - 1) and returns once every one has run.
  void Run(std::size_t count, const std::function<void(std::size_t)>& job);

  // The files compressed on the pool share its lanes, one for each of its
  // threads and the caller's: so their segments, and the memory they take,
  // stay within the CPUs, however many files are in hand.
  std::size_t TakeLanes(std::size_t wanted);
  void GiveLanes(std::size_t lanes);

 private:
  void Post(Batch& batch);
  void Finish(Batch& batch);
  void Loop();
  // Runs the next job of `batch`, with the lock held on entry and on exit.
  void RunOne(Batch& batch, std::unique_lock<std::mutex>& lock);

  std::mutex mutex_;  // guards batches_, stop_ and every batch
  std::condition_variable wake_;
  std::condition_variable finished_;
  std::deque<Batch*> batches_;  // those with jobs not yet taken
  bool stop_ = false;
  std::size_t freeLanes_ = 0;
  std::vector<std::unique_ptr<platform::Thread>> helpers_;
};

}  // namespace Kelve
