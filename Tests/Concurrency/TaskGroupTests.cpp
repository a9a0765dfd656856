#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "Concurrency/AsyncStream.hpp"
#include "Concurrency/Clock.hpp"
#include "Concurrency/TaskGroup.hpp"
#include "Tests/Concurrency/ConcurrencyFixture.hpp"

namespace velloran {
namespace {

using TaskGroupTest = testing::ConcurrencyTest;

// Waits on a stream until it ends (by cancellation here), then records its name.
Task<void> waitForever(AsyncStream<int>& stream, std::vector<std::string>& log, std::string name) {
  int received = 0;
  while (co_await stream.next()) ++received;
  log.push_back(name + " ended" + (isCancelled() ? " cancelled" : ""));
}

TEST_F(TaskGroupTest, GroupWaitsForEveryChildAfterItsBody) {
  std::vector<std::string> log;
  auto [stream, producer] = AsyncStream<int>::makeStream();
  auto child = [&](std::string name) -> Task<void> {
    log.push_back(name);
    co_return;
  };
  auto body = [&]() -> Task<void> {
    co_await withDiscardingTaskGroup([&](TaskGroup& group) -> Task<void> {
      group.addTask(child("first"));
      group.addTask(child("second"));
      group.addTask(waitForever(stream, log, "waiter"));
      log.push_back("body");
      co_return;
    });
    log.push_back("group ended");
  };
  auto handle = spawn(loop, body());
  loop->drain();
  // Children start in the order they were added, after the body has handed control back.
  EXPECT_EQ(log, (std::vector<std::string>{"body", "first", "second"}));
  EXPECT_FALSE(handle.isDone());
  producer.finish();
  loop->runUntil([&] { return handle.isDone(); });
  EXPECT_EQ(log.back(), "group ended");
  EXPECT_EQ(log.at(3), "waiter ended");
}

TEST_F(TaskGroupTest, ChildrenInheritCancellationAndCancelAllStopsThem) {
  std::vector<std::string> log;
  auto [a, producerA] = AsyncStream<int>::makeStream();
  auto [b, producerB] = AsyncStream<int>::makeStream();
  auto body = [&]() -> Task<void> {
    co_await withDiscardingTaskGroup([&](TaskGroup& group) -> Task<void> {
      group.addTask(waitForever(a, log, "a"));
      group.addTask(waitForever(b, log, "b"));
      co_return;
    });
  };
  auto handle = spawn(loop, body());
  loop->drain();
  handle.cancel();  // the parent task: every child is cancelled with it
  loop->runUntil([&] { return handle.isDone(); });
  EXPECT_THAT(log, ::testing::UnorderedElementsAre("a ended cancelled", "b ended cancelled"));

  log.clear();
  auto [c, producerC] = AsyncStream<int>::makeStream();
  auto cancelling = [&]() -> Task<bool> {
    co_await withDiscardingTaskGroup([&](TaskGroup& group) -> Task<void> {
      group.addTask(waitForever(c, log, "c"));
      group.cancelAll();
      co_return;
    });
    co_return isCancelled();
  };
  EXPECT_FALSE(run(cancelling()));  // cancelAll does not reach the task that opened the group
  EXPECT_EQ(log, std::vector<std::string>{"c ended cancelled"});
}

TEST_F(TaskGroupTest, DiscardingGroupFailsWithTheFirstChildErrorAfterCancellingTheOthers) {
  std::vector<std::string> log;
  auto [stream, producer] = AsyncStream<int>::makeStream();
  auto failing = []() -> Task<void> {
    throw std::runtime_error("child failed");
    co_return;
  };
  auto body = [&]() -> Task<void> {
    co_await withDiscardingTaskGroup([&](TaskGroup& group) -> Task<void> {
      group.addTask(waitForever(stream, log, "sibling"));
      group.addTask(failing());
      co_return;
    });
  };
  EXPECT_THROW(run(body()), std::runtime_error);
  EXPECT_EQ(log, std::vector<std::string>{"sibling ended cancelled"});
}

TEST_F(TaskGroupTest, CollectingGroupReportsChildrenAsTheyEnd) {
  std::vector<std::string> log;
  auto [stream, producer] = AsyncStream<int>::makeStream();
  auto failing = []() -> Task<void> {
    throw std::runtime_error("pump failed");
    co_return;
  };
  // The first child to end decides; the other is cancelled and awaited.
  auto body = [&]() -> Task<std::string> {
    co_return co_await withTaskGroup([&](TaskGroup& group) -> Task<std::string> {
      group.addTask(waitForever(stream, log, "other"));
      group.addTask(failing());
      std::string first;
      try {
        co_await group.next();
        first = "normal";
      } catch (const std::runtime_error& error) {
        first = error.what();
      }
      group.cancelAll();
      co_return first;
    });
  };
  EXPECT_EQ(run(body()), "pump failed");
  EXPECT_EQ(log, std::vector<std::string>{"other ended cancelled"});

  auto empty = []() -> Task<bool> {
    co_return co_await withTaskGroup(
        [](TaskGroup& group) -> Task<bool> { co_return co_await group.next(); });
  };
  EXPECT_FALSE(run(empty()));
}

TEST_F(TaskGroupTest, FailingBodyCancelsAndAwaitsChildrenThenRethrows) {
  std::vector<std::string> log;
  auto [stream, producer] = AsyncStream<int>::makeStream();
  auto body = [&]() -> Task<void> {
    co_await withDiscardingTaskGroup([&](TaskGroup& group) -> Task<void> {
      group.addTask(waitForever(stream, log, "child"));
      throw std::logic_error("body failed");
      co_return;
    });
  };
  EXPECT_THROW(run(body()), std::logic_error);
  EXPECT_EQ(log, std::vector<std::string>{"child ended cancelled"});
}

TEST_F(TaskGroupTest, ChildrenOnThePoolRunConcurrently) {
  std::atomic<int> total{0};
  auto add = [&](int n) -> Task<void> {
    total += n;
    co_return;
  };
  auto body = [&]() -> Task<void> {
    co_await withDiscardingTaskGroup([&](TaskGroup& group) -> Task<void> {
      for (int i = 1; i <= 100; ++i) group.addTask(globalExecutor(), add(i));
      co_return;
    });
    EXPECT_TRUE(isOnMainExecutor());
  };
  run(body());
  EXPECT_EQ(total.load(), 5050);
}

}  // namespace
}  // namespace velloran
