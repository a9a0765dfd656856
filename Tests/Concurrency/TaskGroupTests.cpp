#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ostream>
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
  auto body = [&, &stream = stream]() -> Task<void> {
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
  auto body = [&, &a = a, &b = b]() -> Task<void> {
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
  auto cancelling = [&, &c = c]() -> Task<bool> {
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
  auto body = [&, &stream = stream]() -> Task<void> {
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
  auto body = [&, &stream = stream]() -> Task<std::string> {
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
  auto body = [&, &stream = stream]() -> Task<void> {
    co_await withDiscardingTaskGroup([&](TaskGroup& group) -> Task<void> {
      group.addTask(waitForever(stream, log, "child"));
      throw std::logic_error("body failed");
      co_return;
    });
  };
  EXPECT_THROW(run(body()), std::logic_error);
  EXPECT_EQ(log, std::vector<std::string>{"child ended cancelled"});
}

// A child whose only way to end is the cancellation of its sleep, which it lets out.
Task<void> sleepsUntilCancelled(ManualClock& clock) {
  co_await sleep(std::chrono::hours(1), clock);
}

Task<void> failsAtOnce() {
  throw std::runtime_error("child failed");
  co_return;
}

// A sleeping child ends with CancellationError; what the group reports depends on who cancelled.
struct CancelledChildCase {
  std::string name;
  bool discarding;
  enum class Body { fails, cancelsAll, returns } body;
  bool siblingFails;
  bool parentCancelled;
  // What the task that opened the group sees: an error's text, or "returned".
  std::string outcome;
};

void PrintTo(const CancelledChildCase& given, std::ostream* out) {
  *out << given.name;
}

class TaskGroupCancelledChildTest : public TaskGroupTest,
                                    public ::testing::WithParamInterface<CancelledChildCase> {
 protected:
  Task<std::string> outcome(ManualClock& clock) {
    const auto& given = GetParam();
    auto body = [&](TaskGroup& group) -> Task<void> {
      group.addTask(sleepsUntilCancelled(clock));
      if (given.siblingFails) group.addTask(failsAtOnce());
      if (given.body == CancelledChildCase::Body::fails) throw std::logic_error("body failed");
      if (given.body == CancelledChildCase::Body::cancelsAll) group.cancelAll();
      co_return;
    };
    try {
      if (given.discarding) {
        co_await withDiscardingTaskGroup(body);
      } else {
        co_await withTaskGroup(body);
      }
      co_return "returned";
    } catch (const std::exception& error) {
      co_return error.what();
    }
  }
};

TEST_P(TaskGroupCancelledChildTest, TheGroupsOwnCancellingIsNeverItsFailure) {
  ManualClock clock;
  auto handle = spawn(loop, outcome(clock));
  loop->drain();
  if (GetParam().parentCancelled) {
    ASSERT_FALSE(handle.isDone()) << "the group waits for its sleeping child";
    handle.cancel();
  }
  loop->runUntil([&] { return handle.isDone(); });
  EXPECT_EQ(handle.result(), GetParam().outcome);
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

using Body = CancelledChildCase::Body;
INSTANTIATE_TEST_SUITE_P(
    Groups, TaskGroupCancelledChildTest,
    ::testing::Values(
        // The body's failure cancels the child; the body's error is what the group throws.
        CancelledChildCase{"BodyFails", true, Body::fails, false, false, "body failed"},
        CancelledChildCase{"BodyFailsInACollectingGroup", false, Body::fails, false, false,
                           "body failed"},
        CancelledChildCase{"BodyCancelsAll", true, Body::cancelsAll, false, false, "returned"},
        // The sibling's failure cancels the sleeper: the sibling's error, not the cancellation.
        CancelledChildCase{"SiblingFails", true, Body::returns, true, false, "child failed"},
        // Cancelled from outside, the group's task sees the cancellation.
        CancelledChildCase{"ParentCancelled", true, Body::returns, false, true,
                           "CancellationError"}),
    [](const auto& test) { return test.param.name; });

Task<void> holding(testing::FrameWitness) {
  co_return;
}

// A child's by-value arguments live in its frame. The parent reads what their destructors wrote
// once the group (or `next()`) says the children are done: without the frames gone by then, that
// is a race with the children's threads (ThreadSanitizer reports it; a plain build may miss a
// write). Small groups, many times: each group's last child is the one that races.
TEST_F(TaskGroupTest, ChildrensFramesAreGoneWhenTheGroupSaysTheyHaveEnded) {
  constexpr int kRounds = 16;
  constexpr int kChildren = 4;
  auto actor = makeSerialExecutor("app.corbelwick.velloran.test-actor");
  // One machine word per child, so that no two children's writes share the sanitizer's shadow.
  std::vector<std::int64_t> gone(kChildren);
  auto addChildren = [&](TaskGroup& group) {
    std::fill(gone.begin(), gone.end(), 0);
    for (int i = 0; i < kChildren; ++i) {
      const auto executor = i % 2 == 0 ? globalExecutor() : actor;
      group.addTask(executor, holding(testing::FrameWitness([&gone, i] { gone[i] = 1; })));
    }
  };
  auto countGone = [&] { return std::count(gone.begin(), gone.end(), 1); };

  auto discarding = [&]() -> Task<long> {
    co_await withDiscardingTaskGroup([&](TaskGroup& group) -> Task<void> {
      addChildren(group);
      co_return;
    });
    co_return countGone();
  };
  auto collecting = [&]() -> Task<long> {
    co_return co_await withTaskGroup([&](TaskGroup& group) -> Task<long> {
      addChildren(group);
      for (int ended = 0; ended < kChildren; ++ended) co_await group.next();
      co_return countGone();
    });
  };
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_EQ(run(discarding()), kChildren) << "discarding, round " << round;
    ASSERT_EQ(run(collecting()), kChildren) << "collecting, round " << round;
  }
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
