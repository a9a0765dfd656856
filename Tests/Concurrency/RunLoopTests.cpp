#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Concurrency/Executor.hpp"

namespace velloran {
namespace {

// Serves `loop` on a thread of its own and waits, for a bounded time, for `run()` to return. A run
// that does not return is stopped from here, so that a regression fails instead of hanging.
bool runReturns(RunLoop& loop) {
  std::promise<void> returned;
  auto future = returned.get_future();
  std::thread runner([&] {
    loop.run();
    returned.set_value();
  });
  const bool ended = future.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!ended) loop.stop();
  runner.join();
  return ended;
}

TEST(RunLoopTest, AStopBeforeRunEndsItOnceTheJobsQueuedBeforeTheStopHaveRun) {
  const auto loop = RunLoop::make();
  std::vector<int> ran;
  loop->enqueue([&] {
    ran.push_back(1);
    loop->enqueue([&] { ran.push_back(3); });
  });
  loop->enqueue([&] { ran.push_back(2); });
  loop->stop();
  ASSERT_TRUE(runReturns(*loop)) << "run() forgot the stop that came before it";
  EXPECT_EQ(ran, (std::vector<int>{1, 2})) << "a job queued after the stop waits for the next run";

  // The stop is used up: the next run serves until a stop of its own, here from one of its jobs.
  loop->enqueue([&] {
    ran.push_back(4);
    loop->stop();
  });
  loop->enqueue([&] { ran.push_back(5); });
  ASSERT_TRUE(runReturns(*loop));
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST(RunLoopTest, AStopFromAnotherThreadEndsAnIdleRun) {
  const auto loop = RunLoop::make();
  std::promise<void> serving;
  loop->enqueue([&] { serving.set_value(); });
  std::thread stopper([&] {
    serving.get_future().wait_for(std::chrono::seconds(10));
    loop->stop();
  });
  EXPECT_TRUE(runReturns(*loop));
  stopper.join();
}

}  // namespace
}  // namespace velloran
