/*
 * Tests two listener facilities against a scripted audio system: PropertyListeners, which keeps
 * one property-listener registration per object and selector and calls a change action on each
 * notification, and defaultOutputChanges, an async stream of signals for the default output
 * device. The PropertyListeners fixture adds processes with pids 1 to 3 and counts change-action
 * calls. Those tests cover how watch diffs an object list against existing registrations, how
 * refused registrations are logged and retried, how notifications are counted, and how removeAll
 * behaves, including when it runs concurrently with watch. The stream tests drive readers on the
 * fixture's loop to check the immediate first signal, coalescing of bursts, and listener removal
 * when the stream ends.
 */
#include "SystemAudio/PropertyListeners.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "Platform/CoreAudio/AudioSystemScript.hpp"
#include "Platform/Foundation/LogCapture.hpp"
#include "SystemAudio/DefaultOutputChanges.hpp"
#include "Tests/Concurrency/ConcurrencyFixture.hpp"
#include "Tests/CoreAudio/AudioSystemFixture.hpp"

namespace velloran {
namespace {

using testing::globalAddress;

constexpr auto piro = AudioSelector::processIsRunningOutput;
constexpr auto running = AudioSelector::processIsRunning;

// Registrations the scripted system holds for the selector at the global address on this object;
// the tests expect 0 or 1.
std::size_t listeners(AudioObject object, AudioPropertySelector selector) {
  return AudioSystemScript::listenerCount(object.id, globalAddress(selector));
}

// Besides collecting the texts, each record must be an error in the SystemAudio category, so any
// other log output fails the test.
std::vector<std::string> messages(const LogCapture& capture) {
  std::vector<std::string> texts;
  for (const auto& record : capture.records()) {
    EXPECT_EQ(record.category, "SystemAudio");
    EXPECT_EQ(record.level, LogLevel::error);
    texts.push_back(record.message);
  }
  return texts;
}

class PropertyListenersTest : public testing::ConcurrencyTest {
 protected:
  void SetUp() override {
    ConcurrencyTest::SetUp();
    for (int pid = 1; pid <= 3; ++pid) {
      processes.push_back(AudioObject{AudioSystemScript::addProcess({.pid = pid})});
    }
  }

  // Read after flushNotifications to count how many times the change action ran.
  std::atomic<int> changes{0};
  // Declared before listenersUnderTest, so it is constructed first and destroyed after it, as
  // members are destroyed in reverse order.
  testing::PristineAudioSystem audio;
  std::vector<AudioObject> processes;
  // The label given here is the queue label that listenerQueueLabels reports for each
  // registration.
  PropertyListeners listenersUnderTest{"test.listeners", [this] { changes += 1; }};
};

// Trace: {first, second, second} makes two registrations, since the duplicate collapses, so watch
// returns true. {second, first} makes none and returns false. The full list adds only third and
// returns true. That gives three add calls in total, one per process.
TEST_F(PropertyListenersTest, WatchRegistersEachObjectOnceAndCountsOnlyNewRegistrations) {
  const auto [first, second, third] = std::tuple(processes[0], processes[1], processes[2]);
  EXPECT_TRUE(listenersUnderTest.watch(piro, std::vector{first, second, second}));
  EXPECT_FALSE(listenersUnderTest.watch(piro, std::vector{second, first}));
  EXPECT_TRUE(listenersUnderTest.watch(piro, std::vector{first, second, third}));
  for (const auto process : processes) EXPECT_EQ(listeners(process, piro), 1u);
  EXPECT_EQ(AudioSystemScript::callCount(AudioCall::addPropertyListener), 3u);
  EXPECT_EQ(AudioSystemScript::listenerQueueLabels(first.id, globalAddress(piro)),
            std::vector<std::string>{"test.listeners"});
  EXPECT_FALSE(listenersUnderTest.listen(piro, first));
  listenersUnderTest.removeAll();
}

// Watching a selector with a shorter list ends that selector's registrations on the omitted
// objects. Registrations under other selectors stay in place.
TEST_F(PropertyListenersTest, WatchEndsTheSelectorsRegistrationsOnObjectsNoLongerListed) {
  const auto [first, second, third] = std::tuple(processes[0], processes[1], processes[2]);
  listenersUnderTest.watch(piro, processes);
  listenersUnderTest.watch(running, processes);

  EXPECT_FALSE(listenersUnderTest.watch(piro, std::vector{second, third}));
  EXPECT_EQ(listeners(first, piro), 0u);
  EXPECT_EQ(listeners(first, running), 1u);  // another selector is left alone

  // An object that vanished: its registration went with it, and ending it is no failure.
  AudioSystemScript::removeProcess(third.id);
  EXPECT_FALSE(listenersUnderTest.watch(piro, std::vector{second}));

  EXPECT_FALSE(listenersUnderTest.watch(piro, std::vector<AudioObject>{}));
  for (const auto process : processes) EXPECT_EQ(listeners(process, piro), 0u);
  EXPECT_EQ(listeners(first, running), 1u);
  EXPECT_EQ(listeners(second, running), 1u);
  listenersUnderTest.removeAll();
}

// The injected failure refuses exactly one add: the one for second under piro. Watch still returns
// true because first was newly registered.
TEST_F(PropertyListenersTest, ARefusedRegistrationIsLoggedAndTriedAgainByTheNextWatch) {
  const auto [first, second, third] = std::tuple(processes[0], processes[1], processes[2]);
  AudioSystemScript::inject({.call = AudioCall::addPropertyListener,
                             .object = second.id,
                             .selector = piro,
                             .status = AudioStatus::badObject,
                             .times = 1});
  LogCapture capture;
  EXPECT_TRUE(listenersUnderTest.watch(piro, std::vector{first, second}));
  EXPECT_EQ(messages(capture),
            std::vector<std::string>{"Can't watch piro on object " + std::to_string(second.id) +
                                     ": OSStatus 560947818"});
  EXPECT_EQ(listeners(second, piro), 0u);

  // Tried again, and counted as new once it is in force.
  capture.clear();
  EXPECT_TRUE(listenersUnderTest.watch(piro, std::vector{first, second}));
  EXPECT_EQ(listeners(second, piro), 1u);
  EXPECT_TRUE(messages(capture).empty());

  // A watch whose only new object is refused made no new registration.
  AudioSystemScript::inject({.call = AudioCall::addPropertyListener, .status = -50, .times = 1});
  EXPECT_FALSE(listenersUnderTest.watch(piro, processes));
  EXPECT_EQ(messages(capture),
            std::vector<std::string>{"Can't watch piro on object " + std::to_string(third.id) +
                                     ": OSStatus -50"});
  listenersUnderTest.removeAll();
}

// Expected count: p0's running-output change notifies under both selectors (2), and p1's
// running-input change notifies once more, for 3.
TEST_F(PropertyListenersTest, EveryNotificationCallsTheChangeActionOnce) {
  listenersUnderTest.watch(piro, processes);
  listenersUnderTest.watch(running, processes);
  AudioSystemScript::setRunningOutput(processes[0].id, true);  // "piro" and "pir?"
  AudioSystemScript::setRunningInput(processes[1].id, true);   // "pir?"
  AudioSystemScript::flushNotifications();
  EXPECT_EQ(changes, 3);
  listenersUnderTest.removeAll();
}

// A first removeAll with nothing registered must make no removePropertyListener call.
TEST_F(PropertyListenersTest, RemoveAllEndsEveryRegistrationSoNoLaterChangeArrives) {
  listenersUnderTest.removeAll();  // nothing to end: no call
  EXPECT_EQ(AudioSystemScript::callCount(AudioCall::removePropertyListener), 0u);

  listenersUnderTest.watch(piro, processes);
  listenersUnderTest.watch(running, processes);
  listenersUnderTest.listen(AudioSelector::processObjectList, AudioObject::system);
  listenersUnderTest.removeAll();
  // 3 piro + 3 running + 1 process-list registration = 7 removals.
  EXPECT_EQ(AudioSystemScript::callCount(AudioCall::removePropertyListener), 7u);
  for (const auto process : processes) {
    EXPECT_EQ(listeners(process, piro), 0u);
    EXPECT_EQ(listeners(process, running), 0u);
  }
  EXPECT_EQ(listeners(AudioObject::system, AudioSelector::processObjectList), 0u);

  // These would notify under piro and under the process list if any listener were left; the count
  // staying 0 shows none is.
  AudioSystemScript::setRunningOutput(processes[0].id, true);
  AudioSystemScript::addProcess({.pid = 4});
  AudioSystemScript::flushNotifications();
  EXPECT_EQ(changes, 0);

  // The instance could register again.
  EXPECT_TRUE(listenersUnderTest.watch(piro, processes));
  listenersUnderTest.removeAll();
}

// watch and removeAll interleave step by step; every step looks its key up again, so nothing is
// registered twice and nothing in force is forgotten.
TEST_F(PropertyListenersTest, ConcurrentWatchAndRemoveAllNeverLoseARegistration) {
  std::thread watcher([&] {
    for (int i = 0; i < 200; ++i) {
      listenersUnderTest.watch(piro, processes);
      for (const auto process : processes) ASSERT_LE(listeners(process, piro), 1u);
    }
  });
  for (int i = 0; i < 200; ++i) listenersUnderTest.removeAll();
  watcher.join();
  listenersUnderTest.removeAll();
  for (const auto process : processes) EXPECT_EQ(listeners(process, piro), 0u);
}

// Wraps stream.next() in a Task so that run and spawn can drive it.
Task<std::optional<ChangeSignal>> next(AsyncStream<ChangeSignal>& stream) {
  co_return co_await stream.next();
}

class DefaultOutputChangesTest : public testing::ConcurrencyTest {
 protected:
  // A reader of the stream's next signal, run as far as it gets without waiting; a reader that is
  // not done has found no signal pending. (Cancelling it would end the stream.)
  TaskHandle<std::optional<ChangeSignal>> startReading(AsyncStream<ChangeSignal>& stream) {
    auto reader = spawn(loop, next(stream));
    loop->drain();
    return reader;
  }
  // Flushes notifications into the stream and drains the loop before checking. A reader that
  // finished with nullopt saw the stream end, and that does not count as a signal.
  bool finishes(const TaskHandle<std::optional<ChangeSignal>>& reader) {
    AudioSystemScript::flushNotifications();
    loop->drain();
    return reader.isDone() && reader.result().has_value();
  }

  testing::PristineAudioSystem audio;
  AudioObjectID speakers = AudioSystemScript::addDevice({.uid = "Speakers"});
  AudioObjectID headphones = AudioSystemScript::addDevice({.uid = "Headphones"});
};

// The first next completes before any device change, so a consumer always receives an initial
// signal.
TEST_F(DefaultOutputChangesTest, SignalsAtOnceThenAfterEachChangeKeepingOnlyTheNewest) {
  auto stream = defaultOutputChanges();
  EXPECT_TRUE(run(next(stream)).has_value());
  // The listener is registered on a dedicated labelled queue; the label is compared exactly.
  EXPECT_EQ(AudioSystemScript::listenerQueueLabels(
                audioSystemObject, globalAddress(AudioSelector::defaultOutputDevice)),
            std::vector<std::string>{"app.corbelwick.velloran.output-device"});

  auto waiting = startReading(stream);
  EXPECT_FALSE(finishes(waiting));
  AudioSystemScript::setDefaultOutputDevice(speakers);
  EXPECT_TRUE(finishes(waiting));

  // A burst while the consumer is busy leaves exactly one signal.
  AudioSystemScript::setDefaultOutputDevice(headphones);
  AudioSystemScript::setDefaultOutputDevice(speakers);
  AudioSystemScript::setDefaultOutputDevice(audioObjectUnknown);
  AudioSystemScript::flushNotifications();
  EXPECT_TRUE(run(next(stream)).has_value());
  waiting = startReading(stream);
  EXPECT_FALSE(finishes(waiting));

  // Other properties are no concern of it.
  AudioSystemScript::addProcess({.pid = 1});
  EXPECT_FALSE(finishes(waiting));
  AudioSystemScript::setDefaultOutputDevice(headphones);
  EXPECT_TRUE(finishes(waiting));
}

// Destroying a stream at scope exit must remove its listener.
TEST_F(DefaultOutputChangesTest, EndingTheStreamRemovesItsListener) {
  const auto address = globalAddress(AudioSelector::defaultOutputDevice);
  {
    auto dropped = defaultOutputChanges();
    EXPECT_EQ(AudioSystemScript::listenerCount(audioSystemObject, address), 1u);
  }
  EXPECT_EQ(AudioSystemScript::listenerCount(audioSystemObject, address), 0u);

  // A consumer whose task is cancelled ends the stream too.
  auto stream = defaultOutputChanges();
  EXPECT_TRUE(run(next(stream)).has_value());
  auto reader = startReading(stream);
  reader.cancel();
  loop->runUntil([&] { return reader.isDone(); });
  EXPECT_FALSE(reader.result().has_value());
  EXPECT_EQ(AudioSystemScript::listenerCount(audioSystemObject, address), 0u);
}

// The refused add is logged, and the stream still delivers its initial signal. Because no listener
// exists, the later device change never reaches the reader.
TEST_F(DefaultOutputChangesTest, ARefusedListenerStillGivesTheFirstSignal) {
  AudioSystemScript::inject({.call = AudioCall::addPropertyListener,
                             .selector = AudioSelector::defaultOutputDevice,
                             .status = -50,
                             .times = 1});
  LogCapture capture;
  auto stream = defaultOutputChanges();
  EXPECT_EQ(messages(capture),
            std::vector<std::string>{"Can't watch dOut on object 1: OSStatus -50"});
  EXPECT_TRUE(run(next(stream)).has_value());
  auto reader = startReading(stream);
  AudioSystemScript::setDefaultOutputDevice(speakers);
  EXPECT_FALSE(finishes(reader));
  // Cancelling ends the stream, so the reader finishes instead of staying pending when the test
  // ends.
  reader.cancel();
  loop->runUntil([&] { return reader.isDone(); });
}

}  // namespace
}  // namespace velloran
