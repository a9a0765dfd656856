/*
 * Tests ProcessTap against a scripted audio system. Building a tap creates one private, muting
 * process tap and a private aggregate device on the chosen output that carries the tapped audio,
 * then starts it. The output then plays the process at the shared RealtimeGain. The tests check
 * the plist describing the aggregate and the stream-usage flags that switch off the output's own
 * input streams. They also check that every failing build step throws a CoreAudioError and leaves
 * no tap, aggregate, tap description or gain holder behind. Further cases cover retargeting to
 * other processes, rerouting to another output, logged destroy failures and playback on a
 * real-time I/O thread.
 */
#include "SystemAudio/ProcessTap.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "Platform/CoreAudio/AudioSystemScript.hpp"
#include "Platform/CoreAudio/TapDescription.hpp"
#include "Platform/Foundation/LogCapture.hpp"
#include "Platform/Foundation/PlistValue.hpp"
#include "SystemAudio/CoreAudioError.hpp"
#include "SystemAudio/OutputRoute.hpp"
#include "SystemAudio/RealtimeGain.hpp"
#include "Tests/CoreAudio/AudioSystemFixture.hpp"
#include "Tests/Support/LogMessages.hpp"

namespace velloran {
namespace {

// The tap's gain, so a routed cycle plays 0.25 on the left and 0.125 on the right.
constexpr float kGain = 0.25f;
// The status injected into failing calls; it shows up in messages as "OSStatus -66".
constexpr OSStatus kFailure = -66;
// Frames per I/O cycle; one stereo cycle holds 128 interleaved samples.
constexpr std::uint32_t kFrames = 64;

// The ids come out in the set's iteration order, for comparison with the process list the audio
// system reports for the tap.
std::vector<AudioObjectID> idsOf(const std::unordered_set<AudioObject>& processes) {
  std::vector<AudioObjectID> ids;
  for (const AudioObject process : processes) ids.push_back(process.id);
  return ids;
}

// What a stereo output device plays in one cycle of a signal at `value`: `value` on the left
// channel and half of it on the right, in every frame.
std::vector<std::vector<float>> stereoOf(float value) {
  // Frames are interleaved left, right: with value 1.0 the buffer is 1.0, 0.5 repeated 64 times.
  std::vector<float> frames;
  for (std::size_t frame = 0; frame < kFrames; ++frame) {
    frames.push_back(value);
    frames.push_back(value / 2);
  }
  // Wrapped as the only buffer of the cycle.
  return {frames};
}

// A process playing a constant 1.0 on the default output device, and a stereo output device with
// the given input streams; a tap at kGain on the process is then heard at exactly kGain.
class ProcessTapTests : public ::testing::Test {
 protected:
  void buildScene(std::vector<std::uint32_t> inputStreams = {}) {
    // The player's constant 1.0 is the signal the route must scale down to kGain.
    player = {AudioSystemScript::addProcess({.pid = 4242,
                                             .bundleID = "com.example.player",
                                             .isRunningOutput = true,
                                             .signal = AudioSignal::constant(1.0f)})};
    // The "Speaker" UID is what the aggregate description names as master and as its one
    // subdevice.
    speaker = addSpeaker("Speaker", std::move(inputStreams));
    // As the default output, the speaker plays the process unscaled while no tap exists.
    AudioSystemScript::setDefaultOutputDevice(speaker.id);
  }

  // One output stream of two channels; a nullopt uid makes a device with no UID at all.
  static AudioObject addSpeaker(std::optional<std::string> uid,
                                std::vector<std::uint32_t> inputStreams = {}) {
    return {AudioSystemScript::addDevice(
        {.uid = std::move(uid), .inputStreams = std::move(inputStreams), .outputStreams = {2}})};
  }

  // Held by unique_ptr so a test can tear the tap down at a chosen point with reset().
  std::unique_ptr<ProcessTap> makeTap() {
    return std::make_unique<ProcessTap>(std::unordered_set{player}, speaker, gain);
  }

  // On any count but one it records a failure and returns an empty value, so the checks that
  // follow fail instead of reading a missing element.
  static AudioSystemScript::AggregateInfo onlyAggregate() {
    const auto aggregates = AudioSystemScript::aggregateDevices();
    if (aggregates.size() != 1) {
      ADD_FAILURE() << aggregates.size() << " aggregate devices";
      return {};
    }
    return aggregates.front();
  }

  // Returns "(none)" when the value is not a dictionary, the key is missing or the value is not a
  // string, so a missing key never compares equal to an empty string. The fallback is static so
  // the returned reference stays valid.
  static const std::string& textAt(const PlistValue& dictionary, const char* key) {
    static const std::string none = "(none)";
    const auto* entries = dictionary.asDictionary();
    if (entries == nullptr) return none;
    const auto entry = entries->find(key);
    if (entry == entries->end() || entry->second.asString() == nullptr) return none;
    return *entry->second.asString();
  }

  testing::PristineAudioSystem audio;
  LogCapture logs;
  // Shared with every tap built here: a use count of 1 shows that the fixture is its only holder,
  // so no I/O block or tap kept it.
  std::shared_ptr<RealtimeGain> gain = std::make_shared<RealtimeGain>(kGain);
  AudioObject player;
  AudioObject speaker;
};

TEST_F(ProcessTapTests, DescribesAPrivateMutingTapAndAnAggregateOfTheOutputAndTheTap) {
  const AudioObject other{AudioSystemScript::addProcess({.pid = 4243})};
  buildScene();
  // Two processes in one tap: the tap's process list must match both.
  const ProcessTap tap({player, other}, speaker, gain);

  const auto taps = AudioSystemScript::processTaps();
  ASSERT_EQ(taps.size(), 1u);
  EXPECT_EQ(taps[0].id, tap.tap().id);
  EXPECT_EQ(taps[0].name, "Velloran");
  EXPECT_TRUE(taps[0].isPrivate);
  EXPECT_EQ(taps[0].muteBehavior, CATapMuteBehavior::mutedWhenTapped);
  EXPECT_EQ(taps[0].processes, idsOf(tap.processes()));
  // 36 characters is the length of a UUID in text form, the same for the route's UID.
  EXPECT_EQ(taps[0].uid.size(), 36u);

  const auto aggregate = onlyAggregate();
  const std::string& routeUID = textAt(aggregate.description, "uid");
  EXPECT_EQ(routeUID.size(), 36u);
  // The route gets a UID of its own, distinct from the tap's.
  EXPECT_NE(routeUID, taps[0].uid);
  // The master and the only subdevice come from the output's UID. The tap entry refers to the
  // tap's UID with drift correction on. The aggregate is private, not stacked, and starts the tap
  // itself.
  const PlistValue expected = PlistValue::Dictionary{
      {"name", "Velloran"},
      {"uid", routeUID},
      {"master", "Speaker"},
      {"private", true},
      {"stacked", false},
      {"tapautostart", true},
      {"subdevices", PlistValue::Array{PlistValue::Dictionary{{"uid", "Speaker"}}}},
      {"taps", PlistValue::Array{PlistValue::Dictionary{{"uid", taps[0].uid}, {"drift", true}}}},
  };
  EXPECT_EQ(aggregate.description, expected);
  // The route contains exactly the output and the tap, has one IOProc and is running.
  EXPECT_EQ(aggregate.subdevices, std::vector{speaker.id});
  EXPECT_EQ(aggregate.taps, std::vector{tap.tap().id});
  EXPECT_EQ(aggregate.ioProcCount, 1u);
  EXPECT_TRUE(aggregate.isRunning);
  EXPECT_TRUE(tap.hasRoute());
  EXPECT_EQ(tap.output(), speaker);
}

TEST_F(ProcessTapTests, AnOutputWithoutUIDGivesEmptyUIDsAndTheBuildGoesOn) {
  buildScene();
  // Replacing speaker after buildScene makes the tap target this UID-less device while the default
  // output stays the first one.
  speaker = addSpeaker(std::nullopt);
  const auto tap = makeTap();

  const auto aggregate = onlyAggregate();
  // An empty string, not "(none)": the key is written with an empty value and the build goes on.
  EXPECT_EQ(textAt(aggregate.description, "master"), "");
  const auto* subdevices = aggregate.description.asDictionary()->at("subdevices").asArray();
  ASSERT_NE(subdevices, nullptr);
  ASSERT_EQ(subdevices->size(), 1u);
  EXPECT_EQ(textAt(subdevices->front(), "uid"), "");
  EXPECT_TRUE(aggregate.isRunning);
  EXPECT_TRUE(tap->hasRoute());
}

// The output device's own input streams come first in the aggregate: they are switched off for
// the route, and the tap is read from the buffer after them.
struct StreamLayout {
  const char* name;
  std::vector<std::uint32_t> ownInputStreams;
  // The flags written as "suse"; none when nothing may be written.
  std::optional<std::vector<std::uint32_t>> streamUsage;

  // Makes gtest print the row's name instead of its bytes.
  friend void PrintTo(const StreamLayout& row, std::ostream* out) { *out << row.name; }
};

class StreamLayoutTests : public ProcessTapTests,
                          public ::testing::WithParamInterface<StreamLayout> {};

TEST_P(StreamLayoutTests, TheProcessIsHeardOnlyThroughTheRouteAtTheGain) {
  buildScene(GetParam().ownInputStreams);
  // Before any tap, the speaker plays the process at full level.
  EXPECT_EQ(AudioSystemScript::runIOCycle(speaker.id, kFrames), stereoOf(1.0f));

  auto tap = makeTap();
  const auto aggregate = onlyAggregate();
  // With own input streams {1} the flags are {0, 1}, so the output's input is off and the tap's
  // stream is on. With {2, 1} they are {0, 0, 1}.
  EXPECT_EQ(aggregate.streamUsage, GetParam().streamUsage);
  // With no own input streams, nothing may be written, so the suse property is never set on the
  // aggregate.
  if (!GetParam().streamUsage) {
    EXPECT_EQ(AudioSystemScript::callCount(AudioCall::setPropertyData, aggregate.id,
                                           AudioSelector::ioProcStreamUsage),
              0u);
  }
  // With the tap, the process is muted at the output and heard only through the route, at kGain.
  EXPECT_EQ(AudioSystemScript::runIOCycle(speaker.id, kFrames), stereoOf(kGain));

  // After teardown the process plays unscaled again, and nothing is logged.
  tap.reset();
  EXPECT_EQ(AudioSystemScript::runIOCycle(speaker.id, kFrames), stereoOf(1.0f));
  // Teardown must release every reference the I/O path took to the gain.
  EXPECT_EQ(gain.use_count(), 1) << "an I/O block still holds the gain";
  EXPECT_EQ(testsupport::messages(logs.records()), std::vector<std::string>{});
}

// Test names come from each row's name.
INSTANTIATE_TEST_SUITE_P(
    Layouts, StreamLayoutTests,
    ::testing::Values(StreamLayout{"NoInputStreams", {}, std::nullopt},
                      StreamLayout{"OneInputStream", {1}, std::vector<std::uint32_t>{0, 1}},
                      StreamLayout{"TwoInputStreams", {2, 1}, std::vector<std::uint32_t>{0, 0, 1}}),
    [](const auto& row) { return std::string(row.param.name); });

// Every step of the build that can fail, each leaving nothing behind in the audio system.
struct BuildFailure {
  const char* name;
  AudioCall call;
  // Which object the injected fault targets; anything leaves the fault's object unset.
  enum class On { anything, output, aggregate } on = On::anything;
  std::optional<AudioPropertySelector> selector = std::nullopt;
  // Succeeds without handing back what it made.
  bool withoutResult = false;
  // The exact text the thrown CoreAudioError must describe.
  std::string description;

  friend void PrintTo(const BuildFailure& row, std::ostream* out) { *out << row.name; }
};

class BuildFailureTests : public ProcessTapTests,
                          public ::testing::WithParamInterface<BuildFailure> {
 protected:
  // The identifiers the build gives its objects, found by building once on an identical system:
  // identifiers start again from the same number after a reset.
  AudioObjectID probeAggregateID() {
    // One own input stream, so the build reaches the StreamUsage step, which is skipped when the
    // output has no input streams.
    buildScene({1});
    AudioObjectID id = audioObjectUnknown;
    {
      // The inner scope destroys the probe tap before the reset.
      const auto tap = makeTap();
      id = onlyAggregate().id;
    }
    AudioSystemScript::reset();
    // After the reset the scene is rebuilt, so the speaker, the player and the next aggregate get
    // the same ids as in the probe.
    buildScene({1});
    return id;
  }
};

TEST_P(BuildFailureTests, FailsWithTheStepsErrorAndLeavesNothingBehind) {
  const BuildFailure& failure = GetParam();
  const AudioObjectID aggregate = probeAggregateID();
  // Rows without a result report noError but hand back nothing, so their message carries status 0.
  AudioFault fault{.call = failure.call,
                   .selector = failure.selector,
                   .status = failure.withoutResult ? AudioStatus::noError : kFailure,
                   .withoutResult = failure.withoutResult};
  // The output and aggregate rows aim the fault at that one object, for example the OutputUID row
  // reading the UID of the speaker only.
  if (failure.on == BuildFailure::On::output) fault.object = speaker.id;
  if (failure.on == BuildFailure::On::aggregate) fault.object = aggregate;
  AudioSystemScript::inject(fault);

  // The build must throw; reaching the next line means it did not.
  try {
    makeTap();
    ADD_FAILURE() << "the build succeeded";
  } catch (const CoreAudioError& error) {
    EXPECT_EQ(error.description(), failure.description);
  }
  // Nothing is left: no tap, no aggregate, no live tap description, no extra gain holder, and no
  // log records from the cleanup.
  EXPECT_TRUE(AudioSystemScript::processTaps().empty());
  EXPECT_TRUE(AudioSystemScript::aggregateDevices().empty());
  EXPECT_EQ(CATapDescription::liveCount(), 0u);
  EXPECT_EQ(gain.use_count(), 1);
  EXPECT_EQ(testsupport::messages(logs.records()), std::vector<std::string>{});
}

using On = BuildFailure::On;
INSTANTIATE_TEST_SUITE_P(
    Steps, BuildFailureTests,
    ::testing::Values(
        BuildFailure{"TapCreation", AudioCall::createProcessTap, On::anything, std::nullopt, false,
                     "Creating a process tap failed with OSStatus -66"},
        BuildFailure{"TapWithoutResult", AudioCall::createProcessTap, On::anything, std::nullopt,
                     true, "Creating a process tap failed with OSStatus 0"},
        BuildFailure{"OutputUID", AudioCall::getPropertyData, On::output, AudioSelector::deviceUID,
                     false, "Reading uid  failed with OSStatus -66"},
        BuildFailure{"OutputStreamCount", AudioCall::getPropertyDataSize, On::output,
                     AudioSelector::deviceStreams, false, "Sizing stm# failed with OSStatus -66"},
        BuildFailure{"OutputStreams", AudioCall::getPropertyData, On::output,
                     AudioSelector::deviceStreams, false, "Reading stm# failed with OSStatus -66"},
        BuildFailure{"AggregateCreation", AudioCall::createAggregateDevice, On::anything,
                     std::nullopt, false, "Creating the aggregate device failed with OSStatus -66"},
        BuildFailure{"AggregateWithoutResult", AudioCall::createAggregateDevice, On::anything,
                     std::nullopt, true, "Creating the aggregate device failed with OSStatus 0"},
        BuildFailure{"IOProcCreation", AudioCall::createIOProcID, On::anything, std::nullopt, false,
                     "Creating the IOProc failed with OSStatus -66"},
        BuildFailure{"IOProcWithoutResult", AudioCall::createIOProcID, On::anything, std::nullopt,
                     true, "Creating the IOProc failed with OSStatus 0"},
        BuildFailure{"AggregateStreamCount", AudioCall::getPropertyDataSize, On::aggregate,
                     AudioSelector::deviceStreams, false, "Sizing stm# failed with OSStatus -66"},
        BuildFailure{"StreamUsage", AudioCall::setPropertyData, On::anything,
                     AudioSelector::ioProcStreamUsage, false,
                     "Writing suse failed with OSStatus -66"},
        BuildFailure{"Start", AudioCall::deviceStart, On::anything, std::nullopt, false,
                     "Starting the aggregate device failed with OSStatus -66"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(ProcessTapTests, ChangingTheProcessesRetargetsTheTapAndKeepsTheRoute) {
  const AudioObject other{AudioSystemScript::addProcess({.pid = 4243})};
  buildScene();
  ProcessTap tap({player}, speaker, gain);
  const auto route = onlyAggregate();

  // Retargeting rewrites the existing tap's process list.
  tap.setProcesses({player, other});
  EXPECT_EQ(tap.processes(), (std::unordered_set{player, other}));
  EXPECT_EQ(AudioSystemScript::processTaps().at(0).processes, idsOf(tap.processes()));

  // The next tap description write fails, on every call, since no times limit is given.
  AudioSystemScript::inject({.call = AudioCall::setPropertyData,
                             .object = tap.tap().id,
                             .selector = AudioSelector::tapDescription,
                             .status = kFailure});
  try {
    tap.setProcesses({other});
    ADD_FAILURE() << "the change succeeded";
  } catch (const CoreAudioError& error) {
    EXPECT_EQ(error.description(), "Writing tdsc failed with OSStatus -66");
  }
  // A failed change leaves the previous set in both the tap and the audio system.
  EXPECT_EQ(tap.processes(), (std::unordered_set{player, other}));
  EXPECT_EQ(AudioSystemScript::processTaps().at(0).processes, idsOf(tap.processes()));

  // The route is untouched: the same aggregate, still running, created only once, still playing at
  // the gain.
  const auto after = onlyAggregate();
  EXPECT_EQ(after.id, route.id);
  EXPECT_TRUE(after.isRunning);
  EXPECT_EQ(AudioSystemScript::callCount(AudioCall::createAggregateDevice), 1u);
  EXPECT_EQ(AudioSystemScript::runIOCycle(speaker.id, kFrames), stereoOf(kGain));
}

TEST_F(ProcessTapTests, RerouteReplacesTheRouteWithANewDeviceOnTheNewOutput) {
  buildScene();
  // Headphones with one input stream, so the new route's stream usage is {0, 1}.
  const AudioObject headphones = addSpeaker("Headphones", {1});
  ProcessTap tap({player}, speaker, gain);
  const auto old = onlyAggregate();

  tap.reroute(headphones);
  const auto current = onlyAggregate();
  // The route is a new device with a new UID whose master is the new output.
  EXPECT_NE(current.id, old.id);
  EXPECT_NE(textAt(current.description, "uid"), textAt(old.description, "uid"));
  EXPECT_EQ(textAt(current.description, "master"), "Headphones");
  EXPECT_EQ(current.streamUsage, (std::vector<std::uint32_t>{0, 1}));
  EXPECT_TRUE(current.isRunning);
  EXPECT_EQ(tap.output(), headphones);
  EXPECT_TRUE(tap.hasRoute());
  EXPECT_EQ(AudioSystemScript::runIOCycle(headphones.id, kFrames), stereoOf(kGain));
}

TEST_F(ProcessTapTests, AFailedRerouteLeavesNoRouteAndTheOldOutput) {
  buildScene();
  const AudioObject headphones = addSpeaker("Headphones");
  ProcessTap tap({player}, speaker, gain);
  // The new route fails at its first step: the old one must be gone already.
  AudioSystemScript::inject({.call = AudioCall::getPropertyData,
                             .object = headphones.id,
                             .selector = AudioSelector::deviceUID,
                             .status = kFailure});

  // Reading the new output's UID fails, and the throw leaves the tap without a route.
  EXPECT_THROW(tap.reroute(headphones), CoreAudioError);
  EXPECT_FALSE(tap.hasRoute());
  // The output stays the old one; the old aggregate was destroyed once and no new one was created.
  EXPECT_EQ(tap.output(), speaker);
  EXPECT_TRUE(AudioSystemScript::aggregateDevices().empty());
  EXPECT_EQ(AudioSystemScript::callCount(AudioCall::destroyAggregateDevice), 1u);
  EXPECT_EQ(AudioSystemScript::callCount(AudioCall::createAggregateDevice), 1u);
  // The process tap itself survives the failed reroute.
  EXPECT_EQ(AudioSystemScript::processTaps().size(), 1u);
  EXPECT_EQ(gain.use_count(), 2) << "only the tap holds the gain";
}

// A failed destroy is logged once with the object and the status, and the teardown goes on.
TEST_F(ProcessTapTests, AFailedDestroyIsLoggedAndTheTeardownGoesOn) {
  struct Case {
    AudioCall call;
    const char* message;
  };
  // Each case starts from a reset system and an empty log, so ids and call counts are its own.
  for (const Case& failing : {Case{AudioCall::destroyAggregateDevice, "the aggregate device"},
                              Case{AudioCall::destroyProcessTap, "the process tap"}}) {
    SCOPED_TRACE(failing.message);
    AudioSystemScript::reset();
    logs.clear();
    buildScene();
    auto tap = makeTap();
    // The object whose destroy fails: the tap's id, or the route's aggregate id.
    const AudioObjectID failed =
        failing.call == AudioCall::destroyProcessTap ? tap->tap().id : onlyAggregate().id;
    // No object is given, so the first destroy of that kind fails, once.
    AudioSystemScript::inject({.call = failing.call, .status = kFailure, .times = 1});

    // Teardown logs exactly one error in the SystemAudio category naming the object and status. It
    // still attempts both destroys once each and releases the gain.
    tap.reset();
    const auto records = logs.records();
    ASSERT_EQ(records.size(), 1u) << ::testing::PrintToString(testsupport::messages(records));
    EXPECT_EQ(records[0].level, LogLevel::error);
    EXPECT_EQ(records[0].category, "SystemAudio");
    EXPECT_EQ(records[0].message, "Can't destroy " + std::string(failing.message) + " " +
                                      std::to_string(failed) + ": OSStatus -66");
    EXPECT_EQ(AudioSystemScript::callCount(AudioCall::destroyAggregateDevice), 1u);
    EXPECT_EQ(AudioSystemScript::callCount(AudioCall::destroyProcessTap), 1u);
    EXPECT_EQ(gain.use_count(), 1);
  }
}

// The route's I/O block runs on the audio system's real-time thread while the tap is built,
// rerouted and torn down on this one.
TEST_F(ProcessTapTests, TheRoutePlaysOnTheRealTimeThread) {
  buildScene();
  const AudioObject headphones = addSpeaker("Headphones", {1});
  // The I/O thread runs a cycle of kFrames every 500 microseconds from construction and stops when
  // the test body leaves its scope.
  struct IOThread {
    IOThread() { AudioSystemScript::startIOThread(kFrames, std::chrono::microseconds(500)); }
    ~IOThread() { AudioSystemScript::stopIOThread(); }
  } ioThread;
  // Bounded far beyond any run, so that a route that never plays fails instead of hanging.
  const auto plays = [](AudioObject device, float value) {
    for (int attempt = 0; attempt < 5000; ++attempt) {
      if (AudioSystemScript::lastOutput(device.id) == stereoOf(value)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  };

  auto tap = makeTap();
  // The route is heard at the gain on the speaker, then on the headphones after the reroute.
  EXPECT_TRUE(plays(speaker, kGain));
  tap->reroute(headphones);
  EXPECT_TRUE(plays(headphones, kGain));
  tap.reset();
  // After teardown the speaker plays the process unscaled again, and the gain has no holder but
  // the fixture.
  EXPECT_TRUE(plays(speaker, 1.0f));
  EXPECT_EQ(gain.use_count(), 1);
}

}  // namespace
}  // namespace velloran
