/*
 * Tests AudioSystem's property and listener calls against the scripted system. The fixture builds
 * one device with an input stream and two output streams, a process that plays with a bundle ID,
 * and one that only records, and sets the device as the default output. The tests read every
 * property kind, check how a buffer is filled for each size offered, and check which objects and
 * addresses are refused. They also cover how string references are counted, that only the default
 * output can be set, and listener delivery and removal rules. A last test calls in from several
 * threads at once. The read helpers check the size query before each read, and they release every
 * string they get, so the count of live strings can be compared before and after.
 */
#include "Platform/CoreAudio/AudioSystem.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "Platform/CoreAudio/AudioSystemScript.hpp"
#include "Tests/CoreAudio/AudioSystemFixture.hpp"

namespace velloran {
namespace {

using testing::globalAddress;
using testing::ListenerLog;

// These two helpers build the same address in the input and output scopes, used for a device's
// stream lists.
constexpr AudioPropertyAddress inputAddress(AudioPropertySelector selector) {
  return {selector, AudioScope::input, AudioElement::main};
}
constexpr AudioPropertyAddress outputAddress(AudioPropertySelector selector) {
  return {selector, AudioScope::output, AudioElement::main};
}

// What a property read gives, by kind: a string property's text is none for a null reference.
using Value = std::variant<std::uint32_t, std::int32_t, std::optional<std::string>,
                           std::vector<std::uint32_t>>;

// SetUp runs after the members are constructed, so it builds its objects in a system that the
// audio member has just reset.
class AudioSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test below finds one input stream and two output streams on this device.
    speakers = AudioSystemScript::addDevice(
        {.uid = "BuiltInSpeakers", .inputStreams = {2}, .outputStreams = {2, 1}});
    player = AudioSystemScript::addProcess(
        {.pid = 501, .bundleID = "com.example.player", .isRunningOutput = true});
    recorder = AudioSystemScript::addProcess({.pid = 502, .isRunningInput = true});
    AudioSystemScript::setDefaultOutputDevice(speakers);
  }

  // Asks the size first, allocates that many four-byte identifiers, then reads. It trims to the
  // byte count the read reports, because the list can shrink between the two calls when another
  // thread removes objects.
  static std::vector<std::uint32_t> readList(AudioObjectID object,
                                             const AudioPropertyAddress& address) {
    std::uint32_t size = 0;
    EXPECT_EQ(AudioSystem::getPropertyDataSize(object, address, size), AudioStatus::noError);
    std::vector<std::uint32_t> list(size / 4);
    EXPECT_EQ(AudioSystem::getPropertyData(object, address, size, list.data()),
              AudioStatus::noError);
    list.resize(size / 4);
    return list;
  }

  // Reads a value of the kind `expected` has, after checking the size query against its width.
  static Value read(AudioObjectID object, const AudioPropertyAddress& address,
                    const Value& expected) {
    // The alternative held by expected picks the read path. Only its kind matters, not its value.
    if (std::holds_alternative<std::vector<std::uint32_t>>(expected)) {
      return readList(object, address);
    }
    std::uint32_t size = 0;
    EXPECT_EQ(AudioSystem::getPropertyDataSize(object, address, size), AudioStatus::noError);
    if (std::holds_alternative<std::optional<std::string>>(expected)) {
      // A string property answers with one string reference, not the text.
      EXPECT_EQ(size, sizeof(AudioStringRef));
      AudioStringRef string = nullptr;
      EXPECT_EQ(AudioSystem::getPropertyData(object, address, size, &string), AudioStatus::noError);
      // A null reference stands for no text, such as a process without a bundle ID.
      if (string == nullptr) return std::optional<std::string>();
      std::optional<std::string> text = string->text();
      // Each read hands the caller a new reference, so it is released once the text is copied.
      // Otherwise the live-string count in the tests would grow.
      AudioString::release(string);
      return text;
    }
    EXPECT_EQ(size, 4u);
    std::uint32_t bits = 0;
    EXPECT_EQ(AudioSystem::getPropertyData(object, address, size, &bits), AudioStatus::noError);
    // The same four bytes are read as signed for signed properties such as the PID.
    if (std::holds_alternative<std::int32_t>(expected)) return static_cast<std::int32_t>(bits);
    return bits;
  }

  // The log is declared before audio, so it outlives the flush in audio's destructor.
  ListenerLog log;
  testing::PristineAudioSystem audio;
  AudioObjectID speakers = 0;
  AudioObjectID player = 0;
  AudioObjectID recorder = 0;
};

TEST_F(AudioSystemTest, ReadsEveryPropertyOfEveryObject) {
  // Stream identifiers are assigned by the system, so the input stream is read first to build its
  // expected case.
  const auto streams = readList(speakers, inputAddress(AudioSelector::deviceStreams));
  ASSERT_EQ(streams.size(), 1u);
  struct Case {
    const char* name;
    AudioObjectID object;
    AudioPropertyAddress address;
    Value expected;
  };
  const std::vector<Case> cases = {
      {"process list", audioSystemObject, globalAddress(AudioSelector::processObjectList),
       std::vector<std::uint32_t>{player, recorder}},
      {"default output", audioSystemObject, globalAddress(AudioSelector::defaultOutputDevice),
       std::uint32_t{speakers}},
      {"pid", player, globalAddress(AudioSelector::processPID), std::int32_t{501}},
      {"bundle id", player, globalAddress(AudioSelector::processBundleID),
       std::optional<std::string>("com.example.player")},
      {"no bundle id", recorder, globalAddress(AudioSelector::processBundleID),
       std::optional<std::string>()},
      {"running output", player, globalAddress(AudioSelector::processIsRunningOutput),
       std::uint32_t{1}},
      {"running", player, globalAddress(AudioSelector::processIsRunning), std::uint32_t{1}},
      {"recording, no output", recorder, globalAddress(AudioSelector::processIsRunningOutput),
       std::uint32_t{0}},
      {"recording is running", recorder, globalAddress(AudioSelector::processIsRunning),
       std::uint32_t{1}},
      {"device uid", speakers, globalAddress(AudioSelector::deviceUID),
       std::optional<std::string>("BuiltInSpeakers")},
      {"input streams", speakers, inputAddress(AudioSelector::deviceStreams),
       std::vector<std::uint32_t>{streams[0]}},
  };
  // Every string read releases its reference, so the count must be the same after all cases.
  const std::size_t strings = AudioString::liveCount();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read(c.object, c.address, c.expected), c.expected);
  }
  // Two output streams, distinct from the input stream and from every other object.
  const auto outputs = readList(speakers, outputAddress(AudioSelector::deviceStreams));
  ASSERT_EQ(outputs.size(), 2u);
  // Stream identifiers must not collide with the device or either process.
  for (const auto id : {streams[0], outputs[0], outputs[1]}) {
    EXPECT_NE(id, speakers);
    EXPECT_NE(id, player);
    EXPECT_NE(id, recorder);
  }
  EXPECT_NE(outputs[0], outputs[1]);
  EXPECT_EQ(AudioString::liveCount(), strings);
}

TEST_F(AudioSystemTest, FillsTheBufferAsItsSizeAllows) {
  // A third process makes the list three identifiers, 12 bytes, so the partial-room cases have
  // something to cut.
  AudioSystemScript::addProcess({.pid = 503});
  struct Case {
    const char* name;
    AudioObjectID object;
    AudioPropertySelector selector;
    std::uint32_t sizeIn;
    OSStatus status;
    std::uint32_t sizeOut;
  };
  // Scalars need at least four bytes; with fewer, the call fails and leaves the size as given. A
  // string is one 8-byte reference, with the same rule. A list never fails and writes only whole
  // elements: 3 bytes give 0, 6 give 4 (one element), and 40 give 12.
  const std::vector<Case> cases = {
      {"value, no room", player, AudioSelector::processPID, 0, AudioStatus::badPropertySize, 0},
      {"value, 3 bytes", player, AudioSelector::processPID, 3, AudioStatus::badPropertySize, 3},
      {"value, exact", player, AudioSelector::processPID, 4, AudioStatus::noError, 4},
      {"value, more room", player, AudioSelector::processIsRunningOutput, 16, AudioStatus::noError,
       4},
      {"string, 7 bytes", player, AudioSelector::processBundleID, 7, AudioStatus::badPropertySize,
       7},
      {"string, exact", player, AudioSelector::processBundleID, 8, AudioStatus::noError, 8},
      {"string, more room", player, AudioSelector::processBundleID, 16, AudioStatus::noError, 8},
      {"list, no room", audioSystemObject, AudioSelector::processObjectList, 0,
       AudioStatus::noError, 0},
      {"list, part of an element", audioSystemObject, AudioSelector::processObjectList, 3,
       AudioStatus::noError, 0},
      {"list, one and a half", audioSystemObject, AudioSelector::processObjectList, 6,
       AudioStatus::noError, 4},
      {"list, exact", audioSystemObject, AudioSelector::processObjectList, 12, AudioStatus::noError,
       12},
      {"list, more room", audioSystemObject, AudioSelector::processObjectList, 40,
       AudioStatus::noError, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The 0xAB filler marks bytes the call did not touch.
    std::vector<std::byte> buffer(40, std::byte{0xAB});
    std::uint32_t size = c.sizeIn;
    EXPECT_EQ(
        AudioSystem::getPropertyData(c.object, globalAddress(c.selector), size, buffer.data()),
        c.status);
    EXPECT_EQ(size, c.sizeOut);
    // Nothing is written past what the call reports.
    for (std::size_t i = c.sizeOut; i < buffer.size(); ++i) {
      ASSERT_EQ(buffer[i], std::byte{0xAB}) << "byte " << i;
    }
    // A successful bundle-ID read left a new reference in the buffer. It is copied out of the raw
    // bytes, checked and released.
    if (c.selector == AudioSelector::processBundleID && c.status == AudioStatus::noError) {
      AudioStringRef string = nullptr;
      std::memcpy(&string, buffer.data(), sizeof(string));
      EXPECT_EQ(string->text(), "com.example.player");
      AudioString::release(string);
    }
  }
  // A nonzero size with no buffer is refused as a bad parameter.
  std::uint32_t size = 4;
  EXPECT_EQ(
      AudioSystem::getPropertyData(player, globalAddress(AudioSelector::processPID), size, nullptr),
      AudioStatus::badParameter);
}

TEST_F(AudioSystemTest, RefusesObjectsAndAddressesThatDoNotExist) {
  // The identifier of a removed process, for the case of an object that existed once.
  const AudioObjectID gone = AudioSystemScript::addProcess({.pid = 9});
  AudioSystemScript::removeProcess(gone);
  const AudioObjectID stream = readList(speakers, inputAddress(AudioSelector::deviceStreams))[0];
  struct Case {
    const char* name;
    AudioObjectID object;
    AudioPropertyAddress address;
    OSStatus status;
  };
  // The cases cover an object that was never there, the unknown object, a removed one, a property
  // asked of the wrong kind of object, the wrong scope or element, and a stream asked for a device
  // property.
  const std::vector<Case> cases = {
      {"no such object", 999, globalAddress(AudioSelector::processPID), AudioStatus::badObject},
      {"unknown object 0", audioObjectUnknown, globalAddress(AudioSelector::processObjectList),
       AudioStatus::badObject},
      {"removed process", gone, globalAddress(AudioSelector::processPID), AudioStatus::badObject},
      {"process property on the system", audioSystemObject,
       globalAddress(AudioSelector::processPID), AudioStatus::unknownProperty},
      {"system property on a process", player, globalAddress(AudioSelector::defaultOutputDevice),
       AudioStatus::unknownProperty},
      {"wrong scope", audioSystemObject, inputAddress(AudioSelector::processObjectList),
       AudioStatus::unknownProperty},
      {"other element",
       player,
       {AudioSelector::processPID, AudioScope::global, 1},
       AudioStatus::unknownProperty},
      {"streams in the global scope", speakers, globalAddress(AudioSelector::deviceStreams),
       AudioStatus::unknownProperty},
      {"a stream's properties", stream, globalAddress(AudioSelector::deviceUID),
       AudioStatus::unknownProperty},
  };
  const auto queue = DispatchQueue::make("test.refusals");
  const auto block = log.block("refused", queue);
  // Each refusal must give the same status for the size query, the read and listener registration,
  // and a refused registration must leave no listener.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint32_t size = 0;
    EXPECT_EQ(AudioSystem::getPropertyDataSize(c.object, c.address, size), c.status);
    std::uint32_t value = 0;
    // Each case must be refused before the buffer is written.
    size = sizeof(value);
    EXPECT_EQ(AudioSystem::getPropertyData(c.object, c.address, size, &value), c.status);
    EXPECT_EQ(AudioSystem::addPropertyListenerBlock(c.object, c.address, queue, block), c.status);
    EXPECT_EQ(AudioSystemScript::listenerCount(c.object, c.address), 0u);
  }
}

TEST_F(AudioSystemTest, EveryStringReadIsANewReferenceForTheCaller) {
  const std::size_t before = AudioString::liveCount();
  const auto address = globalAddress(AudioSelector::deviceUID);
  AudioStringRef first = nullptr;
  AudioStringRef second = nullptr;
  std::uint32_t size = sizeof(first);
  ASSERT_EQ(AudioSystem::getPropertyData(speakers, address, size, &first), AudioStatus::noError);
  ASSERT_EQ(AudioSystem::getPropertyData(speakers, address, size, &second), AudioStatus::noError);
  // Two reads of the same property give two distinct references, each counted as live.
  EXPECT_NE(first, second);
  EXPECT_EQ(AudioString::liveCount(), before + 2);

  // A retained reference keeps the text alive past one release.
  EXPECT_EQ(AudioString::retain(first), first);
  AudioString::release(first);
  EXPECT_EQ(first->text(), "BuiltInSpeakers");
  AudioString::release(first);
  AudioString::release(second);
  // Releasing null is accepted and changes no count.
  AudioString::release(nullptr);
  EXPECT_EQ(AudioString::liveCount(), before);
}

TEST_F(AudioSystemTest, OnlyTheDefaultOutputDeviceCanBeSet) {
  const AudioObjectID headphones = AudioSystemScript::addDevice({.uid = "Headphones"});
  const auto queue = DispatchQueue::make("test.default-output");
  ASSERT_EQ(AudioSystem::addPropertyListenerBlock(audioSystemObject,
                                                  globalAddress(AudioSelector::defaultOutputDevice),
                                                  queue, log.block("dOut", queue)),
            AudioStatus::noError);

  struct Case {
    const char* name;
    AudioObjectID object;
    AudioPropertySelector selector;
    std::uint32_t size;
    AudioObjectID value;
    OSStatus status;
    AudioObjectID defaultAfter;
    std::size_t notifications;
  };
  // Cases run in order against the same state, so each expected default follows from the cases
  // before it. After "another device" the default is headphones, every refused or unchanged case
  // leaves it there with no notification, and the last case sets it back to the speakers with one
  // notification.
  const std::vector<Case> cases = {
      {"another device", audioSystemObject, AudioSelector::defaultOutputDevice, 4, headphones,
       AudioStatus::noError, headphones, 1},
      {"the same device again", audioSystemObject, AudioSelector::defaultOutputDevice, 4,
       headphones, AudioStatus::noError, headphones, 0},
      {"wrong size", audioSystemObject, AudioSelector::defaultOutputDevice, 2, speakers,
       AudioStatus::badPropertySize, headphones, 0},
      {"not a device", audioSystemObject, AudioSelector::defaultOutputDevice, 4, player,
       AudioStatus::badDevice, headphones, 0},
      {"no device", audioSystemObject, AudioSelector::defaultOutputDevice, 4, audioObjectUnknown,
       AudioStatus::badDevice, headphones, 0},
      {"read-only property", player, AudioSelector::processIsRunningOutput, 4, 0,
       AudioStatus::illegalOperation, headphones, 0},
      {"unknown property", player, AudioSelector::ioProcStreamUsage, 4, 0,
       AudioStatus::unknownProperty, headphones, 0},
      {"back to the speakers", audioSystemObject, AudioSelector::defaultOutputDevice, 4, speakers,
       AudioStatus::noError, speakers, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared per case so that each count covers only that case's write.
    log.clear();
    EXPECT_EQ(AudioSystem::setPropertyData(c.object, globalAddress(c.selector), c.size, &c.value),
              c.status);
    AudioSystemScript::flushNotifications();
    EXPECT_EQ(log.calls().size(), c.notifications);
    EXPECT_EQ(
        read(audioSystemObject, globalAddress(AudioSelector::defaultOutputDevice), std::uint32_t{}),
        Value(std::uint32_t{c.defaultAfter}));
  }
}

TEST_F(AudioSystemTest, ListenersAreCalledOnTheirOwnQueueWithTheChangedAddress) {
  const auto first = DispatchQueue::make("test.first");
  const auto second = DispatchQueue::make("test.second");
  const auto address = globalAddress(AudioSelector::processIsRunningOutput);
  ASSERT_EQ(AudioSystem::addPropertyListenerBlock(player, address, first, log.block("a", first)),
            AudioStatus::noError);
  ASSERT_EQ(AudioSystem::addPropertyListenerBlock(player, address, second, log.block("b", second)),
            AudioStatus::noError);
  // The labels come back in registration order.
  EXPECT_EQ(AudioSystemScript::listenerQueueLabels(player, address),
            (std::vector<std::string>{"test.first", "test.second"}));

  AudioSystemScript::setRunningOutput(player, false);
  // One change must reach each listener once, each on the queue it was added with and with the
  // changed address.
  AudioSystemScript::flushNotifications();
  auto calls = log.calls();
  // The two queues run independently, so the calls are sorted by tag before comparing.
  std::sort(calls.begin(), calls.end(),
            [](const ListenerLog::Call& a, const ListenerLog::Call& b) { return a.tag < b.tag; });
  EXPECT_EQ(calls, (std::vector<ListenerLog::Call>{{"a", address, true}, {"b", address, true}}));
}

TEST_F(AudioSystemTest, AListenerIsRemovedOnlyByTheVeryBlockAndQueueItWasAddedWith) {
  const auto queue = DispatchQueue::make("test.identity");
  const auto other = DispatchQueue::make("test.other");
  const auto address = globalAddress(AudioSelector::processIsRunningOutput);
  const auto block = log.block("registered", queue);
  ASSERT_EQ(AudioSystem::addPropertyListenerBlock(player, address, queue, block),
            AudioStatus::noError);

  // Same function, another block: not the registration.
  const auto lookalike = std::make_shared<const AudioPropertyListener>(*block);
  EXPECT_EQ(AudioSystem::removePropertyListenerBlock(player, address, queue, lookalike),
            AudioStatus::illegalOperation);
  // The right block with another queue, and then with another address, are also not the
  // registration, and it stays in force.
  EXPECT_EQ(AudioSystem::removePropertyListenerBlock(player, address, other, block),
            AudioStatus::illegalOperation);
  EXPECT_EQ(AudioSystem::removePropertyListenerBlock(
                player, globalAddress(AudioSelector::processIsRunning), queue, block),
            AudioStatus::illegalOperation);
  EXPECT_EQ(AudioSystemScript::listenerCount(player, address), 1u);

  EXPECT_EQ(AudioSystem::removePropertyListenerBlock(player, address, queue, block),
            AudioStatus::noError);
  EXPECT_EQ(AudioSystemScript::listenerCount(player, address), 0u);
  // The registration is already gone, so removing it again fails the same way.
  EXPECT_EQ(AudioSystem::removePropertyListenerBlock(player, address, queue, block),
            AudioStatus::illegalOperation);
  AudioSystemScript::setRunningOutput(player, false);
  AudioSystemScript::flushNotifications();
  EXPECT_TRUE(log.calls().empty());
}

TEST_F(AudioSystemTest, TheSameBlockAddedTwiceIsTwoRegistrations) {
  const auto queue = DispatchQueue::make("test.twice");
  const auto address = globalAddress(AudioSelector::processIsRunningOutput);
  const auto block = log.block("twice", queue);
  ASSERT_EQ(AudioSystem::addPropertyListenerBlock(player, address, queue, block),
            AudioStatus::noError);
  ASSERT_EQ(AudioSystem::addPropertyListenerBlock(player, address, queue, block),
            AudioStatus::noError);
  // The block was added twice, so one change calls it twice.
  AudioSystemScript::setRunningOutput(player, false);
  AudioSystemScript::flushNotifications();
  EXPECT_EQ(log.calls().size(), 2u);

  // One removal ends only one of the two registrations, so the next change still gives one call.
  ASSERT_EQ(AudioSystem::removePropertyListenerBlock(player, address, queue, block),
            AudioStatus::noError);
  log.clear();
  AudioSystemScript::setRunningOutput(player, true);
  AudioSystemScript::flushNotifications();
  EXPECT_EQ(log.calls().size(), 1u);
}

TEST_F(AudioSystemTest, ACallStillWaitingOnItsQueueIsDroppedWhenItsRegistrationEnds) {
  const auto queue = DispatchQueue::make("test.waiting");
  const auto address = globalAddress(AudioSelector::processIsRunningOutput);
  const auto block = log.block("late", queue);
  ASSERT_EQ(AudioSystem::addPropertyListenerBlock(player, address, queue, block),
            AudioStatus::noError);

  // Hold the queue so that the notification waits behind this job. The promises are shared with
  // the job, which may outlive a test that gave up on it.
  const auto release = std::make_shared<std::promise<void>>();
  const auto holding = std::make_shared<std::promise<void>>();
  // The job signals once it runs, then blocks the queue until released, for at most the wait
  // bound.
  queue->async([holding, released = release->get_future().share()] {
    holding->set_value();
    EXPECT_TRUE(testing::readyInTime(released)) << "the queue was never released";
  });
  const auto held = holding->get_future();
  // If the queue never ran the job, the test releases the job so that it does not wait out the
  // bound, and then stops.
  if (!testing::readyInTime(held)) {
    release->set_value();
    FAIL() << "the queue never ran the job";
  }
  // The notification is now queued behind the held job, and the registration ends before the job
  // is released.
  AudioSystemScript::setRunningOutput(player, false);
  ASSERT_EQ(AudioSystem::removePropertyListenerBlock(player, address, queue, block),
            AudioStatus::noError);
  release->set_value();
  // The dropped call must not run even once the queue is free.
  AudioSystemScript::flushNotifications();
  EXPECT_TRUE(log.calls().empty());
}

TEST_F(AudioSystemTest, ARemovedObjectTakesItsRegistrationsWithIt) {
  const auto queue = DispatchQueue::make("test.removed");
  const auto address = globalAddress(AudioSelector::processIsRunningOutput);
  const auto block = log.block("removed", queue);
  ASSERT_EQ(AudioSystem::addPropertyListenerBlock(player, address, queue, block),
            AudioStatus::noError);
  // Removing the process also removes its listeners.
  AudioSystemScript::removeProcess(player);
  EXPECT_EQ(AudioSystemScript::listenerCount(player, address), 0u);
  // The object is gone, so removal reports a bad object rather than a missing registration.
  EXPECT_EQ(AudioSystem::removePropertyListenerBlock(player, address, queue, block),
            AudioStatus::badObject);
}

TEST_F(AudioSystemTest, ListenerRegistrationNeedsAQueueAndABlock) {
  const auto queue = DispatchQueue::make("test.parameters");
  const auto address = globalAddress(AudioSelector::processIsRunningOutput);
  // Each of a null queue, a null block and a block holding an empty listener is refused, and none
  // of them registers.
  EXPECT_EQ(AudioSystem::addPropertyListenerBlock(player, address, nullptr, log.block("x", queue)),
            AudioStatus::badParameter);
  EXPECT_EQ(AudioSystem::addPropertyListenerBlock(player, address, queue, nullptr),
            AudioStatus::badParameter);
  EXPECT_EQ(AudioSystem::addPropertyListenerBlock(player, address, queue,
                                                  std::make_shared<const AudioPropertyListener>()),
            AudioStatus::badParameter);
  EXPECT_EQ(AudioSystemScript::listenerCount(player, address), 0u);
}

// Readers, writers and listeners from several threads at once; the sanitizers judge the result.
TEST_F(AudioSystemTest, CallsAndScriptChangesMayComeFromAnyThread) {
  const auto queue = DispatchQueue::make("test.threads");
  const auto listAddress = globalAddress(AudioSelector::processObjectList);
  std::vector<std::thread> threads;
  // Every process this thread adds it also removes, so only the fixture's two processes remain at
  // the end.
  threads.emplace_back([&] {
    for (int i = 0; i < 200; ++i) {
      const auto process = AudioSystemScript::addProcess({.pid = i, .bundleID = "com.example"});
      AudioSystemScript::setRunningOutput(process, true);
      AudioSystemScript::removeProcess(process);
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 200; ++i) {
      const auto list = readList(audioSystemObject, listAddress);
      for (const auto process : list) {
        AudioStringRef string = nullptr;
        std::uint32_t size = sizeof(string);
        // A listed process can be removed before its bundle ID is read, so a failed read is
        // skipped. Only a successful read is released.
        if (AudioSystem::getPropertyData(process, globalAddress(AudioSelector::processBundleID),
                                         size, &string) == AudioStatus::noError) {
          AudioString::release(string);
        }
      }
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 200; ++i) {
      const auto block = log.block("list", queue);
      // A failed ASSERT ends only this thread's lambda.
      ASSERT_EQ(AudioSystem::addPropertyListenerBlock(audioSystemObject, listAddress, queue, block),
                AudioStatus::noError);
      ASSERT_EQ(
          AudioSystem::removePropertyListenerBlock(audioSystemObject, listAddress, queue, block),
          AudioStatus::noError);
    }
  });
  for (auto& thread : threads) thread.join();
  AudioSystemScript::flushNotifications();
  // Checked after the joins and the flush, once all threads are done.
  EXPECT_EQ(readList(audioSystemObject, listAddress),
            (std::vector<std::uint32_t>{player, recorder}));
  // Any notification delivered while the threads ran must have run on its own queue.
  for (const auto& call : log.calls()) EXPECT_TRUE(call.onItsQueue);
}

}  // namespace
}  // namespace velloran
