/*
 * Tests for AsyncStream and AsyncThrowingStream, where a producer end yields and finishes and a
 * consumer coroutine pulls values with next() until it gets an empty result. The fixture's run
 * loop drives the consumers. The tests cover delivery order, the newest and oldest buffering
 * policies, and the reason passed to onTermination handlers. They also check that cancelling or
 * destroying the consumer ends the stream, and that values yielded on other threads arrive in each
 * producer's order.
 */
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Concurrency/AsyncStream.hpp"
#include "Tests/Concurrency/ConcurrencyFixture.hpp"

namespace velloran {
namespace {

using AsyncStreamTest = testing::ConcurrencyTest;
using Reasons = std::vector<TerminationReason>;

// Gathers values until next() gives an empty result, so the vector holds exactly what was
// delivered before the end.
template <class Stream>
Task<std::vector<int>> collect(Stream& stream) {
  std::vector<int> values;
  while (auto value = co_await stream.next()) values.push_back(*value);
  co_return values;
}

TEST_F(AsyncStreamTest, UnboundedStreamDeliversInOrderThenEndsOnceFinished) {
  Reasons reasons;
  auto [stream, producer] = AsyncStream<int>::makeStream();
  producer.onTermination([&](TerminationReason reason) { reasons.push_back(reason); });
  for (int i = 1; i <= 3; ++i) EXPECT_TRUE(producer.yield(i).isEnqueued());
  producer.finish();
  // A second finish is harmless: the handler still records a single finished reason.
  producer.finish();
  // Once finished, yield reports terminated and drops the value, so collect reads only 1, 2, 3.
  EXPECT_TRUE(producer.yield(4).isTerminated());
  EXPECT_EQ(run(collect(stream)), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(reasons, Reasons{TerminationReason::finished});
}

TEST_F(AsyncStreamTest, NewestPolicyKeepsOnlyTheLatestUnreadValues) {
  auto [stream, producer] = AsyncStream<int>::makeStream(BufferingPolicy::newest(1));
  // newest(1) holds one unread value: yielding 1 leaves 0 room, yielding 2 pushes 1 out as
  // dropped, and yielding 3 pushes out 2, so only 3 is read.
  EXPECT_EQ(producer.yield(1).remaining, 0u);
  const auto pushedOut = producer.yield(2);
  EXPECT_TRUE(pushedOut.isDropped());
  EXPECT_EQ(pushedOut.droppedValue, 1);
  producer.yield(3);
  producer.finish();
  EXPECT_EQ(run(collect(stream)), std::vector<int>{3});

  auto [oldest, oldestProducer] = AsyncStream<int>::makeStream(BufferingPolicy::oldest(2));
  oldestProducer.yield(1);
  oldestProducer.yield(2);
  // oldest(2) keeps the first two values and refuses the new one, so the dropped value is the 3
  // just yielded.
  EXPECT_EQ(oldestProducer.yield(3).droppedValue, 3);
  oldestProducer.finish();
  EXPECT_EQ(run(collect(oldest)), (std::vector<int>{1, 2}));
}

TEST_F(AsyncStreamTest, CancellingTheWaitingConsumerEndsItsWaitAndTerminatesTheStream) {
  Reasons reasons;
  auto [stream, producer] = AsyncStream<int>::makeStream();
  producer.onTermination([&](TerminationReason reason) { reasons.push_back(reason); });
  auto handle = spawn(loop, collect(stream));
  loop->drain();  // now waiting
  // Cancelling a consumer suspended in next() ends its wait with no value, so collect returns an
  // empty vector.
  handle.cancel();
  loop->runUntil([&] { return handle.isDone(); });
  EXPECT_TRUE(handle.result().empty());
  EXPECT_EQ(reasons, Reasons{TerminationReason::cancelled});
  EXPECT_TRUE(producer.yield(1).isTerminated());
}

TEST_F(AsyncStreamTest, CancelledConsumerStillTakesWhatWasBuffered) {
  auto [stream, producer] = AsyncStream<int>::makeStream();
  producer.yield(1);
  producer.yield(2);
  auto handle = spawn(loop, collect(stream));
  // Cancelled before it first runs, the consumer still takes both buffered values; the stream is
  // terminated for the producer only afterwards.
  handle.cancel();
  loop->runUntil([&] { return handle.isDone(); });
  EXPECT_EQ(handle.result(), (std::vector<int>{1, 2}));
  EXPECT_TRUE(producer.yield(3).isTerminated());
}

TEST_F(AsyncStreamTest, DestroyingTheConsumerTerminatesAsCancelled) {
  Reasons reasons;
  std::optional<AsyncStream<int>::Continuation> producer;
  {
    // The stream hands its producer end to the closure, which keeps a copy that outlives the
    // stream.
    AsyncStream<int> stream(BufferingPolicy::unbounded(), [&](auto continuation) {
      continuation.onTermination([&](TerminationReason reason) { reasons.push_back(reason); });
      producer = continuation;
    });
    producer->yield(1);
  }
  // Leaving the scope destroyed the consumer end, which counts as cancellation even though 1 was
  // never read.
  EXPECT_EQ(reasons, Reasons{TerminationReason::cancelled});
  EXPECT_TRUE(producer->yield(2).isTerminated());

  // A handler set after the end runs at once with the reason.
  producer->onTermination([&](TerminationReason reason) { reasons.push_back(reason); });
  EXPECT_EQ(reasons, (Reasons{TerminationReason::cancelled, TerminationReason::cancelled}));
}

// The consumer end is the stream's last owner here: its state must outlive the suspended wait
// (ASan reports a use after free otherwise).
TEST_F(AsyncStreamTest, DestroyingTheConsumerEndUnderAWaitingConsumerEndsTheWait) {
  Reasons reasons;
  auto stream =
      std::make_unique<AsyncStream<int>>(BufferingPolicy::unbounded(), [&](auto producer) {
        producer.onTermination([&](TerminationReason reason) { reasons.push_back(reason); });
      });
  auto consume = [&]() -> Task<bool> { co_return (co_await stream->next()).has_value(); };
  auto handle = spawn(loop, consume());
  loop->drain();  // now waiting
  ASSERT_FALSE(handle.isDone());
  // Drops the only owner while the task is suspended in next(); the wait must still end.
  stream.reset();
  loop->runUntil([&] { return handle.isDone(); });
  EXPECT_FALSE(handle.result()) << "the wait ends with the end of the stream";
  EXPECT_EQ(reasons, Reasons{TerminationReason::cancelled});
}

TEST_F(AsyncStreamTest, YieldingFromAnotherThreadResumesTheConsumerOnItsOwnExecutor) {
  auto [stream, producer] = AsyncStream<int>::makeStream();
  auto consume = [&, &stream = stream]() -> Task<bool> {
    const auto value = co_await stream.next();
    // The value comes from another thread, yet the consumer must resume on the run loop installed
    // as main executor.
    co_return value == 5 && isOnMainExecutor();
  };
  auto handle = spawn(loop, consume());
  loop->drain();
  std::thread([&producer = producer] { producer.yield(5); }).join();
  loop->runUntil([&] { return handle.isDone(); });
  EXPECT_TRUE(handle.result());
}

TEST_F(AsyncStreamTest, ThrowingStreamDeliversBufferedValuesThenTheErrorOnce) {
  auto [stream, producer] = AsyncThrowingStream<int>::makeStream();
  producer.yield(1);
  producer.finish(std::runtime_error("Reading failed"));
  auto consume = [&, &stream = stream]() -> Task<std::string> {
    std::string log;
    try {
      while (auto value = co_await stream.next()) log += std::to_string(*value) + ",";
    } catch (const std::runtime_error& error) {
      log += error.what();
    }
    // After the error has been thrown once, a further next() reports the end instead of
    // rethrowing.
    log += (co_await stream.next()).has_value() ? " more" : " end";
    co_return log;
  };
  EXPECT_EQ(run(consume()), "1,Reading failed end");
}

TEST_F(AsyncStreamTest, ManyProducersLoseNothingAndKeepEachProducersOrder) {
  constexpr int kProducers = 4;
  constexpr int kValues = 2000;
  auto [stream, producer] = AsyncStream<int>::makeStream();
  auto consume = [&, &stream = stream]() -> Task<bool> {
    std::vector<int> last(kProducers, -1);
    int count = 0;
    while (auto value = co_await stream.next()) {
      // Producer p sends p*kValues + i, so the quotient gives the producer and the remainder its
      // sequence number; 4001 is producer 2, number 1.
      const int who = *value / kValues;
      const int n = *value % kValues;
      if (n != last[who] + 1) co_return false;
      last[who] = n;
      // No producer calls finish, so the consumer stops itself after all 8000 values.
      if (++count == kProducers * kValues) co_return true;
    }
    co_return false;
  };
  auto handle = spawn(loop, consume());
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&producer = producer, p] {
      for (int i = 0; i < kValues; ++i) producer.yield(p * kValues + i);
    });
  }
  // The loop serves the consumer while the threads are still yielding.
  loop->runUntil([&] { return handle.isDone(); });
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(handle.result());
}

}  // namespace
}  // namespace velloran
