#include "SystemAudio/TapEngine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Platform/CoreAudio/AudioSystemScript.hpp"
#include "Platform/Foundation/LogCapture.hpp"
#include "Tests/CoreAudio/AudioSystemFixture.hpp"
#include "Tests/Support/LogMessages.hpp"
#include "Tests/SystemAudio/TapEngineFixture.hpp"

namespace velloran {
namespace {

using testing::globalAddress;
using testing::playsStereo;
using testing::TapEngineTest;

const AppID player("com.example.player");
const AppID radio("com.example.radio");

std::size_t systemListeners(AudioPropertySelector selector) {
  return AudioSystemScript::listenerCount(audioSystemObject, globalAddress(selector));
}

// Every call that only the engine's taps and routes make.
std::size_t tapAndRouteCalls() {
  std::size_t calls = 0;
  for (const auto call :
       {AudioCall::createProcessTap, AudioCall::destroyProcessTap, AudioCall::createAggregateDevice,
        AudioCall::destroyAggregateDevice, AudioCall::createIOProcID, AudioCall::destroyIOProcID,
        AudioCall::deviceStart, AudioCall::deviceStop, AudioCall::setPropertyData}) {
    calls += AudioSystemScript::callCount(call);
  }
  return calls;
}

// The process objects of the one tap there is, in ascending order; empty when there is none.
std::vector<AudioObjectID> tappedProcesses() {
  const auto taps = AudioSystemScript::processTaps();
  if (taps.size() != 1) return {};
  auto processes = taps[0].processes;
  std::sort(processes.begin(), processes.end());
  return processes;
}

bool nothingTapped() {
  return AudioSystemScript::processTaps().empty() && AudioSystemScript::aggregateDevices().empty();
}

std::vector<std::string> messages(const LogCapture& capture) {
  std::vector<std::string> texts;
  for (const auto& record : capture.records()) texts.push_back(record.message);
  return texts;
}

TEST_F(TapEngineTest, AnAdjustedApplicationIsHeardAtItsGainAndWhenMutedStillProvesSound) {
  const auto speakers = addSpeakers("Speakers");
  AudioSystemScript::setDefaultOutputDevice(speakers);
  const auto process = addPlayer(101, player);
  EXPECT_TRUE(playsStereo(settledOutput(speakers), 1.0f));

  // Monitoring starts, but nothing can be tapped before the first process list and output
  // reading have arrived.
  const auto started = onEngine([](TapEngine& target) {
    target.setVolume(Volume(0.5, false), player);
    return target.inspect();
  });
  EXPECT_TRUE(started.isMonitoring);
  EXPECT_TRUE(started.taps.empty());
  ASSERT_TRUE(tapsFor({player}));
  EXPECT_TRUE(playsStereo(settledOutput(speakers), 0.25f));
  EXPECT_EQ(tappedProcesses(), std::vector<AudioObjectID>{process});

  setVolume(player, Volume(0.5, true));
  EXPECT_TRUE(playsStereo(settledOutput(speakers), 0.0f));
  const auto tap = inspect().taps.at(player);
  EXPECT_EQ(tap.target, 0.0f);
  EXPECT_TRUE(tap.heardSound);
}

TEST_F(TapEngineTest, FurtherVolumesShareOneMonitoringAndARunningTapOnlyChangesItsGain) {
  const auto speakers = addSpeakers("Speakers");
  AudioSystemScript::setDefaultOutputDevice(speakers);
  addPlayer(101, player);
  addPlayer(102, radio);
  setVolume(player, Volume(0.5, false));
  ASSERT_TRUE(tapsFor({player}));
  const auto generation = inspect().generation;

  // Applied at once with the processes and the output already known, by the same monitoring.
  setVolume(radio, Volume(0.5, false));
  auto state = inspect();
  EXPECT_EQ(state.generation, generation);
  EXPECT_EQ(state.taps.size(), 2u);
  EXPECT_EQ(systemListeners(AudioSelector::defaultOutputDevice), 1u);
  EXPECT_EQ(systemListeners(AudioSelector::processObjectList), 1u);

  // A new level for a running tap is one store into its gain, no audio-system call.
  const auto calls = tapAndRouteCalls();
  setVolume(player, Volume(0.3, false));
  EXPECT_EQ(tapAndRouteCalls(), calls);
  const auto amplitude = static_cast<float>(Volume(0.3, false).gain());
  EXPECT_EQ(inspect().taps.at(player).target, amplitude);
  EXPECT_TRUE(playsStereo(settledOutput(speakers), amplitude + 0.25f));

  // Back to unity: that application's tap goes in the same call; monitoring goes on.
  setVolume(radio, Volume::unity);
  EXPECT_EQ(AudioSystemScript::processTaps().size(), 1u);
  EXPECT_EQ(AudioSystemScript::aggregateDevices().size(), 1u);
  state = inspect();
  EXPECT_EQ(state.generation, generation);
  EXPECT_TRUE(state.isMonitoring);
  EXPECT_FALSE(state.taps.contains(radio));
}

TEST_F(TapEngineTest, TheLastVolumeBackToUnityStopsMonitoringAndLeavesNothingBehind) {
  const auto speakers = addSpeakers("Speakers");
  AudioSystemScript::setDefaultOutputDevice(speakers);
  addPlayer(101, player);
  setVolume(player, Volume(0.5, false));
  ASSERT_TRUE(tapsFor({player}));
  const auto generation = inspect().generation;

  setVolume(player, Volume::unity);
  EXPECT_TRUE(nothingTapped());
  const auto state = inspect();
  EXPECT_FALSE(state.isMonitoring);
  EXPECT_EQ(state.generation, generation + 1);
  EXPECT_TRUE(state.volumes.empty());
  EXPECT_TRUE(state.processes.empty());
  EXPECT_FALSE(state.output);
  EXPECT_TRUE(state.taps.empty());
  EXPECT_TRUE(state.permission.playingSince.empty());
  EXPECT_TRUE(playsStereo(settledOutput(speakers), 1.0f));
  // The ended monitoring lets go of the process monitor and of its default-output listener.
  EXPECT_TRUE(eventually([] {
    return systemListeners(AudioSelector::defaultOutputDevice) == 0 &&
           systemListeners(AudioSelector::processObjectList) == 0;
  }));
}

TEST_F(TapEngineTest, TheTapFollowsTheApplicationsProcesses) {
  const auto speakers = addSpeakers("Speakers");
  AudioSystemScript::setDefaultOutputDevice(speakers);
  const auto first = addPlayer(101, player);
  setVolume(player, Volume(0.5, false));
  ASSERT_TRUE(tapsFor({player}));
  const auto tap = AudioSystemScript::processTaps().at(0).id;
  const auto route = AudioSystemScript::aggregateDevices().at(0).id;

  // The tap's process list is rewritten; the tap and its route stay.
  const auto second = addPlayer(102, player);
  const std::vector<AudioObjectID> both = {std::min(first, second), std::max(first, second)};
  EXPECT_TRUE(eventually([&] { return tappedProcesses() == both; }));
  AudioSystemScript::removeProcess(first);
  EXPECT_TRUE(eventually([&] { return tappedProcesses() == std::vector<AudioObjectID>{second}; }));
  EXPECT_EQ(AudioSystemScript::processTaps().at(0).id, tap);
  ASSERT_EQ(AudioSystemScript::aggregateDevices().size(), 1u);
  EXPECT_EQ(AudioSystemScript::aggregateDevices()[0].id, route);
  EXPECT_EQ(AudioSystemScript::callCount(AudioCall::createProcessTap), 1u);
  EXPECT_EQ(AudioSystemScript::callCount(AudioCall::createAggregateDevice), 1u);
  EXPECT_TRUE(playsStereo(settledOutput(speakers), 0.25f));

  // Without a process the application loses its tap but keeps its volume, and its tap comes back
  // with its next process.
  AudioSystemScript::removeProcess(second);
  EXPECT_TRUE(eventually(nothingTapped));
  EXPECT_TRUE(inspect().volumes.contains(player));
  addPlayer(103, player);
  ASSERT_TRUE(tapsFor({player}));
  EXPECT_TRUE(playsStereo(settledOutput(speakers), 0.25f));
}

TEST_F(TapEngineTest, TheTapsMoveToANewDefaultOutputDevice) {
  const auto speakers = addSpeakers("Speakers");
  // A device with an input stream of its own, which the route must skip.
  const auto headset = addSpeakers("Headset", {1});
  AudioSystemScript::setDefaultOutputDevice(speakers);
  addPlayer(101, player);
  setVolume(player, Volume(0.5, false));
  ASSERT_TRUE(tapsFor({player}));
  const auto tap = AudioSystemScript::processTaps().at(0).id;

  AudioSystemScript::setDefaultOutputDevice(headset);
  EXPECT_TRUE(eventually([&] {
    const auto routes = AudioSystemScript::aggregateDevices();
    return routes.size() == 1 && routes[0].subdevices == std::vector<AudioObjectID>{headset} &&
           routes[0].isRunning;
  }));
  // Moved, not rebuilt: the same tap, the old route destroyed.
  ASSERT_EQ(AudioSystemScript::processTaps().size(), 1u);
  EXPECT_EQ(AudioSystemScript::processTaps()[0].id, tap);
  EXPECT_EQ(AudioSystemScript::callCount(AudioCall::destroyAggregateDevice), 1u);
  EXPECT_EQ(inspect().taps.at(player).output, AudioObject{headset});
  EXPECT_TRUE(playsStereo(settledOutput(headset), 0.25f));
}

TEST_F(TapEngineTest, WithoutAReadableOutputDeviceEveryTapGoesUntilTheNextGoodReading) {
  const auto speakers = addSpeakers("Speakers");
  const auto headset = addSpeakers("Headset");
  AudioSystemScript::setDefaultOutputDevice(speakers);
  addPlayer(101, player);
  addPlayer(102, radio);
  setVolume(player, Volume(0.5, false));
  setVolume(radio, Volume(0.25, false));
  ASSERT_TRUE(tapsFor({player, radio}));

  struct Case {
    const char* name;
    std::function<void()> loseOutput;
    std::vector<std::string> logged;
  };
  const std::vector<Case> cases = {
      {"no default output device",
       [] { AudioSystemScript::setDefaultOutputDevice(audioObjectUnknown); },
       {}},
      {"a failed reading",
       [headset] {
         AudioSystemScript::inject({.call = AudioCall::getPropertyData,
                                    .object = audioSystemObject,
                                    .selector = AudioSelector::defaultOutputDevice,
                                    .status = -50});
         AudioSystemScript::setDefaultOutputDevice(headset);
       },
       {"Can't read the default output device: Reading dOut failed with OSStatus -50"}},
  };
  for (const auto& testCase : cases) {
    LogCapture capture;
    testCase.loseOutput();
    EXPECT_TRUE(eventually(nothingTapped)) << testCase.name;
    EXPECT_TRUE(eventually([&] { return !inspect().output; })) << testCase.name;
    EXPECT_EQ(messages(capture), testCase.logged) << testCase.name;

    AudioSystemScript::clearFaults();
    AudioSystemScript::setDefaultOutputDevice(speakers);
    EXPECT_TRUE(tapsFor({player, radio})) << testCase.name;
    EXPECT_EQ(AudioSystemScript::aggregateDevices().size(), 2u) << testCase.name;
  }
}

TEST_F(TapEngineTest, AFailingTapIsLoggedOncePerRunOfFailuresAndRetriedEverySecond) {
  const auto speakers = addSpeakers("Speakers");
  const auto headset = addSpeakers("Headset");
  AudioSystemScript::setDefaultOutputDevice(speakers);
  addPlayer(101, player);
  const std::string failure =
      "Can't apply the volume of com.example.player, trying again every second: ";
  LogCapture capture;

  AudioSystemScript::inject({.call = AudioCall::createProcessTap, .status = -50});
  setVolume(player, Volume(0.5, false));
  ASSERT_TRUE(eventually([&] { return inspect().failed.contains(player); }));
  // The application plays unchanged meanwhile.
  EXPECT_TRUE(playsStereo(settledOutput(speakers), 1.0f));
  for (int second = 1; second <= 4; ++second) {
    const auto attempts = AudioSystemScript::callCount(AudioCall::createProcessTap);
    ASSERT_TRUE(tick());
    EXPECT_GT(AudioSystemScript::callCount(AudioCall::createProcessTap), attempts) << second;
  }
  // Playing without a tap never counts as a denial, however long.
  EXPECT_FALSE(engine->permissionDenied()->value());
  EXPECT_EQ(messages(capture),
            std::vector<std::string>{failure + "Creating a process tap failed with OSStatus -50"});

  AudioSystemScript::clearFaults();
  ASSERT_TRUE(tick());
  EXPECT_TRUE(inspect().failed.empty());
  EXPECT_TRUE(playsStereo(settledOutput(speakers), 0.25f));

  // A later failure starts a new run, logged once again; the tap that failed to move is dropped
  // and rebuilt from scratch once the fault is gone.
  AudioSystemScript::inject({.call = AudioCall::createAggregateDevice, .status = -50});
  AudioSystemScript::setDefaultOutputDevice(headset);
  ASSERT_TRUE(eventually([&] { return inspect().failed.contains(player); }));
  EXPECT_TRUE(nothingTapped());
  ASSERT_TRUE(tick());
  ASSERT_TRUE(tick());
  EXPECT_EQ(messages(capture),
            (std::vector<std::string>{
                failure + "Creating a process tap failed with OSStatus -50",
                failure + "Creating the aggregate device failed with OSStatus -50",
            }));
  AudioSystemScript::clearFaults();
  ASSERT_TRUE(tick());
  EXPECT_TRUE(inspect().failed.empty());
  EXPECT_TRUE(playsStereo(settledOutput(headset), 0.25f));
  EXPECT_EQ(capture.records().size(), 2u)
      << ::testing::PrintToString(testsupport::messages(capture.records()));
}

// A process that exits after the engine has it listed and before its tap is made: the tap cannot
// be made (the process object is gone), and the engine keeps retrying until the list catches up.
// The monitor here is made blind to the system's process list, so that the engine holds the stale
// list for as long as the test needs; a change of a process it knows brings the new list.
TEST_F(TapEngineTest, AProcessThatExitsBeforeItsTapIsMadeIsRetriedUntilTheListCatchesUp) {
  AudioSystemScript::inject({.call = AudioCall::addPropertyListener,
                             .object = audioSystemObject,
                             .selector = AudioSelector::processObjectList,
                             .status = AudioStatus::unspecified,
                             .times = 1});
  const auto speakers = addSpeakers("Speakers");
  const auto exiting = addPlayer(101, player);
  const auto other = addPlayer(102, radio);
  LogCapture capture;
  setVolume(player, Volume(0.5, false));
  // Listed, but without an output device nothing is tapped yet.
  ASSERT_TRUE(eventually([&] { return inspect().processes.contains(player); }));
  // The first listing watches new processes and so lists once more; that second listing must be
  // done before the process exits, or it would already see the successor.
  ASSERT_TRUE(eventually([] {
    return AudioSystemScript::callCount(AudioCall::getPropertyData, audioSystemObject,
                                        AudioSelector::processObjectList) >= 2;
  }));

  AudioSystemScript::removeProcess(exiting);
  const auto successor = addPlayer(103, player);
  AudioSystemScript::setDefaultOutputDevice(speakers);
  ASSERT_TRUE(eventually([&] { return inspect().failed.contains(player); }));
  EXPECT_TRUE(nothingTapped());
  const auto attempts = AudioSystemScript::callCount(AudioCall::createProcessTap);
  ASSERT_TRUE(tick());
  EXPECT_GT(AudioSystemScript::callCount(AudioCall::createProcessTap), attempts);
  EXPECT_TRUE(inspect().failed.contains(player));
  EXPECT_TRUE(nothingTapped());

  // The next list has the successor in place of the process that exited.
  AudioSystemScript::setRunningOutput(other, false);
  ASSERT_TRUE(tapsFor({player}));
  EXPECT_TRUE(eventually([&] { return inspect().failed.empty(); }));
  EXPECT_EQ(tappedProcesses(), std::vector<AudioObjectID>{successor});
  EXPECT_TRUE(playsStereo(settledOutput(speakers), 0.25f));

  // Logged once for the whole run of failures, with the status of a gone object.
  std::vector<std::string> failures;
  for (const auto& message : messages(capture)) {
    if (message.starts_with("Can't apply")) failures.push_back(message);
  }
  EXPECT_EQ(failures, std::vector<std::string>{
                          "Can't apply the volume of com.example.player, trying again every "
                          "second: Creating a process tap failed with OSStatus 560947818"});
}

// Every channel of an output device with more channels than the tap is written: the tap's two
// channels at the gain, silence in the others (never the stale data the device hands over).
TEST_F(TapEngineTest, ChannelsTheTapDoesNotHavePlaySilence) {
  const auto surround = AudioSystemScript::addDevice({.uid = "Surround", .outputStreams = {4}});
  AudioSystemScript::setDefaultOutputDevice(surround);
  addPlayer(101, player);
  const auto played = [&] {
    AudioSystemScript::runIOCycle(surround, 2);
    return AudioSystemScript::runIOCycle(surround, 2).at(0);
  };
  EXPECT_EQ(played(), (std::vector<float>{1, 0.5f, 0.25f, 0.125f, 1, 0.5f, 0.25f, 0.125f}));
  setVolume(player, Volume(0.5, false));
  ASSERT_TRUE(tapsFor({player}));
  EXPECT_EQ(played(), (std::vector<float>{0.25f, 0.125f, 0, 0, 0.25f, 0.125f, 0, 0}));
}

TEST_F(TapEngineTest, MoreThanThreeSecondsOfSilentTapsMeanThePermissionIsDenied) {
  AudioSystemScript::setCapturePermission(false);
  const auto speakers = addSpeakers("Speakers");
  const auto headset = addSpeakers("Headset");
  AudioSystemScript::setDefaultOutputDevice(speakers);
  const auto process = addPlayer(101, player);
  const auto& denied = *engine->permissionDenied();
  setVolume(player, Volume(0.5, false));
  ASSERT_TRUE(tapsFor({player}));

  // The taps deliver only silence; the value after each second of playing.
  const auto play = [&](int seconds, AudioObjectID device) {
    std::vector<bool> values;
    for (int second = 1; second <= seconds; ++second) {
      settledOutput(device);
      EXPECT_TRUE(tick());
      values.push_back(denied.value());
    }
    return values;
  };
  // Playing since the tap appeared: three seconds are not yet a denial, the fourth is.
  EXPECT_EQ(play(4, speakers), (std::vector<bool>{false, false, false, true}));

  // Stopping drops the application's instant; playing again starts the three seconds anew, and a
  // move to another device keeps the instant.
  AudioSystemScript::setRunningOutput(process, false);
  ASSERT_TRUE(eventually([&] { return inspect().permission.playingSince.empty(); }));
  ASSERT_TRUE(tick());
  EXPECT_FALSE(denied.value());
  AudioSystemScript::setRunningOutput(process, true);
  ASSERT_TRUE(eventually([&] { return inspect().permission.playingSince.contains(player); }));
  EXPECT_EQ(play(2, speakers), (std::vector<bool>{false, false}));
  AudioSystemScript::setDefaultOutputDevice(headset);
  ASSERT_TRUE(eventually([&] { return inspect().taps.at(player).output == AudioObject{headset}; }));
  EXPECT_EQ(play(2, headset), (std::vector<bool>{false, true}));

  // The last volume back to unity clears it at once, within the same call.
  EXPECT_FALSE(onEngine([](TapEngine& target) {
    target.setVolume(Volume::unity, player);
    return target.permissionDenied()->value();
  }));
}

TEST_F(TapEngineTest, ATapThatHeardSoundProvesThePermissionForGood) {
  const auto speakers = addSpeakers("Speakers");
  AudioSystemScript::setDefaultOutputDevice(speakers);
  addPlayer(101, player);
  // Muted at full level: the tap still hears the samples before the gain.
  setVolume(player, Volume(1.0, true));
  ASSERT_TRUE(tapsFor({player}));
  EXPECT_TRUE(playsStereo(settledOutput(speakers), 0.0f));

  // Silence from now on changes nothing: the proof stays.
  AudioSystemScript::setCapturePermission(false);
  for (int second = 1; second <= 5; ++second) {
    settledOutput(speakers);
    ASSERT_TRUE(tick());
    EXPECT_FALSE(engine->permissionDenied()->value()) << second;
  }
  EXPECT_TRUE(inspect().permission.isGranted);
}

TEST_F(TapEngineTest, ValuesOfAStoppedMonitoringChangeNothing) {
  const auto speakers = addSpeakers("Speakers");
  AudioSystemScript::setDefaultOutputDevice(speakers);
  addPlayer(101, player);

  // A unity volume while idle only moves the generation on.
  setVolume(radio, Volume::unity);
  const auto idle = inspect();
  EXPECT_EQ(idle.generation, 1);
  EXPECT_FALSE(idle.isMonitoring);
  EXPECT_TRUE(idle.volumes.empty());

  setVolume(player, Volume(0.5, false));
  ASSERT_TRUE(tapsFor({player}));
  const auto stopped = inspect();
  setVolume(player, Volume::unity);

  const auto deliverLate = [&](const std::unordered_map<AppID, std::vector<AudioProcess>>& lists,
                               std::optional<AudioObject> output) {
    onEngine([&](TapEngine& target) {
      target.receive(lists, stopped.generation);
      target.receive(output, stopped.generation);
    });
  };
  deliverLate(stopped.processes, AudioObject{speakers});
  auto state = inspect();
  EXPECT_TRUE(state.processes.empty());
  EXPECT_FALSE(state.output);
  EXPECT_TRUE(nothingTapped());

  // Nor do they once a newer monitoring runs.
  setVolume(player, Volume(0.5, false));
  ASSERT_TRUE(tapsFor({player}));
  deliverLate({}, std::nullopt);
  state = inspect();
  EXPECT_EQ(state.generation, stopped.generation + 2);
  EXPECT_EQ(state.processes, stopped.processes);
  EXPECT_EQ(state.output, AudioObject{speakers});
  EXPECT_EQ(AudioSystemScript::processTaps().size(), 1u);
}

}  // namespace
}  // namespace velloran
