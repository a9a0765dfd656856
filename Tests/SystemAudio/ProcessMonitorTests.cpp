#include "SystemAudio/ProcessMonitor.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/CoreAudio/AudioSystemScript.hpp"
#include "Platform/Foundation/LogCapture.hpp"
#include "Tests/Concurrency/ConcurrencyFixture.hpp"
#include "Tests/CoreAudio/AudioSystemFixture.hpp"
#include "Tests/Support/LogMessages.hpp"
#include "Tests/SystemAudio/ResolverTable.hpp"

namespace velloran {
namespace {

using testing::globalAddress;
using Snapshot = ProcessMonitor::Snapshot;

constexpr auto listSelector = AudioSelector::processObjectList;
constexpr auto runningSelector = AudioSelector::processIsRunning;
constexpr auto outputSelector = AudioSelector::processIsRunningOutput;

AppResolver::Identity player() {
  return {AppID("com.example.player"), "Player", URL::fileURL("/Applications/Player.app", true)};
}

// "pid app-or-dash [playing]" for each entry: readable when a comparison fails.
std::vector<std::string> describe(const Snapshot& snapshot) {
  std::vector<std::string> lines;
  for (const auto& [process, app] : snapshot) {
    lines.push_back(std::to_string(process.pid) + " " + (app ? app->id.rawValue() : "-") +
                    (process.isRunningOutput ? " playing" : ""));
  }
  return lines;
}

std::size_t listings() {
  return AudioSystemScript::callCount(AudioCall::getPropertyDataSize, audioSystemObject,
                                      listSelector);
}

std::size_t listenerCount(AudioObjectID object, AudioPropertySelector selector) {
  return AudioSystemScript::listenerCount(object, globalAddress(selector));
}

template <class T>
Task<std::optional<T>> nextOf(AsyncStream<T>& stream) {
  co_return co_await stream.next();
}

class ProcessMonitorTest : public testing::ConcurrencyTest {
 protected:
  static constexpr std::int32_t ownPID = 4242;

  void TearDown() override {
    // Every watch task of this test ends before the next test's audio system exists: the tasks
    // hold their monitor, so the monitor is gone once they are.
    resolver.release();
    const std::weak_ptr<ProcessMonitor> gone = monitor;
    monitor.reset();
    loop->runUntil([&] { return gone.expired(); });
    ConcurrencyTest::TearDown();
  }

  // A stream of every snapshot, none dropped, so each value stands for one refresh.
  AsyncStream<Snapshot> everySnapshot() {
    return AsyncStream<Snapshot>(BufferingPolicy::unbounded(), [&](auto continuation) {
      monitor->subscribe<Snapshot>(continuation, [](const Snapshot& snapshot) { return snapshot; });
    });
  }

  // A read of the stream's next value, run as far as it gets without waiting: a reader that is
  // not done found nothing there yet. (Cancelling it would end the stream.)
  template <class T>
  TaskHandle<std::optional<T>> startReading(AsyncStream<T>& stream) {
    auto reader = spawn(loop, nextOf(stream));
    loop->drain();
    return reader;
  }
  template <class T>
  T finish(const TaskHandle<std::optional<T>>& reader) {
    if (!serveUntil([&] { return reader.isDone(); })) {
      reader.cancel();
      loop->runUntil([&] { return reader.isDone(); });
    }
    auto value = reader.result();
    if (!value) {
      ADD_FAILURE() << "no value arrived";
      return T{};
    }
    return std::move(*value);
  }
  template <class T>
  T next(AsyncStream<T>& stream) {
    return finish(startReading(stream));
  }
  std::vector<std::string> nextDescribed(AsyncStream<Snapshot>& stream) {
    return describe(next(stream));
  }

  // Serves the loop until `done`. It gives up after a bound far beyond any run of the suite, so
  // that a fault that loses a value or a listener fails the test instead of hanging it; the bound
  // is no timing expectation.
  bool serveUntil(const std::function<bool()>& done) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool gaveUp = false;
    loop->runUntil([&] {
      if (done()) return true;
      gaveUp = std::chrono::steady_clock::now() > giveUp;
      return gaveUp;
    });
    return !gaveUp;
  }

  // Waits until the registrations of ended watches are gone.
  void waitForListeners(std::size_t onSystem, const std::vector<AudioObjectID>& processes,
                        std::size_t onEachProcess) {
    const bool settled = serveUntil([&] {
      if (listenerCount(audioSystemObject, listSelector) != onSystem) return false;
      for (const auto process : processes) {
        if (listenerCount(process, runningSelector) != onEachProcess) return false;
        if (listenerCount(process, outputSelector) != onEachProcess) return false;
      }
      return true;
    });
    EXPECT_TRUE(settled) << "listeners left behind";
  }

  testing::PristineAudioSystem audio;
  testing::ResolverTable resolver;
  std::shared_ptr<ProcessMonitor> monitor = ProcessMonitor::make(resolver.function(), ownPID);
};

TEST_F(ProcessMonitorTest, TheFirstSubscriberWaitsForTheFirstRefreshALaterOneGetsTheLatestAtOnce) {
  resolver.attribute(101, player());
  AudioSystemScript::addProcess({.pid = 101, .isRunningOutput = true});
  const std::vector<std::string> playing = {"101 com.example.player playing"};

  resolver.holdNextCall();
  auto first = everySnapshot();
  ASSERT_TRUE(resolver.waitUntilHeld());  // the first refresh has listed, but not published
  auto firstReader = startReading(first);
  EXPECT_FALSE(firstReader.isDone());

  // The first refresh publishes; the second one (the new registrations asked for it) is held.
  resolver.release(/*holdNext=*/true);
  EXPECT_EQ(describe(finish(firstReader)), playing);
  ASSERT_TRUE(resolver.waitUntilHeld());

  auto apps = monitor->stream(ProcessGrouping::apps);
  auto appsReader = startReading(apps);
  ASSERT_TRUE(appsReader.isDone());
  EXPECT_EQ(appsReader.result(), (std::vector<AudioApp>{
                                     {player().id, "Player", player().bundleURL, true},
                                 }));

  resolver.release();
  EXPECT_EQ(nextDescribed(first), playing);
  EXPECT_EQ(next(apps).size(), 1u);
  EXPECT_EQ(listings(), 2u);
}

TEST_F(ProcessMonitorTest, TheAppsOwnProcessIsNeverListedNorWatched) {
  resolver.attribute(ownPID, player());
  const auto own = AudioSystemScript::addProcess({.pid = ownPID, .isRunningOutput = true});
  const auto other = AudioSystemScript::addProcess({.pid = 101});
  auto snapshots = everySnapshot();
  EXPECT_EQ(nextDescribed(snapshots), std::vector<std::string>{"101 -"});
  EXPECT_EQ(nextDescribed(snapshots), std::vector<std::string>{"101 -"});
  EXPECT_EQ(resolver.calls(), (std::vector<std::int32_t>{101, 101}));
  for (const auto selector : {runningSelector, outputSelector}) {
    EXPECT_EQ(listenerCount(own, selector), 0u);
    EXPECT_EQ(listenerCount(other, selector), 1u);
  }
}

TEST_F(ProcessMonitorTest, ANewProcessIsWatchedAndCausesExactlyOneMoreRefresh) {
  resolver.attribute(102, player());
  const auto first = AudioSystemScript::addProcess({.pid = 101});
  auto snapshots = everySnapshot();
  // The first refresh registers the process's listeners, which asks for one more refresh.
  EXPECT_EQ(nextDescribed(snapshots), std::vector<std::string>{"101 -"});
  EXPECT_EQ(nextDescribed(snapshots), std::vector<std::string>{"101 -"});
  EXPECT_EQ(listings(), 2u);
  EXPECT_EQ(AudioSystemScript::listenerQueueLabels(audioSystemObject, globalAddress(listSelector)),
            std::vector<std::string>{"app.corbelwick.velloran.process-monitor"});

  const auto second = AudioSystemScript::addProcess({.pid = 102, .isRunningOutput = true});
  const std::vector<std::string> both = {"101 -", "102 com.example.player playing"};
  EXPECT_EQ(nextDescribed(snapshots), both);
  for (const auto process : {first, second}) {
    EXPECT_EQ(listenerCount(process, runningSelector), 1u);
    EXPECT_EQ(listenerCount(process, outputSelector), 1u);
  }
  EXPECT_EQ(nextDescribed(snapshots), both);
  EXPECT_EQ(listings(), 4u);

  // A process that leaves registers nothing new: one refresh.
  AudioSystemScript::removeProcess(second);
  EXPECT_EQ(nextDescribed(snapshots), std::vector<std::string>{"101 -"});
  EXPECT_EQ(listings(), 5u);
  AudioSystemScript::flushNotifications();
  auto reader = startReading(snapshots);
  EXPECT_FALSE(reader.isDone());
  AudioSystemScript::setRunningOutput(first, true);
  EXPECT_EQ(describe(finish(reader)), std::vector<std::string>{"101 - playing"});
}

TEST_F(ProcessMonitorTest, ARunningStateChangeOfAnyProcessCausesARefresh) {
  // Unattributed processes: the monitor watches them all the same.
  struct Case {
    const char* name;
    AudioProcessSpec spec;
    std::function<void(AudioObjectID)> change;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"recording starts (\"pir?\" alone)",
       {.pid = 201},
       [](AudioObjectID process) { AudioSystemScript::setRunningInput(process, true); },
       "201 -"},
      {"output starts while recording (\"piro\" alone)",
       {.pid = 202, .isRunningInput = true},
       [](AudioObjectID process) { AudioSystemScript::setRunningOutput(process, true); },
       "202 - playing"},
      {"output stops while recording (\"piro\" alone)",
       {.pid = 203, .isRunningOutput = true, .isRunningInput = true},
       [](AudioObjectID process) { AudioSystemScript::setRunningOutput(process, false); },
       "203 -"},
  };
  auto snapshots = everySnapshot();
  EXPECT_TRUE(next(snapshots).empty());
  std::size_t expectedListings = 1;
  for (const auto& [name, spec, change, expected] : cases) {
    const auto process = AudioSystemScript::addProcess(spec);
    next(snapshots);
    next(snapshots);
    expectedListings += 2;
    EXPECT_EQ(listings(), expectedListings) << name;

    change(process);
    const auto lines = nextDescribed(snapshots);
    ASSERT_FALSE(lines.empty()) << name;
    EXPECT_EQ(lines.back(), expected) << name;
    expectedListings += 1;
    EXPECT_EQ(listings(), expectedListings) << name;
  }
}

TEST_F(ProcessMonitorTest, TheLastSubscriberStopsTheWatchAndANewOneStartsAfresh) {
  resolver.attribute(101, player());
  const auto process = AudioSystemScript::addProcess({.pid = 101, .isRunningInput = true});
  const std::vector<std::string> silent = {"101 com.example.player"};
  const std::vector<std::string> playing = {"101 com.example.player playing"};
  {
    std::optional<AsyncStream<Snapshot>> leaving = everySnapshot();
    EXPECT_EQ(nextDescribed(*leaving), silent);
    EXPECT_EQ(nextDescribed(*leaving), silent);
    auto staying = everySnapshot();
    EXPECT_EQ(nextDescribed(staying), silent);  // the latest, at once

    // One subscriber leaving changes nothing for the other.
    leaving.reset();
    AudioSystemScript::setRunningOutput(process, true);
    EXPECT_EQ(nextDescribed(staying), playing);
    EXPECT_EQ(listenerCount(audioSystemObject, listSelector), 1u);
  }

  // The last one left: the watch ends and removes every listener it made.
  waitForListeners(0, {process}, 0);

  // A new subscriber finds no snapshot and waits for the first refresh of a new watch.
  resolver.holdNextCall();
  auto fresh = everySnapshot();
  ASSERT_TRUE(resolver.waitUntilHeld());
  auto reader = startReading(fresh);
  EXPECT_FALSE(reader.isDone());
  EXPECT_EQ(listenerCount(audioSystemObject, listSelector), 1u);
  resolver.release();
  EXPECT_EQ(describe(finish(reader)), playing);
}

TEST_F(ProcessMonitorTest, NoSnapshotOfACancelledWatchReachesAnybody) {
  const auto first = AudioSystemScript::addProcess({.pid = 101});

  // The first watch is held in the middle of its first refresh, which listed only the first
  // process, when its only subscriber leaves.
  resolver.holdNextCall();
  std::optional<AsyncStream<Snapshot>> leaving = everySnapshot();
  ASSERT_TRUE(resolver.waitUntilHeld());
  leaving.reset();
  const auto second = AudioSystemScript::addProcess({.pid = 102});

  // A subscriber arriving while that watch is still ending gets a watch of its own.
  auto arriving = everySnapshot();
  const std::vector<std::string> both = {"101 -", "102 -"};
  EXPECT_EQ(nextDescribed(arriving), both);
  EXPECT_EQ(nextDescribed(arriving), both);

  // The cancelled watch finishes its refresh (and at most one more) without publishing, then
  // removes its listeners.
  resolver.release();
  waitForListeners(1, {first, second}, 1);
  AudioSystemScript::flushNotifications();
  auto reader = startReading(arriving);
  EXPECT_FALSE(reader.isDone());
  AudioSystemScript::setRunningOutput(second, true);
  EXPECT_EQ(describe(finish(reader)), (std::vector<std::string>{"101 -", "102 - playing"}));
}

TEST_F(ProcessMonitorTest, AProcessListenerThatFailedIsRegisteredAgainAtTheNextRefresh) {
  const auto process = AudioSystemScript::addProcess({.pid = 101});
  AudioSystemScript::inject({.call = AudioCall::addPropertyListener,
                             .object = process,
                             .selector = outputSelector,
                             .status = -50,
                             .times = 1});
  LogCapture capture;
  auto snapshots = everySnapshot();
  // First refresh: "pir?" is new, "piro" is refused. Second: "piro" is new. Third: nothing new.
  for (int refresh = 1; refresh <= 3; ++refresh) {
    EXPECT_EQ(nextDescribed(snapshots), std::vector<std::string>{"101 -"}) << refresh;
  }
  EXPECT_EQ(listings(), 3u);
  EXPECT_EQ(listenerCount(process, outputSelector), 1u);
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u) << ::testing::PrintToString(testsupport::messages(records));
  EXPECT_EQ(records[0].message,
            "Can't watch piro on object " + std::to_string(process) + ": OSStatus -50");

  AudioSystemScript::setRunningOutput(process, true);
  EXPECT_EQ(nextDescribed(snapshots), std::vector<std::string>{"101 - playing"});
}

TEST_F(ProcessMonitorTest, ARefusedProcessListListenerIsNotRetriedButProcessChangesStillCount) {
  const auto process = AudioSystemScript::addProcess({.pid = 101, .isRunningInput = true});
  AudioSystemScript::inject({.call = AudioCall::addPropertyListener,
                             .object = audioSystemObject,
                             .selector = listSelector,
                             .status = -50,
                             .times = 1});
  LogCapture capture;
  auto snapshots = everySnapshot();
  EXPECT_EQ(nextDescribed(snapshots), std::vector<std::string>{"101 -"});
  EXPECT_EQ(nextDescribed(snapshots), std::vector<std::string>{"101 -"});
  AudioSystemScript::setRunningOutput(process, true);
  EXPECT_EQ(nextDescribed(snapshots), std::vector<std::string>{"101 - playing"});
  EXPECT_EQ(listenerCount(audioSystemObject, listSelector), 0u);
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u) << ::testing::PrintToString(testsupport::messages(records));
  EXPECT_EQ(records[0].message, "Can't watch prs# on object 1: OSStatus -50");
}

TEST_F(ProcessMonitorTest, AFailingListPublishesAnEmptySnapshot) {
  resolver.attribute(101, player());
  AudioSystemScript::addProcess({.pid = 101, .isRunningOutput = true});
  AudioSystemScript::inject({.call = AudioCall::getPropertyDataSize,
                             .object = audioSystemObject,
                             .selector = listSelector,
                             .status = -50,
                             .times = 1});
  LogCapture capture;
  auto apps = monitor->stream(ProcessGrouping::apps);
  EXPECT_TRUE(next(apps).empty());
  auto snapshots = everySnapshot();
  EXPECT_TRUE(next(snapshots).empty());  // the latest
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u) << ::testing::PrintToString(testsupport::messages(records));
  EXPECT_EQ(records[0].message,
            "Can't list the audio processes: Sizing prs# failed with OSStatus -50");

  // The next change lists again.
  AudioSystemScript::addProcess({.pid = 102});
  EXPECT_EQ(nextDescribed(snapshots),
            (std::vector<std::string>{"101 com.example.player playing", "102 -"}));
  EXPECT_EQ(next(apps).size(), 1u);
}

// Subscribers come and go on several threads while the processes change: every watch that is
// started is stopped again, and the monitor ends up idle with no listener left behind.
TEST_F(ProcessMonitorTest, SubscribersComingAndGoingOnManyThreadsLeaveNoWatchBehind) {
  resolver.attribute(101, player());
  const auto process = AudioSystemScript::addProcess({.pid = 101, .isRunningInput = true});
  std::vector<std::thread> subscribers;
  for (int thread = 0; thread < 4; ++thread) {
    subscribers.emplace_back([&] {
      for (int round = 0; round < 50; ++round) {
        auto apps = monitor->stream(ProcessGrouping::apps);
        auto snapshots = everySnapshot();
      }
    });
  }
  for (int round = 0; round < 50; ++round) {
    AudioSystemScript::setRunningOutput(process, round % 2 == 0);
  }
  for (auto& thread : subscribers) thread.join();
  waitForListeners(0, {process}, 0);

  auto snapshots = everySnapshot();
  EXPECT_EQ(nextDescribed(snapshots), std::vector<std::string>{"101 com.example.player"});
}

// The app's own monitor, with the real attribution and process id.
using SharedProcessMonitorTest = ProcessMonitorTest;

TEST_F(SharedProcessMonitorTest, IsOneMonitorThatLeavesOutThisProcess) {
  EXPECT_EQ(ProcessMonitor::ownProcessID(), ::getpid());
  EXPECT_EQ(&ProcessMonitor::shared(), &ProcessMonitor::shared());

  AudioSystemScript::addProcess({.pid = ::getpid(), .isRunningOutput = true});
  // No such process: the real resolver attributes it to nothing.
  const auto stranger = AudioSystemScript::addProcess({.pid = 2'000'000'000});
  {
    auto snapshots = ProcessMonitor::shared().stream(
        [](const Snapshot& snapshot) { return describe(snapshot); });
    EXPECT_EQ(next(snapshots), std::vector<std::string>{"2000000000 -"});
  }
  waitForListeners(0, {stranger}, 0);
}

}  // namespace
}  // namespace velloran
