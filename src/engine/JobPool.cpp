/*
 * Runs batches of indexed jobs on helper threads and on the thread that waits for them. Post
 * queues a batch, Loop lets helpers take jobs from the oldest one, and Finish has the waiting
 * thread run what is left before it sleeps. One mutex guards the queue, the batches' counters and
 * the free lanes; it is released only while a job runs.
 */
#include "engine/JobPool.h"

#include <algorithm>

#include "engine/Budget.h"

namespace Kelve {

namespace {

// A helper's jobs parse and code pieces of data that live elsewhere.
constexpr std::size_t kHelperStack = 1u << 20;

}  // namespace

JobPool::JobPool(std::size_t helpers) {
  for (std::size_t i = 0; i < helpers; ++i) {
    auto thread = std::make_unique<platform::Thread>();
    if (!thread->Start([this] { Loop(); }, kHelperStack)) break;
    helpers_.push_back(std::move(thread));
  }
  // One lane more than the threads that started, for the caller: 3 helpers give 4 lanes, and
  // TakeLanes(8) then returns 4 and leaves none.
  freeLanes_ = helpers_.size() + 1;
}

std::size_t JobPool::TakeLanes(std::size_t wanted) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::size_t lanes = std::min(wanted, freeLanes_);
  if (lanes < 2) return 0;
  freeLanes_ -= lanes;
  return lanes;
}

void JobPool::GiveLanes(std::size_t lanes) {
  std::lock_guard<std::mutex> lock(mutex_);
  freeLanes_ += lanes;
}

JobPool::~JobPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  for (auto& helper : helpers_) helper->Join();
}

void JobPool::RunOne(Batch& batch, std::unique_lock<std::mutex>& lock) {
  const std::size_t index = batch.next++;
  // A batch leaves the queue as its last job is taken, not when it is done, so a queued batch
  // always has a job for Loop to take.
  if (batch.next == batch.count) batches_.erase(std::find(batches_.begin(), batches_.end(), &batch));
  lock.unlock();
  std::exception_ptr error;
  try {
    (*batch.job)(index);
  } catch (...) {
    error = std::current_exception();
  }
  lock.lock();
  if (error && !batch.error) batch.error = error;
  // Counted under the lock, as the last touch of the batch here: its waiter may destroy it once
  // the lock is free.
  if (++batch.done == batch.count) finished_.notify_all();
}

void JobPool::Post(Batch& batch) {
  std::lock_guard<std::mutex> lock(mutex_);
  batches_.push_back(&batch);
  // A single job wakes no helper, since the caller runs it in Finish.
  if (batch.count > 1 && !helpers_.empty()) wake_.notify_all();
}

void JobPool::Finish(Batch& batch) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (batch.next < batch.count) RunOne(batch, lock);
  finished_.wait(lock, [&] { return batch.done == batch.count; });
}

void JobPool::Run(std::size_t count, const std::function<void(std::size_t)>& job) {
  Runner runner(this);
  runner.Start(count, job);
  runner.Wait();
}

JobPool::Runner::~Runner() {
  // Jobs still out point into these entries, so they must end first; their exceptions are dropped.
  for (const auto& posted : posted_) pool_->Finish(posted->batch);
}

JobPool& JobPool::Runner::Pool() {
  if (pool_ == nullptr) pool_ = &budget_->Pool();
  return *pool_;
}

std::size_t JobPool::Runner::LanesRoom(std::size_t wanted) const {
  return budget_ != nullptr ? budget_->LanesRoom(wanted) : wanted;
}

std::size_t JobPool::Runner::Take(std::size_t wanted) { return Pool().TakeLanes(wanted); }

void JobPool::Runner::Release(std::size_t lanes) {
  if (lanes > 0) Pool().GiveLanes(lanes);
}

void JobPool::Runner::Start(std::size_t count, std::function<void(std::size_t)> job) {
  Pool();
  auto posted = std::make_unique<Posted>(Posted{std::move(job), Batch{nullptr, count, 0, 0, nullptr}});
  // Set only now that the job is at its final heap address, which growth of the deque does not
  // change.
  posted->batch.job = &posted->job;
  // A batch without jobs is only waited for.
  if (count > 0) pool_->Post(posted->batch);
  posted_.push_back(std::move(posted));
}

void JobPool::Runner::Wait() {
  if (posted_.empty()) return;
  // Taken off the queue before the rethrow, so the destructor does not finish it again.
  const std::unique_ptr<Posted> posted = std::move(posted_.front());
  posted_.pop_front();
  pool_->Finish(posted->batch);
  if (posted->batch.error) std::rethrow_exception(posted->batch.error);
}

void JobPool::Loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || !batches_.empty(); });
    if (stop_) return;
    RunOne(*batches_.front(), lock);
  }
}

}  // namespace Kelve
