/*
 * Tests the scripted emulated audio system that AudioSystem reads from. The first test checks that
 * each scripted change notifies exactly the listeners whose property changed. Other tests cover
 * the order and numbering of processes, what reset clears, the errors thrown on misuse, and
 * injected faults that can be narrowed by call, object and selector and limited to a number of
 * uses. Each test starts with a PristineAudioSystem, so it begins from a reset system and its
 * pending notifications are flushed before the next test.
 */
#include "Platform/CoreAudio/AudioSystemScript.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/CoreAudio/AudioSystem.hpp"
#include "Tests/CoreAudio/AudioSystemFixture.hpp"

namespace velloran {
namespace {

using testing::globalAddress;
using testing::ListenerLog;

// Offers room for 16 identifiers (64 bytes) and then trims the list to the byte count the call
// reports, four bytes per identifier. Scenes with more processes would be cut off at 16.
std::vector<std::uint32_t> processList() {
  std::uint32_t size = 64;
  std::vector<std::uint32_t> list(16);
  EXPECT_EQ(
      AudioSystem::getPropertyData(
          audioSystemObject, globalAddress(AudioSelector::processObjectList), size, list.data()),
      AudioStatus::noError);
  list.resize(size / 4);
  return list;
}

// Returns only the status. When pid is given, it receives the value whatever the status, which is
// still 0 unless the read wrote it.
OSStatus readPID(AudioObjectID process, std::int32_t* pid = nullptr) {
  std::int32_t value = 0;
  std::uint32_t size = sizeof(value);
  const OSStatus status =
      AudioSystem::getPropertyData(process, globalAddress(AudioSelector::processPID), size, &value);
  if (pid != nullptr) *pid = value;
  return status;
}

// Each case rebuilds the same scene, applies one change, flushes notifications and compares the
// sorted listener tags with the expected ones.
TEST(AudioSystemScriptTests, EachChangeNotifiesExactlyTheListenersOfWhatChanged) {
  // The scene of every case: a default output device, a spare device, a silent process and one
  // that records. Every property that can change has a listener, tagged with its name.
  struct Scene {
    AudioObjectID speakers, headphones, silent, recording;
  };
  struct Case {
    const char* name;
    std::function<void(const Scene&)> change;
    std::vector<std::string> notified;
  };
  // The expected tags follow from the scene. The silent process starting output also turns its
  // running flag on, so both of its listeners fire. The recording process is already running, so
  // only its output listener fires. Changes that leave a value as it was fire nothing, as does any
  // device change that leaves the default output alone.
  const std::vector<Case> cases = {
      {"add a process", [](const Scene&) { AudioSystemScript::addProcess({.pid = 7}); }, {"prs#"}},
      {"remove a process",
       [](const Scene& s) { AudioSystemScript::removeProcess(s.silent); },
       {"prs#"}},
      {"silent process starts output",
       [](const Scene& s) { AudioSystemScript::setRunningOutput(s.silent, true); },
       {"silent piro", "silent pir?"}},
      {"recording process starts output",
       [](const Scene& s) { AudioSystemScript::setRunningOutput(s.recording, true); },
       {"recording piro"}},
      {"output already off",
       [](const Scene& s) { AudioSystemScript::setRunningOutput(s.silent, false); },
       {}},
      {"recording stops",
       [](const Scene& s) { AudioSystemScript::setRunningInput(s.recording, false); },
       {"recording pir?"}},
      {"silent process starts recording",
       [](const Scene& s) { AudioSystemScript::setRunningInput(s.silent, true); },
       {"silent pir?"}},
      {"default output changes",
       [](const Scene& s) { AudioSystemScript::setDefaultOutputDevice(s.headphones); },
       {"dOut"}},
      {"default output set to itself",
       [](const Scene& s) { AudioSystemScript::setDefaultOutputDevice(s.speakers); },
       {}},
      {"no default output",
       [](const Scene&) { AudioSystemScript::setDefaultOutputDevice(audioObjectUnknown); },
       {"dOut"}},
      {"default output device removed",
       [](const Scene& s) { AudioSystemScript::removeDevice(s.speakers); },
       {"dOut"}},
      {"other device removed",
       [](const Scene& s) { AudioSystemScript::removeDevice(s.headphones); },
       {}},
      {"device added", [](const Scene&) { AudioSystemScript::addDevice({.uid = "USB"}); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log is declared before the system so that it is destroyed after it, which keeps it alive
    // while the system's destructor flushes notifications into it.
    ListenerLog log;
    testing::PristineAudioSystem audio;
    // Zero-initialises the identifiers before they are assigned from the script.
    Scene scene{};
    scene.speakers = AudioSystemScript::addDevice({.uid = "Speakers"});
    scene.headphones = AudioSystemScript::addDevice({.uid = "Headphones"});
    scene.silent = AudioSystemScript::addProcess({.pid = 1});
    scene.recording = AudioSystemScript::addProcess({.pid = 2, .isRunningInput = true});
    AudioSystemScript::setDefaultOutputDevice(scene.speakers);

    // Listeners are registered only after the scene is built, so the log holds only the calls
    // caused by the change under test.
    const auto queue = DispatchQueue::make("test.scene");
    const auto listen = [&](AudioObjectID object, AudioPropertySelector selector,
                            const std::string& tag) {
      // A failed ASSERT here returns only from this lambda, so the rest of the case still runs and
      // shows which listener failed to register.
      ASSERT_EQ(AudioSystem::addPropertyListenerBlock(object, globalAddress(selector), queue,
                                                      log.block(tag, queue)),
                AudioStatus::noError);
    };
    listen(audioSystemObject, AudioSelector::processObjectList, "prs#");
    listen(audioSystemObject, AudioSelector::defaultOutputDevice, "dOut");
    for (const auto& [process, name] : {std::pair{scene.silent, std::string("silent")},
                                        std::pair{scene.recording, std::string("recording")}}) {
      listen(process, AudioSelector::processIsRunningOutput, name + " piro");
      listen(process, AudioSelector::processIsRunning, name + " pir?");
    }

    c.change(scene);
    // Delivers every pending notification so that the log is complete before it is read.
    AudioSystemScript::flushNotifications();
    auto tags = log.tags();
    auto expected = c.notified;
    // Both lists are sorted, so the comparison does not depend on the order of delivery.
    std::sort(tags.begin(), tags.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(tags, expected);
  }
}

TEST(AudioSystemScriptTests, ProcessesAreListedInTheOrderTheyWereAdded) {
  testing::PristineAudioSystem audio;
  const auto first = AudioSystemScript::addProcess({.pid = 10});
  const auto second = AudioSystemScript::addProcess({.pid = 11});
  const auto third = AudioSystemScript::addProcess({.pid = 12});
  AudioSystemScript::removeProcess(second);
  const auto fourth = AudioSystemScript::addProcess({.pid = 13});
  // The removed second process drops out of the list, and the later fourth process is listed after
  // third.
  EXPECT_EQ(processList(), (std::vector<std::uint32_t>{first, third, fourth}));
  EXPECT_NE(fourth, second);  // identifiers are not reused
}

TEST(AudioSystemScriptTests, ResetGivesAPristineSystem) {
  testing::PristineAudioSystem audio;
  ListenerLog log;
  const auto queue = DispatchQueue::make("test.reset");
  const auto device = AudioSystemScript::addDevice({.uid = "Speakers"});
  AudioSystemScript::setDefaultOutputDevice(device);
  const auto process = AudioSystemScript::addProcess({.pid = 1});
  const auto listAddress = globalAddress(AudioSelector::processObjectList);
  ASSERT_EQ(AudioSystem::addPropertyListenerBlock(audioSystemObject, listAddress, queue,
                                                  log.block("old", queue)),
            AudioStatus::noError);
  // A fault with only a call given hits every getPropertyData call until it is cleared, so it lets
  // the checks show whether reset clears faults.
  AudioSystemScript::inject({.call = AudioCall::getPropertyData});
  AudioSystemScript::flushNotifications();

  AudioSystemScript::reset();
  // This succeeds only if reset cleared the fault injected above.
  EXPECT_EQ(processList(), std::vector<std::uint32_t>{});
  AudioObjectID output = 99;
  std::uint32_t size = sizeof(output);
  EXPECT_EQ(
      AudioSystem::getPropertyData(
          audioSystemObject, globalAddress(AudioSelector::defaultOutputDevice), size, &output),
      AudioStatus::noError);
  EXPECT_EQ(output, audioObjectUnknown);
  EXPECT_EQ(readPID(process), AudioStatus::badObject);
  EXPECT_EQ(AudioSystemScript::listenerCount(audioSystemObject, listAddress), 0u);
  // The three reads since the reset are processList, the default-output read and readPID. The
  // counts from before the reset are gone.
  EXPECT_EQ(AudioSystemScript::callCount(AudioCall::getPropertyData), 3u);  // since the reset
  // Numbering restarts after reset, so the first new object takes the identifier right after the
  // system object.
  EXPECT_EQ(AudioSystemScript::addProcess({.pid = 2}), audioSystemObject + 1);
  AudioSystemScript::flushNotifications();
  // The listener registered before the reset is gone, so the process added above notifies nobody.
  EXPECT_TRUE(log.calls().empty());
}

TEST(AudioSystemScriptTests, MisuseIsAnError) {
  testing::PristineAudioSystem audio;
  const auto process = AudioSystemScript::addProcess({.pid = 1});
  // 999 was never added, so the script throws instead of returning a status.
  EXPECT_THROW(AudioSystemScript::removeProcess(999), std::invalid_argument);
  EXPECT_THROW(AudioSystemScript::setRunningOutput(999, true), std::invalid_argument);
  // The identifier belongs to a process, so the device calls reject it.
  EXPECT_THROW(AudioSystemScript::removeDevice(process), std::invalid_argument);
  EXPECT_THROW(AudioSystemScript::setDefaultOutputDevice(process), std::invalid_argument);
}

TEST(AudioSystemScriptTests, FaultsHitOnlyTheirCallObjectAndSelectorForTheirTimes) {
  testing::PristineAudioSystem audio;
  const auto first = AudioSystemScript::addProcess({.pid = 1});
  const auto second = AudioSystemScript::addProcess({.pid = 2});
  // Only getPropertyData on the first process's PID selector fails, and only twice.
  AudioSystemScript::inject({.call = AudioCall::getPropertyData,
                             .object = first,
                             .selector = AudioSelector::processPID,
                             .status = AudioStatus::badParameter,
                             .times = 2});

  std::int32_t pid = 0;
  // Another object, another call and another selector all pass while the fault is active.
  EXPECT_EQ(readPID(second, &pid), AudioStatus::noError);
  EXPECT_EQ(pid, 2);
  std::uint32_t size = 0;
  EXPECT_EQ(AudioSystem::getPropertyDataSize(first, globalAddress(AudioSelector::processPID), size),
            AudioStatus::noError);
  std::uint32_t running = 0;
  size = sizeof(running);
  EXPECT_EQ(AudioSystem::getPropertyData(
                first, globalAddress(AudioSelector::processIsRunningOutput), size, &running),
            AudioStatus::noError);
  // The first two matching reads use up the fault's two times, and the third succeeds with the
  // real PID.
  EXPECT_EQ(readPID(first), AudioStatus::badParameter);
  EXPECT_EQ(readPID(first), AudioStatus::badParameter);
  EXPECT_EQ(readPID(first, &pid), AudioStatus::noError);
  EXPECT_EQ(pid, 1);

  // Counts include the failed calls, giving 3 PID reads on the first process. Adding the
  // running-output read gives 4 for that object, and the second process's PID read makes 5 in
  // total.
  EXPECT_EQ(
      AudioSystemScript::callCount(AudioCall::getPropertyData, first, AudioSelector::processPID),
      3u);
  EXPECT_EQ(AudioSystemScript::callCount(AudioCall::getPropertyData, first), 4u);
  EXPECT_EQ(AudioSystemScript::callCount(AudioCall::getPropertyData), 5u);
  EXPECT_EQ(AudioSystemScript::callCount(AudioCall::getPropertyDataSize), 1u);
}

TEST(AudioSystemScriptTests, AFaultWithoutTimesLastsUntilCleared) {
  testing::PristineAudioSystem audio;
  const auto process = AudioSystemScript::addProcess({.pid = 1});
  AudioSystemScript::inject({.call = AudioCall::getPropertyData});
  // Without times, the fault never runs out, and without a status it answers unspecified.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(readPID(process), AudioStatus::unspecified);
  AudioSystemScript::clearFaults();
  EXPECT_EQ(readPID(process), AudioStatus::noError);
}

TEST(AudioSystemScriptTests, AFaultCanMakeASizeQueryAnswerAnotherSize) {
  testing::PristineAudioSystem audio;
  AudioSystemScript::addProcess({.pid = 1});
  // A noError fault with dataSize overrides the size reported by one size query.
  AudioSystemScript::inject({.call = AudioCall::getPropertyDataSize,
                             .selector = AudioSelector::processObjectList,
                             .status = AudioStatus::noError,
                             .dataSize = 3,
                             .times = 1});
  const auto address = globalAddress(AudioSelector::processObjectList);
  std::uint32_t size = 0;
  EXPECT_EQ(AudioSystem::getPropertyDataSize(audioSystemObject, address, size),
            AudioStatus::noError);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(AudioSystem::getPropertyDataSize(audioSystemObject, address, size),
            AudioStatus::noError);
  // The fault is used up, so the real size comes back: one process at four bytes.
  EXPECT_EQ(size, 4u);
}

TEST(AudioSystemScriptTests, ARefusedRegistrationRegistersNothing) {
  ListenerLog log;
  testing::PristineAudioSystem audio;
  const auto queue = DispatchQueue::make("test.refused");
  const auto process = AudioSystemScript::addProcess({.pid = 1});
  const auto address = globalAddress(AudioSelector::processIsRunningOutput);
  AudioSystemScript::inject({.call = AudioCall::addPropertyListener,
                             .object = process,
                             .selector = AudioSelector::processIsRunningOutput,
                             .status = AudioStatus::badObject,
                             .times = 1});
  // The same block is reused below, so the later successful registration and the refused removal
  // refer to this exact block.
  const auto block = log.block("refused", queue);
  EXPECT_EQ(AudioSystem::addPropertyListenerBlock(process, address, queue, block),
            AudioStatus::badObject);
  // A refused registration leaves no listener behind, so the change below produces no call.
  EXPECT_EQ(AudioSystemScript::listenerCount(process, address), 0u);
  AudioSystemScript::setRunningOutput(process, true);
  AudioSystemScript::flushNotifications();
  EXPECT_TRUE(log.calls().empty());

  // A refused removal leaves the registration in force.
  ASSERT_EQ(AudioSystem::addPropertyListenerBlock(process, address, queue, block),
            AudioStatus::noError);
  // The removal fault has no object or selector, so it matches the next removal of any listener.
  AudioSystemScript::inject({.call = AudioCall::removePropertyListener, .times = 1});
  EXPECT_EQ(AudioSystem::removePropertyListenerBlock(process, address, queue, block),
            AudioStatus::unspecified);
  EXPECT_EQ(AudioSystemScript::listenerCount(process, address), 1u);
  // The refused registration is counted along with the successful one, giving 2.
  EXPECT_EQ(AudioSystemScript::callCount(AudioCall::addPropertyListener, process,
                                         AudioSelector::processIsRunningOutput),
            2u);
}

}  // namespace
}  // namespace velloran
