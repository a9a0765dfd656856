/*
 * Tests Broadcast, a shared holder of a current value. Each stream begins with the value present
 * when it subscribes, sends equal to the current value are skipped, and each stream keeps only its
 * newest unread value. Coroutine readers run on the fixture's loop through run, spawn, drain and
 * runUntil. The tests follow subscriber counts as streams are destroyed or cancelled. They also
 * cover reading after the holder is released, and sending and subscribing from other threads at
 * once.
 */
#include "Domain/Broadcast.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <type_traits>
#include <vector>

#include "Tests/Concurrency/ConcurrencyFixture.hpp"

namespace velloran {
namespace {

using BroadcastTest = testing::ConcurrencyTest;

// Streams find their holder through a weak reference, so a holder that is not shared would leave
// them nothing to unregister from: only the factory makes one.
static_assert(!std::is_constructible_v<Broadcast<int>, int>);
static_assert(!std::is_copy_constructible_v<Broadcast<int>>);
static_assert(std::is_same_v<decltype(Broadcast<int>::make(0)), std::shared_ptr<Broadcast<int>>>);

// Reads `count` values from the stream, then hands it back.
Task<std::vector<int>> read(AsyncStream<int>& stream, size_t count) {
  std::vector<int> values;
  while (values.size() < count) {
    auto value = co_await stream.next();
    // An empty optional ends the loop early, so the task returns fewer than count values.
    if (!value) break;
    values.push_back(*value);
  }
  co_return values;
}

TEST_F(BroadcastTest, NewStreamStartsWithTheCurrentValueAndEqualValuesAreNotSent) {
  auto holder = Broadcast<int>::make(0);
  auto stream = holder->stream();
  EXPECT_EQ(run(read(stream, 1)), std::vector<int>{0});
  holder->send(0);
  holder->send(1);
  holder->send(1);
  EXPECT_EQ(holder->value(), 1);
  EXPECT_EQ(run(read(stream, 1)), std::vector<int>{1});

  // Nothing more is buffered: the equal sends delivered nothing.
  auto pending = spawn(loop, read(stream, 1));
  loop->drain();
  EXPECT_FALSE(pending.isDone());
  // The reader was waiting on next; the test expects cancellation to let it finish normally, with
  // nothing read.
  pending.cancel();
  loop->runUntil([&] { return pending.isDone(); });
  EXPECT_TRUE(pending.result().empty());
}

TEST_F(BroadcastTest, SlowReaderSeesOnlyTheNewestValueAndDoesNotHoldUpOthers) {
  auto holder = Broadcast<int>::make(0);
  auto slow = holder->stream();
  auto fast = holder->stream();
  EXPECT_EQ(run(read(fast, 1)), std::vector<int>{0});
  for (int value : {1, 2, 3}) {
    holder->send(value);
    EXPECT_EQ(run(read(fast, 1)), std::vector<int>{value});
  }
  // Three values were sent while slow read nothing, yet it receives only 3. Each stream keeps just
  // the newest value, and fast never waited on slow.
  EXPECT_EQ(run(read(slow, 1)), std::vector<int>{3});
}

TEST_F(BroadcastTest, EndedStreamsAreRemovedAndLaterStreamsStillStartWithTheCurrentValue) {
  auto holder = Broadcast<int>::make(5);
  auto kept = holder->stream();
  {
    auto dropped = holder->stream();
    EXPECT_EQ(holder->subscriberCount(), 2u);
  }
  // Destroying a stream unregisters it at once, taking the count from 2 back to 1.
  EXPECT_EQ(holder->subscriberCount(), 1u);

  auto cancelled = holder->stream();
  auto reader = spawn(loop, read(cancelled, 2));
  loop->drain();
  reader.cancel();
  loop->runUntil([&] { return reader.isDone(); });
  // The reader got the initial 5 and was waiting for a second value when cancelled, so it returns
  // [5]. The count stays 1 although the cancelled stream object still exists: cancellation removed
  // it.
  EXPECT_EQ(reader.result(), std::vector<int>{5});
  EXPECT_EQ(holder->subscriberCount(), 1u);

  holder->send(6);
  auto late = holder->stream();
  EXPECT_EQ(run(read(late, 1)), std::vector<int>{6});
  EXPECT_EQ(run(read(kept, 1)), std::vector<int>{6});
}

TEST_F(BroadcastTest, StreamOutlivingItsHolderDeliversWhatIsBufferedThenWaits) {
  auto holder = Broadcast<int>::make(1);
  auto stream = holder->stream();
  holder->send(2);
  holder.reset();
  auto reader = spawn(loop, read(stream, 2));
  loop->drain();
  EXPECT_FALSE(reader.isDone());  // never finished by a holder that is gone
  reader.cancel();
  loop->runUntil([&] { return reader.isDone(); });
  // The 2 sent before the reset replaced the buffered 1, so the reader returns [2].
  EXPECT_EQ(reader.result(), std::vector<int>{2});
}

TEST_F(BroadcastTest, ConcurrentSendersAndSubscribersEndOnTheLatestValue) {
  auto holder = Broadcast<int>::make(0);
  constexpr int kLast = 2000;
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 1; i <= kLast; ++i) holder->send(i);
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 200; ++i) {
      auto stream = holder->stream();  // subscribes and leaves while values flow
    }
  });
  auto watcher = holder->stream();
  auto reader = [&]() -> Task<bool> {
    int previous = -1;
    for (;;) {
      auto value = co_await watcher.next();
      if (!value || *value < previous) co_return false;  // values never go back in time
      previous = *value;
      // Reaching kLast shows the final send was delivered even though intermediate values may be
      // skipped.
      if (previous == kLast) co_return true;
    }
  };
  auto handle = spawn(loop, reader());
  loop->runUntil([&] { return handle.isDone(); });
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(handle.result());
  // After both threads join, every short-lived stream from the second thread is gone, leaving only
  // watcher.
  EXPECT_EQ(holder->subscriberCount(), 1u);
}

}  // namespace
}  // namespace velloran
