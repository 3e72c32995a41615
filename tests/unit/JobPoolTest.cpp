// The pool that a large file's jobs run on: every job runs once, callers
// share it, a caller may have several batches out and waits for the oldest,
// and a job that throws reaches its caller once all are done.
#include "engine/JobPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

TEST(JobPool, RunsEveryJobOnceForEveryCaller) {
  Kelve::JobPool pool(3);
  std::vector<std::thread> callers;
  std::vector<std::vector<std::atomic<int>>> runs(4);
  for (auto& counts : runs) counts = std::vector<std::atomic<int>>(500);
  for (std::size_t c = 0; c < runs.size(); ++c) {
    callers.emplace_back([&, c] {
      for (int round = 0; round < 5; ++round) pool.Run(runs[c].size(), [&](std::size_t i) { ++runs[c][i]; });
    });
  }
  for (auto& caller : callers) caller.join();
  for (const auto& counts : runs)
    for (const auto& count : counts) EXPECT_EQ(count.load(), 5);
}

TEST(JobPool, AJobThatThrowsReachesItsCallerAfterTheOthersRan) {
  for (const std::size_t helpers : {std::size_t{0}, std::size_t{2}}) {
    Kelve::JobPool pool(helpers);
    std::atomic<int> ran{0};
    EXPECT_THROW(pool.Run(50,
                          [&](std::size_t i) {
                            ++ran;
                            if (i == 7) throw std::runtime_error("job 7");
                          }),
                 std::runtime_error);
    EXPECT_EQ(ran.load(), 50);
    pool.Run(3, [&](std::size_t) { ++ran; });
    EXPECT_EQ(ran.load(), 53);
  }
}

TEST(JobPool, EachWaitIsForTheOldestBatchStillOut) {
  for (const std::size_t helpers : {std::size_t{0}, std::size_t{3}}) {
    Kelve::JobPool pool(helpers);
    Kelve::JobPool::Runner runner(&pool);
    std::vector<std::atomic<int>> done(3);
    for (std::size_t b = 0; b < done.size(); ++b) {
      runner.Start(200, [&, b](std::size_t i) {
        ++done[b];
        if (b == 1 && i == 9) throw std::runtime_error("batch 1");
      });
    }
    runner.Start(0, [](std::size_t) { FAIL() << "a batch of no jobs runs none"; });
    runner.Wait();
    EXPECT_EQ(done[0].load(), 200);
    EXPECT_THROW(runner.Wait(), std::runtime_error);
    EXPECT_EQ(done[1].load(), 200);
    runner.Wait();
    EXPECT_EQ(done[2].load(), 200);
    runner.Wait();
    runner.Wait();  // none left
  }
}

}  // namespace
