/*
 * Tests the coroutine Task type: awaiting a child gives its value or rethrows its error, a task
 * does not start until it is run or awaited, and cancellation set on a task is seen by the
 * children it awaits. Further tests move work between executors with hopTo and spawn, and require
 * a spawned task's frame to be destroyed before its handle reports done. A last test checks that
 * Mutex keeps a counter consistent across threads. The fixture supplies run, the loop executor and
 * the main executor that these checks refer to.
 */
#include <optional>
#include <stdexcept>
#include <thread>

#include "Concurrency/Mutex.hpp"
#include "Concurrency/Task.hpp"
#include "Tests/Concurrency/ConcurrencyFixture.hpp"

namespace velloran {
namespace {

using testing::ConcurrencyTest;

Task<int> answer() {
  co_return 42;
}

Task<int> doubled() {
  // The child's 42 is doubled after the await, so run must yield 84.
  co_return 2 * co_await answer();
}

Task<void> fails() {
  throw std::runtime_error("broken");
  // This co_return is never reached, but it makes the function a coroutine, so the throw happens
  // when the body runs rather than when fails() is called.
  co_return;
}

using TaskTest = ConcurrencyTest;

TEST_F(TaskTest, AwaitingRunsTheChildAndGivesItsValueOrError) {
  EXPECT_EQ(run(doubled()), 84);
  EXPECT_THROW(run(fails()), std::runtime_error);
}

TEST_F(TaskTest, TaskIsLazyUntilAwaited) {
  bool started = false;
  auto body = [&]() -> Task<void> {
    started = true;
    co_return;
  };
  Task<void> task = body();
  // Creating the task must not run its body.
  EXPECT_FALSE(started);
  run(std::move(task));
  EXPECT_TRUE(started);
}

TEST_F(TaskTest, AwaitedChildSharesTheCallersCancellation) {
  auto child = []() -> Task<bool> { co_return isCancelled(); };
  auto parent = [&]() -> Task<std::pair<bool, bool>> {
    // Before the cancel, the child sees no cancellation. After it, a new child awaited from the
    // same parent reports true, so the pair must be (false, true).
    const bool before = co_await child();
    (co_await currentTask())->cancel();
    co_return std::pair{before, co_await child()};
  };
  EXPECT_EQ(run(parent()), std::pair(false, true));
  // Outside any task, isCancelled reports false even after a task was cancelled.
  EXPECT_FALSE(isCancelled());  // outside any task
}

TEST_F(TaskTest, CheckCancellationThrowsOnlyWhenCancelled) {
  auto body = []() -> Task<int> {
    // This first check runs before the cancel, so it must not throw. If it threw, the error would
    // leave the body and run would throw instead of giving 1.
    checkCancellation();
    (co_await currentTask())->cancel();
    try {
      checkCancellation();
    } catch (const CancellationError&) {
      co_return 1;
    }
    // Reached only if the check after the cancel did not throw.
    co_return 0;
  };
  EXPECT_EQ(run(body()), 1);
}

TEST_F(TaskTest, HopsMoveTheTaskAndAwaitingReturnsToTheCallersExecutor) {
  auto actor = makeSerialExecutor("actor");
  auto onActor = [&]() -> Task<bool> {
    co_await hopTo(actor);
    // Evaluated after the hop, so it reports whether the child body really ran on the actor.
    co_return actor->isCurrent();
  };
  auto body = [&]() -> Task<std::pair<bool, bool>> {
    const bool ranOnActor = co_await onActor();
    // After onActor finishes on the actor, the parent must resume on the main executor, so both
    // entries must be true.
    co_return std::pair{ranOnActor, isOnMainExecutor()};
  };
  EXPECT_EQ(run(body()), std::pair(true, true));
}

TEST_F(TaskTest, SpawnedTaskRunsOnItsExecutorAndCanBeAwaitedAndCancelled) {
  auto pool = globalExecutor();
  auto work = [&]() -> Task<int> {
    // This expectation runs inside the spawned body, on a pool thread.
    EXPECT_TRUE(pool->isCurrent());
    co_return isCancelled() ? -1 : 7;
  };
  auto body = [&]() -> Task<int> {
    auto handle = spawn(pool, work());
    const int value = co_await handle.value();
    EXPECT_TRUE(isOnMainExecutor());
    co_return value;
  };
  EXPECT_EQ(run(body()), 7);

  // The loop has not run it yet when it is cancelled, so it starts cancelled.
  auto seesCancellation = []() -> Task<bool> { co_return isCancelled(); };
  // The handle is cancelled before the loop runs anything, so the body's first check already sees
  // the cancellation and result() must be true.
  auto handle = spawn(loop, seesCancellation());
  handle.cancel();
  loop->runUntil([&] { return handle.isDone(); });
  EXPECT_TRUE(handle.result());
}

TEST_F(TaskTest, SpawnedErrorReachesTheWaiter) {
  auto handle = spawn(loop, fails());
  loop->runUntil([&] { return handle.isDone(); });
  EXPECT_THROW(handle.result(), std::runtime_error);
}

Task<int> holdingValue(testing::FrameWitness) {
  co_return 7;
}

// A spawned task's by-value arguments live in its frame, which must be gone before the task
// counts as done and before `value()` resumes anyone.
TEST_F(TaskTest, ASpawnedTaskIsDoneOnlyOnceItsFrameIsGone) {
  std::optional<TaskHandle<int>> handle;
  std::optional<bool> doneWithFrameAlive;
  // The witness lives in the task's frame, and its callback records isDone when the frame is
  // destroyed. The comparison with false also fails if the callback never ran, because the
  // optional would then be empty.
  handle.emplace(spawn(
      loop, holdingValue(testing::FrameWitness([&] { doneWithFrameAlive = handle->isDone(); }))));
  loop->runUntil([&] { return handle->isDone(); });
  EXPECT_EQ(doneWithFrameAlive, false);
  EXPECT_EQ(handle->result(), 7);

  // On the pool, awaited from the loop: the waiter reads what the frame's destructor wrote, a race
  // unless the frame went first (ThreadSanitizer reports it; a plain build may see false).
  bool gone = false;
  auto waiter = [&]() -> Task<bool> {
    auto pooled =
        spawn(globalExecutor(), holdingValue(testing::FrameWitness([&] { gone = true; })));
    co_await pooled.value();
    co_return gone;
  };
  // true only if the pooled frame, and so the witness's callback, finished before value() resumed
  // the waiter.
  EXPECT_TRUE(run(waiter()));
}

// Four threads each add 1000 under the lock, so any lost update leaves the total below 4000.
TEST(MutexTest, GuardsItsStateAcrossThreads) {
  Mutex<int> counter(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) counter.withLock([](int& value) { ++value; });
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter.withLock([](int value) { return value; }), 4000);
}

}  // namespace
}  // namespace velloran
