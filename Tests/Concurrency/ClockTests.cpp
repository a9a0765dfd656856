/*
 * Tests for sleeping on a clock, where nap wraps sleep and turns a CancellationError into an
 * outcome. With ManualClock, time moves only through advance, so the tests can hit the exact
 * deadline and count pending timers. They check that a sleep registers one timer and that
 * cancellation removes it, even before the sleep has started. ContinuousClock is checked against
 * real elapsed time and for never going backwards.
 */
#include <chrono>

#include "Concurrency/Clock.hpp"
#include "Tests/Concurrency/ConcurrencyFixture.hpp"

namespace velloran {
namespace {

using namespace std::chrono_literals;
using SleepTest = testing::ConcurrencyTest;

enum class Outcome { slept, cancelled };

Task<Outcome> nap(Clock& clock, ContinuousClock::duration duration) {
  try {
    co_await sleep(duration, clock);
    co_return Outcome::slept;
  } catch (const CancellationError&) {
    co_return Outcome::cancelled;
  }
}

TEST_F(SleepTest, SleepEndsWhenTheClockReachesTheDeadline) {
  ManualClock clock;
  auto handle = spawn(loop, nap(clock, 500ms));
  loop->drain();
  EXPECT_EQ(clock.pendingTimers(), 1u);
  // At 499ms of 500 the sleep is still pending; the next 1ms reaches the deadline exactly.
  clock.advance(499ms);
  loop->drain();
  EXPECT_FALSE(handle.isDone());
  clock.advance(1ms);
  loop->runUntil([&] { return handle.isDone(); });
  EXPECT_EQ(handle.result(), Outcome::slept);
}

TEST_F(SleepTest, CancellationEndsASleepAtOnceAndDropsItsTimer) {
  ManualClock clock;
  auto handle = spawn(loop, nap(clock, 1h));
  loop->drain();
  handle.cancel();
  loop->runUntil([&] { return handle.isDone(); });
  EXPECT_EQ(handle.result(), Outcome::cancelled);
  EXPECT_EQ(clock.pendingTimers(), 0u);

  // Cancelled before the loop has run it, this sleep must still end as cancelled and leave no
  // timer behind.
  auto early = spawn(loop, nap(clock, 1h));
  early.cancel();
  loop->runUntil([&] { return early.isDone(); });
  EXPECT_EQ(early.result(), Outcome::cancelled);
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST_F(SleepTest, ContinuousClockSleepsAndWakesOnCancellation) {
  auto& clock = *continuousClock();
  const Instant before = ContinuousClock::now();
  EXPECT_EQ(run(nap(clock, 1ms)), Outcome::slept);
  // A real 1ms sleep must take at least 1ms of continuous time.
  EXPECT_GE(ContinuousClock::now() - before, 1ms);

  auto handle = spawn(loop, nap(clock, 1h));
  loop->drain();
  handle.cancel();
  loop->runUntil([&] { return handle.isDone(); });
  EXPECT_EQ(handle.result(), Outcome::cancelled);
}

TEST(ContinuousClockTest, NeverGoesBackwards) {
  auto previous = ContinuousClock::now();
  for (int i = 0; i < 1000; ++i) {
    const auto now = ContinuousClock::now();
    ASSERT_GE(now, previous);
    previous = now;
  }
}

}  // namespace
}  // namespace velloran
