// How a stage of the format hands batches of jobs to threads it does not
// own: the engine's pool of lanes, or the calling thread alone.
#pragma once

#include <cstddef>
#include <functional>

namespace Deflate {

// Runs batches of jobs for one user. Several may be started before the
// first is waited for; their jobs are taken in the order they were started.
class JobRunner {
 public:
  virtual ~JobRunner() = default;
  // Hands job(0) to job(count - 1) to the runner's threads, and may return
  // before they have run.
  virtual void Start(std::size_t count, std::function<void(std::size_t)> job) = 0;
  // Runs what is left of the oldest batch not yet waited for on the calling
  // thread, waits for the rest of it, and throws what one of its jobs threw.
  virtual void Wait() = 0;
};

// Runs every job at Start, in order, on the calling thread.
class InOrder : public JobRunner {
 public:
  void Start(std::size_t count, std::function<void(std::size_t)> job) override {
    for (std::size_t i = 0; i < count; ++i) job(i);
  }
  void Wait() override {}
};

}  // namespace Deflate
