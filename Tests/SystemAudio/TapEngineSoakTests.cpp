#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <thread>
#include <vector>

#include "Concurrency/Executor.hpp"
#include "Concurrency/Task.hpp"
#include "Platform/CoreAudio/AudioSystemScript.hpp"
#include "SystemAudio/LiveClients.hpp"
#include "SystemAudio/TapEngine.hpp"
#include "Tests/SystemAudio/TapEngineFixture.hpp"

namespace velloran {
namespace {

using testing::playsStereo;
using TapEngineSoakTest = testing::TapEngineTest;

// Rounds of every kind of change; the pause between two rounds lets the I/O thread run cycles in
// between. Together they keep the audio running for a few seconds.
constexpr int kRounds = 500;

void pause() {
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

TEST_F(TapEngineSoakTest, ChangesFromEveryDirectionWhileTheAudioRunsLeaveNothingBehind) {
  const auto speakers = addSpeakers("Speakers");
  const auto headset = addSpeakers("Headset", {1});
  AudioSystemScript::setDefaultOutputDevice(speakers);
  const std::vector<AppID> players = {AppID("com.example.a"), AppID("com.example.b"),
                                      AppID("com.example.c")};
  std::vector<AudioObjectID> processes;
  for (std::size_t index = 0; index < players.size(); ++index) {
    processes.push_back(addPlayer(101 + static_cast<std::int32_t>(index), players[index]));
  }
  const auto client = liveAppVolumeClient(engine);

  AudioSystemScript::startIOThread(128, std::chrono::microseconds(500));
  std::vector<std::thread> threads;
  // Two callers set volumes (unity among them), each from a run loop of its own.
  for (std::size_t caller = 0; caller < 2; ++caller) {
    threads.emplace_back([&, caller] {
      const auto callerLoop = RunLoop::make();
      for (int round = 0; round < kRounds; ++round) {
        const AppID& app = players[(caller + static_cast<std::size_t>(round)) % players.size()];
        const Volume volume(static_cast<double>(round % 5) / 4.0, round % 7 == 0);
        blockOn(callerLoop, client.setVolume(app, volume));
        pause();
      }
    });
  }
  // Processes come and go, start and stop.
  threads.emplace_back([&] {
    for (int round = 0; round < kRounds; ++round) {
      const auto index = static_cast<std::size_t>(round) % players.size();
      const auto extra = addPlayer(200 + round, players[index]);
      AudioSystemScript::setRunningOutput(processes[index], round % 2 == 0);
      pause();
      AudioSystemScript::removeProcess(extra);
    }
  });
  // The default output moves between devices and is sometimes gone.
  threads.emplace_back([&] {
    const std::vector<AudioObjectID> outputs = {speakers, headset, speakers, audioObjectUnknown};
    for (int round = 0; round < kRounds; ++round) {
      AudioSystemScript::setDefaultOutputDevice(outputs[static_cast<std::size_t>(round) % 4]);
      pause();
    }
  });
  // Time passes: the timer retries failed taps and checks the permission.
  threads.emplace_back([&] {
    for (int round = 0; round < kRounds; ++round) {
      clock->advance(std::chrono::seconds(1));
      pause();
    }
  });
  for (auto& thread : threads) thread.join();

  for (const auto& app : players) run(client.setVolume(app, Volume::unity));
  AudioSystemScript::stopIOThread();
  // The changes did reach the audio system: taps were made and moved between devices. Attempts
  // can fail (a process may exit before its tap is made), so what was made is counted by its
  // teardown: one process tap per tap, one aggregate device per route, and a move makes a route.
  EXPECT_GT(AudioSystemScript::callCount(AudioCall::destroyProcessTap), 0u);
  EXPECT_GT(AudioSystemScript::callCount(AudioCall::destroyAggregateDevice),
            AudioSystemScript::callCount(AudioCall::destroyProcessTap));
  EXPECT_TRUE(AudioSystemScript::processTaps().empty());
  EXPECT_TRUE(AudioSystemScript::aggregateDevices().empty());
  const auto state = inspect();
  EXPECT_FALSE(state.isMonitoring);
  EXPECT_TRUE(state.taps.empty());
  EXPECT_TRUE(state.failed.empty());
  EXPECT_FALSE(engine->permissionDenied()->value());

  // Nothing mutes anybody any more: every process is heard directly, at full level.
  AudioSystemScript::setDefaultOutputDevice(speakers);
  for (const auto process : processes) AudioSystemScript::setRunningOutput(process, true);
  EXPECT_TRUE(playsStereo(settledOutput(speakers), static_cast<float>(processes.size())));
}

}  // namespace
}  // namespace velloran
