/*
 * Tests the Qt-backed main executor. Jobs enqueued from the main thread, from inside a running
 * job, or from another thread must all run later on the main thread, with each thread's jobs in
 * the order it gave them, and a closed executor must drop its jobs. main creates a
 * QCoreApplication and hands over to runTestsOnQtMainLoop, which installs a QtMainExecutor as the
 * main executor before the tests run. So mainExecutor() in each test returns it, and serveUntil
 * and serveQueuedJobs drive it by processing Qt events.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <memory>
#include <thread>
#include <vector>

#include "Concurrency/Executor.hpp"
#include "Tests/App/QtMainLoopTests.hpp"
#include "Velloran/QtMainExecutor.hpp"

namespace velloran {
namespace {

using apptest::serveQueuedJobs;
using apptest::serveUntil;

TEST(QtMainExecutorTest, JobsRunOnTheMainThreadInOrderAndNeverInsideTheEnqueuingCall) {
  const auto executor = mainExecutor();
  const auto mainThread = std::this_thread::get_id();
  std::vector<int> ran;
  executor->enqueue([&] {
    ran.push_back(1);
    EXPECT_TRUE(executor->isCurrent());
    // Enqueued from inside job 1. Jobs 2 and 3 are already queued by then, so this one must run
    // fourth.
    executor->enqueue([&] { ran.push_back(4); });
    EXPECT_EQ(ran, std::vector<int>{1}) << "not even on the main thread itself";
  });
  executor->enqueue([&] { ran.push_back(2); });
  std::thread([&] {
    executor->enqueue([&] {
      EXPECT_EQ(std::this_thread::get_id(), mainThread);
      ran.push_back(3);
    });
  }).join();
  // Nothing has run yet, because enqueue never runs a job inside the call, whether the caller is
  // the main thread or another thread.
  EXPECT_TRUE(ran.empty());
  EXPECT_FALSE(executor->isCurrent());
  // The expected order is 1, 2, 3, 4: job 3 was queued by the joined thread before the loop ran
  // job 1, and job 1 queued job 4 while it ran.
  ASSERT_TRUE(serveUntil([&] { return ran.size() == 4; }));
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4}));
}

// With 4 threads of 500 jobs each, 2000 jobs are counted in total. Each thread's list must read 0
// to 499, which rules out lost, repeated or reordered jobs within a thread. How the threads' jobs
// interleave is not checked.
TEST(QtMainExecutorTest, JobsFromManyThreadsRunOnceEachInTheOrderEachThreadGaveThem) {
  constexpr int kThreads = 4;
  constexpr int kJobs = 500;
  const auto executor = mainExecutor();
  // Touched by the jobs only, all on the main thread.
  std::vector<std::vector<int>> ran(kThreads);
  int total = 0;
  std::vector<std::thread> threads;
  for (int thread = 0; thread < kThreads; ++thread) {
    threads.emplace_back([&, thread] {
      for (int job = 0; job < kJobs; ++job) {
        executor->enqueue([&, thread, job] {
          ran[thread].push_back(job);
          ++total;
        });
      }
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(serveUntil([&] { return total == kThreads * kJobs; }));
  for (int thread = 0; thread < kThreads; ++thread) {
    std::vector<int> expected(kJobs);
    for (int job = 0; job < kJobs; ++job) expected[job] = job;
    EXPECT_EQ(ran[thread], expected) << "thread " << thread;
  }
}

TEST(QtMainExecutorTest, AClosedExecutorDropsItsQueuedAndLaterJobs) {
  // A fresh executor, not the installed main one, so closing it leaves the executor of the other
  // tests open.
  const auto executor = QtMainExecutor::make();
  // Both jobs capture the token. A use count back at 1 shows that the closed executor destroyed
  // the dropped closures instead of holding on to them.
  const auto token = std::make_shared<int>(0);
  bool ran = false;
  executor->enqueue([&ran, token] { ran = true; });
  executor->close();
  executor->enqueue([&ran, token] { ran = true; });
  // Ten rounds of event processing, enough for either job to have run had it not been dropped.
  serveQueuedJobs();
  EXPECT_FALSE(ran);
  EXPECT_EQ(token.use_count(), 1) << "the dropped jobs are gone, with what they held";
}

}  // namespace
}  // namespace velloran

// A QCoreApplication whose event loop is the main executor.
int main(int argc, char** argv) {
  // The application object must exist before runTestsOnQtMainLoop creates the executor that posts
  // to its event loop.
  QCoreApplication application(argc, argv);
  return velloran::apptest::runTestsOnQtMainLoop(argc, argv);
}
