/*
 * Exercises an emulation of process taps and aggregate devices through the AudioSystem calls,
 * using AudioSystemScript to drive I/O cycles, change processes, devices and permissions, and read
 * back what the emulated system holds. Most tests run on the TapScene fixture, whose scene
 * provides the tap, aggregate, proc, music, voice, speakers, log and played() used below; the last
 * few build their own systems instead. The helpers above the tests read property lists and UIDs,
 * build raw stream-usage records, write tap descriptions and summarize the system, so that a
 * refused call can be checked for leaving nothing changed. The tests cover how taps and aggregates
 * are made, muting and routing, stream usage, error codes, injected failures, cleanup, per-channel
 * levels, tone continuity and description UUIDs.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/CoreAudio/AudioSystem.hpp"
#include "Platform/CoreAudio/AudioSystemScript.hpp"
#include "Platform/CoreAudio/TapDescription.hpp"
#include "Tests/CoreAudio/AudioSystemFixture.hpp"
#include "Tests/CoreAudio/TapSceneFixture.hpp"

namespace velloran::processtapemulationtests {
namespace {

using testing::BlockLog;
using testing::globalAddress;
using testing::SeenBuffer;
using testing::TapScene;

// Input scope on the main element, the scope the aggregate's input streams and stream usage live
// in.
constexpr AudioPropertyAddress inputAddress(AudioPropertySelector selector) {
  return {selector, AudioScope::input, AudioElement::main};
}

// Reads a list of 32-bit values into room for 16; the call takes the buffer size in bytes and
// hands back the bytes it wrote, so two streams give 8 bytes and a list of 2.
std::vector<std::uint32_t> readList(AudioObjectID object, const AudioPropertyAddress& address) {
  std::vector<std::uint32_t> list(16);
  std::uint32_t size = static_cast<std::uint32_t>(list.size() * sizeof(std::uint32_t));
  // A failed read records a test failure and carries on rather than aborting the caller.
  EXPECT_EQ(AudioSystem::getPropertyData(object, address, size, list.data()), AudioStatus::noError);
  list.resize(size / sizeof(std::uint32_t));
  return list;
}

// The UID comes back as a string reference the caller owns; a null result becomes nullopt instead
// of an empty string.
std::optional<std::string> readUID(AudioObjectID object) {
  AudioStringRef uid = nullptr;
  std::uint32_t size = sizeof(uid);
  EXPECT_EQ(
      AudioSystem::getPropertyData(object, globalAddress(AudioSelector::deviceUID), size, &uid),
      AudioStatus::noError);
  if (uid == nullptr) return std::nullopt;
  // The text is copied out before the reference is released, so the returned string outlives it.
  std::string text = uid->text();
  AudioString::release(uid);
  return text;
}

// A stream-usage record: the I/O procedure, the stream count, then one flag per stream.
std::vector<std::uint8_t> usageRecord(AudioDeviceIOProcID proc, std::uint32_t count,
                                      const std::vector<std::uint32_t>& flags) {
  // Layout: 8 bytes of procedure pointer, 4 bytes of count, then 4 bytes per flag;
  // usageRecord(proc, 2, {0, 1}) is 20 bytes. The count is passed apart from the flags so tests
  // can make the two disagree.
  std::vector<std::uint8_t> bytes(12 + 4 * flags.size());
  std::memcpy(bytes.data(), &proc, 8);
  std::memcpy(bytes.data() + 8, &count, 4);
  // Guarded so memcpy is never handed the data pointer of an empty vector, which may be null.
  if (!flags.empty()) std::memcpy(bytes.data() + 12, flags.data(), 4 * flags.size());
  return bytes;
}

OSStatus writeUsage(AudioObjectID device, const std::vector<std::uint8_t>& record,
                    AudioPropertyScope scope = AudioScope::input) {
  // Scope defaults to input and the element is 0; the refused cases pass the global scope to see
  // it rejected.
  return AudioSystem::setPropertyData(device, {AudioSelector::ioProcStreamUsage, scope, 0},
                                      static_cast<std::uint32_t>(record.size()), record.data());
}

// The property's value is the description pointer itself: its address is passed with the size of a
// pointer.
OSStatus writeDescription(AudioObjectID tap, const CATapDescription* description) {
  return AudioSystem::setPropertyData(tap, globalAddress(AudioSelector::tapDescription),
                                      sizeof(description), &description);
}

// What the system holds of taps, aggregate devices and I/O procedures, to compare before and
// after a call.
std::string summary() {
  // Counts taps and lists each aggregate's procedure count and running state; equal strings before
  // and after a call mean the call changed none of these.
  std::string text = std::to_string(AudioSystemScript::processTaps().size()) + " taps;";
  for (const auto& aggregate : AudioSystemScript::aggregateDevices()) {
    text += " aggregate " + std::to_string(aggregate.id) + ": " +
            std::to_string(aggregate.ioProcCount) + " procs" +
            (aggregate.isRunning ? ", running;" : ";");
  }
  return text;
}

using ProcessTapEmulation = TapScene;

// The fixture's tap and aggregate must reflect what their descriptions asked for.
TEST_F(ProcessTapEmulation, TapsAndAggregateDevicesAreMadeFromTheirDescriptions) {
  const auto taps = AudioSystemScript::processTaps();
  ASSERT_EQ(taps.size(), 1u);
  EXPECT_EQ(taps[0].id, tap);
  EXPECT_EQ(taps[0].uid, description->uuidString());
  EXPECT_EQ(taps[0].name, "Velloran");
  EXPECT_TRUE(taps[0].isPrivate);
  EXPECT_EQ(taps[0].muteBehavior, CATapMuteBehavior::mutedWhenTapped);
  EXPECT_EQ(taps[0].processes, std::vector<AudioObjectID>{music});
  EXPECT_EQ(readUID(tap), description->uuidString());

  const auto aggregates = AudioSystemScript::aggregateDevices();
  ASSERT_EQ(aggregates.size(), 1u);
  const auto& made = aggregates[0];
  EXPECT_EQ(made.id, aggregate);
  EXPECT_EQ(made.subdevices, std::vector<AudioObjectID>{speakers});
  EXPECT_EQ(made.taps, std::vector<AudioObjectID>{tap});
  EXPECT_EQ(made.inputStreams, (std::vector<std::uint32_t>{1, 2}));  // the speakers', the tap's
  EXPECT_EQ(made.ioProcCount, 1u);
  EXPECT_FALSE(made.isRunning);
  EXPECT_FALSE(made.streamUsage);
  // The aggregate's UID is the "uid" entry of the dictionary it was created from, and reading the
  // device's UID must agree.
  const auto* uid = made.description.asDictionary()->at("uid").asString();
  EXPECT_EQ(readUID(aggregate), *uid);
  // Two input streams (the speakers' microphone and the tap) but only one output stream, the
  // speakers'.
  EXPECT_EQ(readList(aggregate, inputAddress(AudioSelector::deviceStreams)).size(), 2u);
  EXPECT_EQ(readList(aggregate, {AudioSelector::deviceStreams, AudioScope::output, 0}).size(), 1u);

  // A process listed twice is tapped once; UIDs that name nothing are left out.
  const auto twice = CATapDescription::stereoMixdown({music, voice, music});
  AudioObjectID twiceTap = 0;
  ASSERT_EQ(AudioSystem::createProcessTap(*twice, twiceTap), AudioStatus::noError);
  EXPECT_EQ(AudioSystemScript::processTaps()[1].processes,
            (std::vector<AudioObjectID>{music, voice}));
  AudioObjectID empty = 0;
  // A description whose subdevice and tap UIDs match nothing still makes a device, just an empty
  // one.
  ASSERT_EQ(AudioSystem::createAggregateDevice(
                OutputRoute::aggregateDescription("Nowhere", "No tap"), empty),
            AudioStatus::noError);
  const auto nothing = AudioSystemScript::aggregateDevices()[1];
  EXPECT_TRUE(nothing.subdevices.empty());
  EXPECT_TRUE(nothing.taps.empty());
  EXPECT_TRUE(nothing.inputStreams.empty());
}

// A tap that mutes only keeps its process off the speakers while the aggregate runs and a block
// reads it.
TEST_F(ProcessTapEmulation, ATappedProcessIsHeardOnlyThroughTheRunningAggregateDevice) {
  const float alone = musicLevel + voiceLevel;
  // Music is muted and the block plays the tap at twice its level, as the log.block(tapBuffer,
  // 2.0f) re-created below does, so music counts twice and voice once.
  const float throughTheBlock = voiceLevel + 2 * musicLevel;

  // Created but not started: nobody reads the tap, so music still plays on its own.
  EXPECT_EQ(played(), alone);
  // No cycle reached the block, since the aggregate was never started.
  EXPECT_TRUE(log.cycles().empty());

  ASSERT_EQ(AudioSystem::deviceStart(aggregate, proc), AudioStatus::noError);
  EXPECT_EQ(played(), throughTheBlock);
  // Each played() while running adds one cycle to the log; three starts below give the three
  // cycles checked at the end.
  const auto cycles = log.cycles();
  ASSERT_EQ(cycles.size(), 1u);
  // The speakers' own input (the microphone) first, then the tap: 4 frames each.
  EXPECT_EQ(cycles[0].input, (std::vector<SeenBuffer>{{1, 16, true, 0.5f}, {2, 32, true, 0.25f}}));
  // The output arrives with stale data in it, which the block overwrites.
  EXPECT_EQ(cycles[0].output,
            (std::vector<SeenBuffer>{{2, 32, true, AudioSystemScript::staleSample}}));
  // The block is handed output holding stale samples, not zeros; a block that skips writing would
  // have that stale data heard.
  EXPECT_TRUE(cycles[0].outputWasStale);

  ASSERT_EQ(AudioSystem::deviceStop(aggregate, proc), AudioStatus::noError);
  // Stopping ends both the mute and the block's cycles: the log still holds one cycle.
  EXPECT_EQ(played(), alone);
  EXPECT_EQ(log.cycles().size(), 1u);

  // Destroying the procedure, or the whole device, gives music back its own output too.
  ASSERT_EQ(AudioSystem::deviceStart(aggregate, proc), AudioStatus::noError);
  EXPECT_EQ(played(), throughTheBlock);
  ASSERT_EQ(AudioSystem::destroyIOProcID(aggregate, proc), AudioStatus::noError);
  EXPECT_EQ(played(), alone);
  // A new procedure is needed after destroying the old one, and it reuses the proc variable.
  ASSERT_EQ(
      AudioSystem::createIOProcIDWithBlock(proc, aggregate, nullptr, log.block(tapBuffer, 2.0f)),
      AudioStatus::noError);
  ASSERT_EQ(AudioSystem::deviceStart(aggregate, proc), AudioStatus::noError);
  EXPECT_EQ(played(), throughTheBlock);
  ASSERT_EQ(AudioSystem::destroyAggregateDevice(aggregate), AudioStatus::noError);
  EXPECT_EQ(played(), alone);
  // One cycle from each of the three starts; the cycles after stop and destroy added none.
  EXPECT_EQ(log.cycles().size(), 3u);
}

TEST_F(ProcessTapEmulation, AProcedureStoppedInACycleBeforeItsCallIsNotHeardInThatCycle) {
  // The first procedure called silences its output and stops the second, which was already
  // prepared for the cycle: it must not be called, and the stale data it was handed not heard.
  AudioDeviceIOProcID stopper = nullptr;
  // Both procedures are on the same aggregate; the order they are started in makes stopper run
  // first in each cycle.
  AudioDeviceIOProcID stopped = nullptr;
  BlockLog stoppedLog;
  ASSERT_EQ(AudioSystem::createIOProcIDWithBlock(
                stopper, aggregate, nullptr,
                [&](const AudioTimeStamp&, const AudioBufferList&, const AudioTimeStamp&,
                    AudioBufferList& output, const AudioTimeStamp&) {
                  // Zeroes every output buffer so that only stale data from the stopped procedure
                  // could make anything heard.
                  for (std::uint32_t index = 0; index < output.mNumberBuffers; ++index) {
                    auto* samples = static_cast<float*>(output.mBuffers[index].mData);
                    std::fill(samples,
                              samples + output.mBuffers[index].mDataByteSize / sizeof(float), 0.0f);
                  }
                  // Stops the other procedure from inside this block, in the cycle that already
                  // prepared it.
                  AudioSystem::deviceStop(aggregate, stopped);
                }),
            AudioStatus::noError);
  ASSERT_EQ(AudioSystem::createIOProcIDWithBlock(stopped, aggregate, nullptr,
                                                 stoppedLog.block(tapBuffer, 2.0f)),
            AudioStatus::noError);
  ASSERT_EQ(AudioSystem::deviceStart(aggregate, stopper), AudioStatus::noError);
  ASSERT_EQ(AudioSystem::deviceStart(aggregate, stopped), AudioStatus::noError);
  // Voice alone: music stays muted because stopper still runs, but nothing plays it.
  EXPECT_EQ(played(), voiceLevel) << "music is muted by its tap and played by no block";
  // The stopped block was never called, not even in the cycle it was prepared for.
  EXPECT_TRUE(stoppedLog.cycles().empty());
}

// Withdrawing capture permission keeps the tap muting its process while handing zeros to the
// block.
TEST_F(ProcessTapEmulation, WithoutTheCapturePermissionATapDeliversZeros) {
  ASSERT_EQ(AudioSystem::deviceStart(aggregate, proc), AudioStatus::noError);
  AudioSystemScript::setCapturePermission(false);
  // Still muted, and the block has only silence to play.
  EXPECT_EQ(played(), voiceLevel);
  // The tap buffer still arrives with data and its full 32 bytes, only at level zero.
  EXPECT_EQ(log.cycles().back().input[tapBuffer], (SeenBuffer{2, 32, true, 0.0f}));
  AudioSystemScript::setCapturePermission(true);
  // Giving the permission back restores the tapped music, doubled by the block.
  EXPECT_EQ(played(), voiceLevel + 2 * musicLevel);
}

TEST_F(ProcessTapEmulation, StreamUsageMustNameOneOfTheDevicesProceduresAndEachOfItsStreams) {
  // A second aggregate with its own procedure, so a record naming that procedure can be shown to
  // the fixture's aggregate.
  AudioObjectID other = 0;
  AudioDeviceIOProcID otherProc = nullptr;
  ASSERT_EQ(AudioSystem::createAggregateDevice(
                OutputRoute::aggregateDescription("Speakers", description->uuidString()), other),
            AudioStatus::noError);
  ASSERT_EQ(AudioSystem::createIOProcIDWithBlock(otherProc, other, nullptr, log.block(0, 1)),
            AudioStatus::noError);

  struct Case {
    const char* name;
    AudioObjectID device;
    std::vector<std::uint8_t> record;
    AudioPropertyScope scope;
    OSStatus status;
  };
  // The size is checked against the device's two input streams, not the record's own count: a flag
  // short is 16 bytes and three flags are 24, both wrong in size, while count 1 with two flags is
  // the right 20 bytes but a disagreeing count.
  const std::vector<Case> refused = {
      {"a flag short", aggregate, usageRecord(proc, 2, {0}), AudioScope::input,
       AudioStatus::badPropertySize},
      {"a flag too many", aggregate, usageRecord(proc, 3, {0, 1, 1}), AudioScope::input,
       AudioStatus::badPropertySize},
      {"a count that disagrees", aggregate, usageRecord(proc, 1, {0, 1}), AudioScope::input,
       AudioStatus::badParameter},
      {"no procedure", aggregate, usageRecord(nullptr, 2, {0, 1}), AudioScope::input,
       AudioStatus::badParameter},
      {"another device's procedure", aggregate, usageRecord(otherProc, 2, {0, 1}),
       AudioScope::input, AudioStatus::badParameter},
      {"the global scope", aggregate, usageRecord(proc, 2, {0, 1}), AudioScope::global,
       AudioStatus::unknownProperty},
      {"a plain device", speakers, usageRecord(proc, 2, {0, 1}), AudioScope::input,
       AudioStatus::unknownProperty},
  };
  // Each case is traced by name, so a failure shows which record was refused with the wrong
  // status.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(writeUsage(c.device, c.record, c.scope), c.status);
  }
  // The right size of 20 bytes but no data is a bad parameter, not a size error.
  EXPECT_EQ(AudioSystem::setPropertyData(aggregate, inputAddress(AudioSelector::ioProcStreamUsage),
                                         20, nullptr),
            AudioStatus::badParameter);
  // None of the refused writes left a stream usage on the device.
  EXPECT_FALSE(AudioSystemScript::aggregateDevices()[0].streamUsage);

  // Count 2 with one flag per stream, on the input scope of an aggregate and naming its own
  // procedure, is taken as written.
  EXPECT_EQ(writeUsage(aggregate, usageRecord(proc, 2, {0, 1})), AudioStatus::noError);
  EXPECT_EQ(AudioSystemScript::aggregateDevices()[0].streamUsage,
            (std::vector<std::uint32_t>{0, 1}));
}

TEST_F(ProcessTapEmulation, StreamsSwitchedOffForAProcedureArriveWithoutData) {
  // A second procedure with no usage record, to compare against one whose usage switches a stream
  // off.
  BlockLog unlimited;
  AudioDeviceIOProcID second = nullptr;
  ASSERT_EQ(AudioSystem::createIOProcIDWithBlock(second, aggregate, nullptr,
                                                 unlimited.block(tapBuffer, 1.0f)),
            AudioStatus::noError);
  // Flag 0 switches off the first input stream, the speakers' microphone, for proc only.
  ASSERT_EQ(writeUsage(aggregate, usageRecord(proc, 2, {0, 1})), AudioStatus::noError);
  ASSERT_EQ(AudioSystem::deviceStart(aggregate, proc), AudioStatus::noError);
  ASSERT_EQ(AudioSystem::deviceStart(aggregate, second), AudioStatus::noError);

  // Both blocks play: what the device plays is the sum.
  EXPECT_EQ(played(), voiceLevel + 2 * musicLevel + musicLevel);
  // The switched-off stream keeps its channel count but arrives with no bytes and no data; the
  // tap's stream is untouched.
  EXPECT_EQ(log.cycles().at(0).input,
            (std::vector<SeenBuffer>{{1, 0, false, 0.0f}, {2, 32, true, musicLevel}}));
  // The second procedure still sees both streams, since the usage record named proc alone.
  EXPECT_EQ(unlimited.cycles().at(0).input,
            (std::vector<SeenBuffer>{{1, 16, true, 0.5f}, {2, 32, true, musicLevel}}));
  // Each procedure is handed its own stale output, even when another ran earlier in the cycle.
  EXPECT_TRUE(unlimited.cycles().at(0).outputWasStale);
  ASSERT_EQ(AudioSystem::destroyIOProcID(aggregate, second), AudioStatus::noError);
}

TEST_F(ProcessTapEmulation, WritingTheDescriptionRetargetsTheTap) {
  ASSERT_EQ(AudioSystem::deviceStart(aggregate, proc), AudioStatus::noError);
  // Changes only the description object; the tap holds what it was given until the description is
  // written to it.
  description->setProcesses({voice});
  // The tap takes a description only when it is written.
  EXPECT_EQ(AudioSystemScript::processTaps()[0].processes, std::vector<AudioObjectID>{music});
  ASSERT_EQ(writeDescription(tap, description.get()), AudioStatus::noError);
  EXPECT_EQ(AudioSystemScript::processTaps()[0].processes, std::vector<AudioObjectID>{voice});
  // Music plays on its own again; voice is heard only through the block.
  EXPECT_EQ(played(), musicLevel + 2 * voiceLevel);

  // A pointer to a description that has been freed; the write must recognise it as gone rather
  // than read it.
  auto gone = CATapDescription::stereoMixdown({music});
  const CATapDescription* dangling = gone.get();
  gone.reset();
  struct Case {
    const char* name;
    std::function<OSStatus()> write;
    OSStatus status;
  };
  // A named pointer, so the lambdas can pass its address as the property data.
  const CATapDescription* live = description.get();
  const std::vector<Case> refused = {
      {"a description that is gone", [&] { return writeDescription(tap, dangling); },
       AudioStatus::badParameter},
      {"no data",
       [&] {
         // The size of a pointer but no data to read it from.
         return AudioSystem::setPropertyData(tap, globalAddress(AudioSelector::tapDescription), 8,
                                             nullptr);
       },
       AudioStatus::badParameter},
      {"four bytes",
       [&] {
         // Four bytes is short of the eight a description pointer takes here.
         return AudioSystem::setPropertyData(tap, globalAddress(AudioSelector::tapDescription), 4,
                                             &live);
       },
       AudioStatus::badPropertySize},
      {"the input scope",
       [&] {
         return AudioSystem::setPropertyData(tap, inputAddress(AudioSelector::tapDescription), 8,
                                             &live);
       },
       AudioStatus::unknownProperty},
      {"a device", [&] { return writeDescription(speakers, live); }, AudioStatus::unknownProperty},
  };
  // The live description now lists music again, so any refused write that was wrongly taken would
  // show up as music at the end.
  description->setProcesses({music});
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.write(), c.status);
  }
  // The tap still lists voice: every refused write left it as it was.
  EXPECT_EQ(AudioSystemScript::processTaps()[0].processes, std::vector<AudioObjectID>{voice});
}

// Each call is counted under its object, and an injected status is returned in place of the call's
// own work.
TEST_F(ProcessTapEmulation, EveryCallCountsAndCanBeMadeToFail) {
  struct Case {
    AudioCall call;
    // The object the call is counted and matched under.
    std::function<AudioObjectID()> object;
    std::function<OSStatus()> invoke;
    // For calls that create something: whether it came back.
    std::function<bool()> handedBack;
  };
  // Starts at 99 rather than unknown so the test can see a failing create reset it.
  AudioObjectID madeTap = 99;
  AudioObjectID madeDevice = 99;
  AudioDeviceIOProcID madeProc = nullptr;
  const auto system = [] { return audioSystemObject; };
  const std::vector<Case> cases = {
      {AudioCall::createProcessTap, system,
       [&] { return AudioSystem::createProcessTap(*description, madeTap); },
       [&] { return madeTap != audioObjectUnknown; }},
      {AudioCall::createAggregateDevice, system,
       [&] {
         return AudioSystem::createAggregateDevice(
             OutputRoute::aggregateDescription("Speakers", description->uuidString()), madeDevice);
       },
       [&] { return madeDevice != audioObjectUnknown; }},
      {AudioCall::createIOProcID, [&] { return aggregate; },
       [&] {
         return AudioSystem::createIOProcIDWithBlock(madeProc, aggregate, nullptr, log.block(0, 1));
       },
       [&] { return madeProc != nullptr; }},
      {AudioCall::deviceStart, [&] { return aggregate; },
       [&] { return AudioSystem::deviceStart(aggregate, proc); }, nullptr},
      {AudioCall::deviceStop, [&] { return aggregate; },
       [&] { return AudioSystem::deviceStop(aggregate, proc); }, nullptr},
      {AudioCall::destroyIOProcID, [&] { return aggregate; },
       [&] { return AudioSystem::destroyIOProcID(aggregate, proc); }, nullptr},
      {AudioCall::destroyAggregateDevice, [&] { return aggregate; },
       [&] { return AudioSystem::destroyAggregateDevice(aggregate); }, nullptr},
      {AudioCall::destroyProcessTap, [&] { return tap; },
       [&] { return AudioSystem::destroyProcessTap(tap); }, nullptr},
  };
  for (std::size_t index = 0; index < cases.size(); ++index) {
    const auto& c = cases[index];
    SCOPED_TRACE(index);
    // Each case starts from a freshly built scene, so earlier cases' creations and destructions do
    // not leak into it.
    AudioSystemScript::reset();
    build();
    // Stopping only changes the summary when the device is running, so it is started first.
    if (c.call == AudioCall::deviceStop) {
      ASSERT_EQ(AudioSystem::deviceStart(aggregate, proc), AudioStatus::noError);
    }
    const std::string before = summary();
    // Counted before injecting, since injected calls are counted too.
    const std::size_t calls = AudioSystemScript::callCount(c.call, c.object(), 0);

    // Selector 0 with times 1: only the next matching call fails, and the one after runs for real.
    AudioSystemScript::inject({.call = c.call,
                               .object = c.object(),
                               .selector = 0,
                               .status = AudioStatus::badParameter,
                               .times = 1});
    EXPECT_EQ(c.invoke(), AudioStatus::badParameter);
    // A failed call changes nothing the summary shows.
    EXPECT_EQ(summary(), before);
    if (c.handedBack) {
      EXPECT_FALSE(c.handedBack());
      // A success status with no result: the call claims to succeed but hands nothing back and
      // changes nothing.
      AudioSystemScript::inject({.call = c.call,
                                 .object = c.object(),
                                 .status = AudioStatus::noError,
                                 .withoutResult = true,
                                 .times = 1});
      EXPECT_EQ(c.invoke(), AudioStatus::noError);
      // Reads the same output variable, which the injected success must leave at unknown or null.
      EXPECT_FALSE(c.handedBack());
      EXPECT_EQ(summary(), before);
    }

    // With the injections used up, the call does its real work.
    EXPECT_EQ(c.invoke(), AudioStatus::noError);
    if (c.handedBack) {
      EXPECT_TRUE(c.handedBack());
    }
    EXPECT_NE(summary(), before);
    // Two calls for the injected failure and the real one, and a third for the empty success on
    // calls that create something.
    EXPECT_EQ(AudioSystemScript::callCount(c.call, c.object(), 0), calls + (c.handedBack ? 3 : 2));
  }
}

TEST_F(ProcessTapEmulation, CallsRefuseWhatNamesNothingTheyCanUse) {
  AudioObjectID other = 0;
  AudioDeviceIOProcID otherProc = nullptr;
  // An empty tap UID still gives a device that can hold a procedure, used as another device's.
  ASSERT_EQ(
      AudioSystem::createAggregateDevice(OutputRoute::aggregateDescription("Speakers", ""), other),
      AudioStatus::noError);
  ASSERT_EQ(AudioSystem::createIOProcIDWithBlock(otherProc, other, nullptr, log.block(0, 1)),
            AudioStatus::noError);
  AudioDeviceIOProcID made = nullptr;
  AudioObjectID madeDevice = 0;
  struct Case {
    const char* name;
    std::function<OSStatus()> call;
    OSStatus status;
  };
  // Each case names something that exists but cannot be used for that call, or nothing at all, and
  // expects its own status.
  const std::vector<Case> cases = {
      {"destroy a tap that is not one", [&] { return AudioSystem::destroyProcessTap(speakers); },
       AudioStatus::badObject},
      {"aggregate from a non-dictionary",
       [&] { return AudioSystem::createAggregateDevice(PlistValue("Velloran"), madeDevice); },
       AudioStatus::badParameter},
      {"procedure on a plain device",
       [&] {
         return AudioSystem::createIOProcIDWithBlock(made, speakers, nullptr, log.block(0, 1));
       },
       AudioStatus::badDevice},
      {"procedure on nothing",
       [&] { return AudioSystem::createIOProcIDWithBlock(made, 999, nullptr, log.block(0, 1)); },
       AudioStatus::badObject},
      {"procedure on a queue",
       [&] {
         // A dispatch queue is refused here: blocks run only on the I/O cycle's thread.
         return AudioSystem::createIOProcIDWithBlock(made, aggregate, DispatchQueue::make("io"),
                                                     log.block(0, 1));
       },
       AudioStatus::badParameter},
      {"procedure without a block",
       [&] { return AudioSystem::createIOProcIDWithBlock(made, aggregate, nullptr, nullptr); },
       AudioStatus::badParameter},
      {"start no procedure", [&] { return AudioSystem::deviceStart(aggregate, nullptr); },
       AudioStatus::badParameter},
      {"start another device's procedure",
       [&] { return AudioSystem::deviceStart(aggregate, otherProc); }, AudioStatus::badParameter},
      {"stop on a process", [&] { return AudioSystem::deviceStop(music, proc); },
       AudioStatus::badDevice},
      {"destroy a plain device", [&] { return AudioSystem::destroyAggregateDevice(speakers); },
       AudioStatus::badDevice},
      {"destroy another device's procedure",
       [&] { return AudioSystem::destroyIOProcID(aggregate, otherProc); },
       AudioStatus::badParameter},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), c.status);
  }
  // No refused creation wrote a procedure to made.
  EXPECT_EQ(made, nullptr);

  // Identifiers of destroyed things name nothing any more.
  ASSERT_EQ(AudioSystem::destroyIOProcID(aggregate, proc), AudioStatus::noError);
  // The procedure's identifier is refused once destroyed, even on the device it belonged to.
  EXPECT_EQ(AudioSystem::deviceStart(aggregate, proc), AudioStatus::badParameter);
  ASSERT_EQ(AudioSystem::destroyAggregateDevice(other), AudioStatus::noError);
  // A destroyed device is no object at all, so the device error comes before any check of the
  // procedure.
  EXPECT_EQ(AudioSystem::deviceStart(other, otherProc), AudioStatus::badObject);
  EXPECT_EQ(AudioSystem::destroyAggregateDevice(other), AudioStatus::badObject);
  ASSERT_EQ(AudioSystem::destroyProcessTap(tap), AudioStatus::noError);
  EXPECT_EQ(AudioSystem::destroyProcessTap(tap), AudioStatus::badObject);
}

TEST_F(ProcessTapEmulation, NothingIsLeftAfterDestroying) {
  // Descriptions created elsewhere may still be alive, so the count is taken relative to this
  // baseline.
  const std::size_t descriptions = CATapDescription::liveCount();
  // Held by a block: only the test's reference remains once the block is released.
  const auto token = std::make_shared<int>(0);
  AudioDeviceIOProcID second = nullptr;
  ASSERT_EQ(AudioSystem::createIOProcIDWithBlock(
                second, aggregate, nullptr,
                [token](const AudioTimeStamp&, const AudioBufferList&, const AudioTimeStamp&,
                        AudioBufferList&, const AudioTimeStamp&) {}),
            AudioStatus::noError);
  ASSERT_EQ(AudioSystem::deviceStart(aggregate, proc), AudioStatus::noError);
  ASSERT_EQ(AudioSystem::deviceStart(aggregate, second), AudioStatus::noError);
  // Both blocks run (the second writes nothing, so the speakers play its stale data).
  AudioSystemScript::runIOCycle(speakers, 4);
  // The stream identifiers are gathered now, while the device still exists, to check after it is
  // destroyed.
  auto streams = readList(aggregate, inputAddress(AudioSelector::deviceStreams));
  const auto outputs = readList(aggregate, {AudioSelector::deviceStreams, AudioScope::output, 0});
  streams.insert(streams.end(), outputs.begin(), outputs.end());

  ASSERT_EQ(AudioSystem::destroyAggregateDevice(aggregate), AudioStatus::noError);
  ASSERT_EQ(AudioSystem::destroyProcessTap(tap), AudioStatus::noError);
  // Releases the fixture's description, which should leave one fewer live description than at the
  // start.
  description.reset();

  // The device's procedures went with it, and released their blocks before the call returned.
  EXPECT_EQ(token.use_count(), 1);
  EXPECT_TRUE(AudioSystemScript::aggregateDevices().empty());
  EXPECT_TRUE(AudioSystemScript::processTaps().empty());
  EXPECT_EQ(CATapDescription::liveCount(), descriptions - 1);
  // Every stream the device had is gone too: any property read on it fails as a bad object.
  for (const AudioObjectID stream : streams) {
    std::uint32_t size = 0;
    EXPECT_EQ(
        AudioSystem::getPropertyDataSize(stream, globalAddress(AudioSelector::deviceUID), size),
        AudioStatus::badObject);
  }
  // With tap and aggregate gone, music plays unmuted alongside voice.
  EXPECT_EQ(played(), musicLevel + voiceLevel);
}

// Processes and devices removed while in use drop out of the tap and aggregate without errors.
TEST_F(ProcessTapEmulation, RemovedProcessesAndDevicesAreLeftOutQuietly) {
  ASSERT_EQ(AudioSystem::deviceStart(aggregate, proc), AudioStatus::noError);
  // A tapped process that goes away: the tap simply stops hearing it.
  AudioSystemScript::removeProcess(music);
  // The tap lists no processes rather than a dangling one, and voice plays alone.
  EXPECT_TRUE(AudioSystemScript::processTaps()[0].processes.empty());
  EXPECT_EQ(played(), voiceLevel);

  // The aggregate device's output device goes away: it plays nothing anywhere, and with no
  // device to run its cycles it no longer reads (or mutes) anything.
  const auto headphones = AudioSystemScript::addDevice({.uid = "Headphones", .outputStreams = {2}});
  const auto singer = AudioSystemScript::addProcess(
      {.pid = 12, .isRunningOutput = true, .signal = AudioSignal::constant(0.5f)});
  description->setProcesses({singer});
  // The tap now targets the singer, which would be muted if any device ran the aggregate's cycles.
  ASSERT_EQ(writeDescription(tap, description.get()), AudioStatus::noError);
  AudioSystemScript::removeDevice(speakers);
  AudioSystemScript::setDefaultOutputDevice(headphones);
  // Cycles can no longer be run on a removed device.
  EXPECT_THROW(AudioSystemScript::runIOCycle(speakers, 4), std::invalid_argument);
  // The singer is heard unmuted, its 0.5 and 0.25 taking part in the sum, and the rest of the sum
  // is voice's.
  EXPECT_EQ(AudioSystemScript::runIOCycle(headphones, 1),
            (std::vector<std::vector<float>>{{0.625f, 0.3125f}}));
  EXPECT_TRUE(AudioSystemScript::aggregateDevices()[0].subdevices.empty());
  // The block has had no cycle since the speakers went.
  EXPECT_EQ(log.cycles().size(), 1u);
  // An aggregate with no subdevices left can still be destroyed.
  EXPECT_EQ(AudioSystem::destroyAggregateDevice(aggregate), AudioStatus::noError);
}

// A process that has exited can no longer be tapped: neither a new tap nor a changed description
// may list it, and a refused change leaves the tap as it was.
TEST_F(ProcessTapEmulation, AProcessThatHasGoneCannotBeTapped) {
  // Listed in a description before it exits, so the description names a process that is gone.
  const auto exited = AudioSystemScript::addProcess({.pid = 12, .isRunningOutput = true});
  const auto listed = CATapDescription::stereoMixdown({voice, exited});
  AudioSystemScript::removeProcess(exited);

  AudioObjectID refused = 99;
  // Creation is refused as a whole, even though voice in the same list is still there.
  EXPECT_EQ(AudioSystem::createProcessTap(*listed, refused), AudioStatus::badObject);
  // The identifier is reset to unknown on failure, not left at 99.
  EXPECT_EQ(refused, audioObjectUnknown);
  EXPECT_EQ(AudioSystemScript::processTaps().size(), 1u);

  EXPECT_EQ(writeDescription(tap, listed.get()), AudioStatus::badObject);
  // The refused write keeps the tap on music.
  EXPECT_EQ(AudioSystemScript::processTaps()[0].processes, std::vector<AudioObjectID>{music});

  // Without it the same description is taken.
  listed->setProcesses({voice});
  EXPECT_EQ(writeDescription(tap, listed.get()), AudioStatus::noError);
  EXPECT_EQ(AudioSystemScript::processTaps()[0].processes, std::vector<AudioObjectID>{voice});
}

// Every channel has a level of its own, on the device and in the tap, so that a block that swaps
// channels, or plays one channel on all, is heard; and a sample a block leaves unwritten plays the
// stale data it was handed.
TEST(ChannelSignals, EachChannelPlaysAtItsOwnLevelAndUnwrittenSamplesAreHeard) {
  // Not a TapScene test: it builds its own devices and processes on a PristineAudioSystem.
  testing::PristineAudioSystem audio;
  const auto surround =
      AudioSystemScript::addDevice({.uid = "Surround", .inputStreams = {2}, .outputStreams = {4}});
  AudioSystemScript::setDefaultOutputDevice(surround);
  const auto music = AudioSystemScript::addProcess(
      {.pid = 10, .isRunningOutput = true, .signal = AudioSignal::constant(0.5f)});
  // Each channel halves the one before: 0.5, 0.25, 0.125, 0.0625 on the four outputs.
  EXPECT_EQ(AudioSystemScript::runIOCycle(surround, 1),
            (std::vector<std::vector<float>>{{0.5f, 0.25f, 0.125f, 0.0625f}}));

  // A tap that mutes the music, read by a block that writes only the first output sample.
  const auto description = CATapDescription::stereoMixdown({music});
  // Muting is asked for explicitly, since a new description defaults to unmuted.
  description->setMuteBehavior(CATapMuteBehavior::mutedWhenTapped);
  AudioObjectID tap = 0;
  ASSERT_EQ(AudioSystem::createProcessTap(*description, tap), AudioStatus::noError);
  AudioObjectID aggregate = 0;
  ASSERT_EQ(
      AudioSystem::createAggregateDevice(
          OutputRoute::aggregateDescription("Surround", description->uuidString()), aggregate),
      AudioStatus::noError);
  std::vector<float> microphone;
  std::vector<float> tapped;
  AudioDeviceIOProcID proc = nullptr;
  ASSERT_EQ(AudioSystem::createIOProcIDWithBlock(
                proc, aggregate, nullptr,
                [&](const AudioTimeStamp&, const AudioBufferList& input, const AudioTimeStamp&,
                    AudioBufferList& output, const AudioTimeStamp&) {
                  // Copies a buffer's samples out, its byte size divided by the float size giving
                  // the sample count.
                  const auto samples = [](const AudioBuffer& buffer) {
                    const auto* data = static_cast<const float*>(buffer.mData);
                    return std::vector<float>(data, data + buffer.mDataByteSize / sizeof(float));
                  };
                  // Input buffer 0 is the device's own input, buffer 1 the tap, as in the
                  // aggregate's stream order.
                  microphone = samples(input.mBuffers[0]);
                  tapped = samples(input.mBuffers[1]);
                  // Writes only the first sample of the first output buffer and leaves the rest as
                  // handed over.
                  static_cast<float*>(output.mBuffers[0].mData)[0] = 0.0f;
                }),
            AudioStatus::noError);
  ASSERT_EQ(AudioSystem::deviceStart(aggregate, proc), AudioStatus::noError);
  // The sample value the output buffers are filled with before the block runs.
  constexpr float stale = AudioSystemScript::staleSample;
  // Music is muted by the tap, so the written 0 plays on the first channel and the three untouched
  // samples play stale data.
  EXPECT_EQ(AudioSystemScript::runIOCycle(surround, 1),
            (std::vector<std::vector<float>>{{0.0f, stale, stale, stale}}));
  // The two-channel input carries 0.5 and 0.25, and so does the stereo mixdown of the music.
  EXPECT_EQ(microphone, (std::vector<float>{0.5f, 0.25f}));
  EXPECT_EQ(tapped, (std::vector<float>{0.5f, 0.25f}));
}

TEST(ProcessSignals, ToneContinuesFromCycleToCycle) {
  testing::PristineAudioSystem audio;
  // Builds the same one-channel speakers and tone twice, before and after the reset.
  const auto scene = [] {
    const auto speakers = AudioSystemScript::addDevice({.outputStreams = {1}});
    AudioSystemScript::setDefaultOutputDevice(speakers);
    AudioSystemScript::addProcess(
        {.pid = 1, .isRunningOutput = true, .signal = AudioSignal::tone(0.5f, 1000)});
    return speakers;
  };
  auto speakers = scene();
  // Two cycles of six frames, joined into twelve samples.
  auto played = AudioSystemScript::runIOCycle(speakers, 6).at(0);
  const auto second = AudioSystemScript::runIOCycle(speakers, 6).at(0);
  played.insert(played.end(), second.begin(), second.end());

  // Reset drops the first scene, so the tone starts again from its beginning in the second.
  AudioSystemScript::reset();
  speakers = scene();
  const auto once = AudioSystemScript::runIOCycle(speakers, 12).at(0);
  // Twelve frames in one cycle equal two six-frame cycles joined: the tone carries on across
  // cycles instead of restarting each time.
  EXPECT_EQ(played, once);
  // The tone starts at zero and moves off it on the next sample.
  EXPECT_EQ(once[0], 0.0f);
  EXPECT_NE(once[1], 0.0f);
  // Frames 1 and 6 differ, so the second cycle did not repeat the first.
  EXPECT_NE(once[6], once[1]);
}

TEST(TapDescriptions, HaveTheirOwnUUIDAndAreKnownOnlyWhileAlive) {
  // The live count is read relative to this baseline, since other descriptions may still be alive.
  const std::size_t before = CATapDescription::liveCount();
  auto first = CATapDescription::stereoMixdown({7});
  const auto second = CATapDescription::stereoMixdown({});
  EXPECT_EQ(CATapDescription::liveCount(), before + 2);
  EXPECT_NE(first->uuidString(), second->uuidString());
  const std::string& uuid = first->uuidString();
  // 36 characters: hexadecimal groups of 8, 4, 4, 4 and 12 with dashes at indexes 8, 13, 18 and
  // 23.
  ASSERT_EQ(uuid.size(), 36u);
  for (std::size_t index = 0; index < uuid.size(); ++index) {
    const bool dash = index == 8 || index == 13 || index == 18 || index == 23;
    EXPECT_EQ(uuid[index] == '-', dash) << uuid;
    if (!dash) {
      // Only upper-case hexadecimal digits are accepted outside the dashes.
      EXPECT_NE(std::string("0123456789ABCDEF").find(uuid[index]), std::string::npos) << uuid;
    }
  }
  EXPECT_EQ(uuid[14], '4');  // a random UUID
  EXPECT_EQ(first->processes(), std::vector<AudioObjectID>{7});
  // A stereo mixdown has two channels, and by default it does not mute, is not private and has an
  // empty name.
  EXPECT_EQ(first->channelCount(), 2u);
  EXPECT_EQ(first->muteBehavior(), CATapMuteBehavior::unmuted);
  EXPECT_FALSE(first->isPrivate());
  EXPECT_EQ(first->name(), "");

  // Kept past the reset to ask whether it still names a live description.
  const CATapDescription* pointer = first.get();
  EXPECT_TRUE(CATapDescription::isLive(pointer));
  first.reset();
  EXPECT_FALSE(CATapDescription::isLive(pointer));
  // A null pointer is never live.
  EXPECT_FALSE(CATapDescription::isLive(nullptr));
  EXPECT_EQ(CATapDescription::liveCount(), before + 1);
}

}  // namespace
}  // namespace velloran::processtapemulationtests
