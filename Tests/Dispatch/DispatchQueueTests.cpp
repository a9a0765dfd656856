/*
 * Tests a serial dispatch queue: jobs run one at a time in submission order, `isCurrent` is true
 * only inside that queue's own jobs, `asyncAfter` handles short, huge and negative delays, pending
 * jobs keep the queue alive, and separate queues run independently. The `drain` helper queues a
 * marker job and blocks until it runs, so every job submitted before it has finished. Each test
 * then reads its results from the test thread after `drain` or a future, so it needs no extra
 * locking.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "Platform/Dispatch/DispatchQueue.hpp"

namespace velloran::dispatchqueuetests {
namespace {

using namespace std::chrono_literals;

// Waits until every job submitted to `queue` so far has run.
void drain(DispatchQueue& queue) {
  // The promise lives on this frame; the wait below keeps it alive until the marker job has set
  // it.
  std::promise<void> done;
  queue.async([&] { done.set_value(); });
  done.get_future().wait();
}

TEST(DispatchQueueTests, RunsJobsOneAtATimeInSubmissionOrder) {
  const auto queue = DispatchQueue::make("app.corbelwick.velloran.tests");
  EXPECT_EQ(queue->label(), "app.corbelwick.velloran.tests");
  std::vector<int> order;  // touched only by the queue's jobs
  std::atomic<int> running = 0;
  std::atomic<bool> overlapped = false;
  for (int index = 0; index < 1000; ++index) {
    queue->async([&, index] {
      // `fetch_add` returns the previous count, so a nonzero value means another job was still
      // inside its body at the same moment.
      if (running.fetch_add(1) != 0) overlapped = true;
      order.push_back(index);
      running.fetch_sub(1);
    });
  }
  drain(*queue);
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(order.size(), 1000u);
  for (int index = 0; index < 1000; ++index) EXPECT_EQ(order[index], index);
}

TEST(DispatchQueueTests, JobsSubmittedByAJobQueueBehindThoseAlreadyWaiting) {
  const auto queue = DispatchQueue::make("q");
  std::vector<std::string> order;
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  // The gate holds the first job so "second" is already queued before "third" is submitted from
  // inside the running job.
  queue->async([&, opened] {
    opened.wait();
    order.push_back("first");
    queue->async([&] { order.push_back("third"); });
  });
  queue->async([&] { order.push_back("second"); });
  gate.set_value();
  // The first marker may be queued before "third". The second is queued only after the first job
  // has ended, so "third" is already ahead of it.
  drain(*queue);
  drain(*queue);
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "third"}));
}

TEST(DispatchQueueTests, IsCurrentOnlyInsideItsOwnJobs) {
  const auto queue = DispatchQueue::make("a");
  const auto other = DispatchQueue::make("b");
  EXPECT_FALSE(queue->isCurrent());
  std::promise<std::vector<bool>> seen;
  queue->async([&] {
    std::vector<bool> flags{queue->isCurrent(), other->isCurrent()};
    std::promise<bool> nested;
    // This yields false only when it runs on `other` and not on `queue`. The outer job blocks on
    // it, which works only because `other` runs apart from `queue`.
    other->async([&] { nested.set_value(queue->isCurrent() || !other->isCurrent()); });
    flags.push_back(nested.get_future().get());
    seen.set_value(flags);
  });
  EXPECT_EQ(seen.get_future().get(), (std::vector<bool>{true, false, false}));
}

TEST(DispatchQueueTests, AsyncAfterRunsOnTheQueueOnceTheDelayHasPassed) {
  const auto queue = DispatchQueue::make("timers");
  const auto start = std::chrono::steady_clock::now();
  std::promise<std::pair<std::chrono::steady_clock::duration, bool>> ran;
  queue->asyncAfter(20ms, [&] {
    ran.set_value({std::chrono::steady_clock::now() - start, queue->isCurrent()});
  });
  const auto [elapsed, onQueue] = ran.get_future().get();
  // Only a lower bound is checked, since scheduling may delay the job past 20ms.
  EXPECT_GE(elapsed, 20ms);
  EXPECT_TRUE(onQueue);

  // A delay past the clock's range waits forever instead of overflowing; a past one is at once.
  queue->asyncAfter(std::chrono::steady_clock::duration::max(), [] { ADD_FAILURE(); });
  std::promise<bool> immediate;
  // A negative delay of -1s is already past, so the job is due at once.
  queue->asyncAfter(-1s, [&] { immediate.set_value(queue->isCurrent()); });
  EXPECT_TRUE(immediate.get_future().get());
}

TEST(DispatchQueueTests, WaitingJobsKeepTheQueueAlive) {
  auto queue = DispatchQueue::make("kept");
  // The weak pointer lets the timer job see whether the queue still exists without keeping it
  // alive.
  const std::weak_ptr<DispatchQueue> watch = queue;
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  std::promise<std::string> label;
  // This blocker keeps the timer job from running before the test drops its reference below.
  queue->async([opened] { opened.wait(); });
  queue->asyncAfter(1ms, [&, watch] {
    const auto alive = watch.lock();
    label.set_value(alive ? alive->label() : "released");
  });
  // Both jobs are still pending here. "kept" means they held the queue alive; otherwise `lock`
  // yields null and "released" is reported.
  queue.reset();
  gate.set_value();
  EXPECT_EQ(label.get_future().get(), "kept");
}

// 8 producers each submit 500 jobs, 4000 in all. Only each producer's own order is checked, since
// producers may interleave freely.
TEST(DispatchQueueTests, ManyProducersKeepEachProducersOrder) {
  const auto queue = DispatchQueue::make("producers");
  constexpr int kProducers = 8;
  constexpr int kJobsEach = 500;
  std::vector<std::vector<int>> received(kProducers);  // touched only by the queue's jobs
  std::vector<std::thread> producers;
  for (int producer = 0; producer < kProducers; ++producer) {
    producers.emplace_back([&, producer] {
      for (int index = 0; index < kJobsEach; ++index) {
        queue->async([&, producer, index] { received[producer].push_back(index); });
      }
    });
  }
  // Joining first means every job is queued before the marker, so `drain` covers all 4000.
  for (auto& producer : producers) producer.join();
  drain(*queue);
  for (int producer = 0; producer < kProducers; ++producer) {
    ASSERT_EQ(received[producer].size(), static_cast<size_t>(kJobsEach));
    for (int index = 0; index < kJobsEach; ++index) EXPECT_EQ(received[producer][index], index);
  }
}

TEST(DispatchQueueTests, SeparateQueuesRunSideBySide) {
  // A job blocked on one queue does not hold up another queue.
  const auto blocked = DispatchQueue::make("blocked");
  const auto free = DispatchQueue::make("free");
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  blocked->async([opened] { opened.wait(); });
  std::promise<void> ran;
  free->async([&] { ran.set_value(); });
  // If both queues shared one worker, this wait would hang, because the blocked job's gate is
  // opened only afterwards.
  ran.get_future().wait();
  gate.set_value();
  drain(*blocked);
}

}  // namespace
}  // namespace velloran::dispatchqueuetests
