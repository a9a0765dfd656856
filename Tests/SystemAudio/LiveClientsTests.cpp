/*
 * Checks the live clients built on the tap engine fixture: the apps stream from
 * liveAudioProcessClient, and permissionDenied and setVolume from liveAppVolumeClient. The
 * monitor's listeners on the process list and on each process show whether it is running. A later
 * apps stream is handed the list already published, and setVolume is checked to come back on its
 * caller's executor.
 */
#include "SystemAudio/LiveClients.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "Concurrency/Executor.hpp"
#include "Platform/CoreAudio/AudioSystemScript.hpp"
#include "Tests/CoreAudio/AudioSystemFixture.hpp"
#include "Tests/SystemAudio/TapEngineFixture.hpp"

namespace velloran::liveclientstests {
namespace {

using testing::globalAddress;
using LiveClientsTest = testing::TapEngineTest;
using Apps = std::vector<AudioApp>;

const AppID player("com.example.player");
const AppID radio("com.example.radio");

// Counts the listeners on the system object's process list; the monitor holds one while any apps
// stream lives.
std::size_t processListListeners() {
  return AudioSystemScript::listenerCount(audioSystemObject,
                                          globalAddress(AudioSelector::processObjectList));
}

// Sets a volume through the client from `caller`, and tells whether it came back there.
Task<bool> setVolumeFrom(std::shared_ptr<Executor> caller, AppVolumeClient client, AppID app,
                         Volume volume) {
  // Hopping first makes the caller's executor the one that awaits setVolume, so isCurrent
  // afterwards tells where the call resumed.
  co_await hopTo(caller);
  co_await client.setVolume(std::move(app), volume);
  co_return caller->isCurrent();
}

TEST_F(LiveClientsTest, AppsWaitForTheFirstRefreshAndALaterStreamGetsTheCurrentListAtOnce) {
  addPlayer(101, player);
  const auto client = liveAudioProcessClient(monitor);
  const Apps playing = {
      {player, player.rawValue(), URL::fileURL("/Applications/com.example.player.app", true), true},
  };

  // Holding the first refresh keeps the list unpublished, so the first reader must still be
  // waiting after the loop is drained.
  apps->holdNextCall();
  auto first = client.apps();
  ASSERT_TRUE(apps->waitUntilHeld());  // the first refresh has not published yet
  auto read = [](AsyncStream<Apps>& stream) -> Task<std::optional<Apps>> {
    co_return co_await stream.next();
  };
  auto firstReader = spawn(loop, read(first));
  loop->drain();
  EXPECT_FALSE(firstReader.isDone());
  apps->release();
  ASSERT_TRUE(eventually([&] { return firstReader.isDone(); }));
  EXPECT_EQ(firstReader.result(), playing);

  // A stream made after publication needs no new refresh: one drain is enough for its first value.
  auto later = client.apps();
  auto laterReader = spawn(loop, read(later));
  loop->drain();
  ASSERT_TRUE(laterReader.isDone());
  EXPECT_EQ(laterReader.result(), playing);
}

TEST_F(LiveClientsTest, EndingEveryAppsStreamStopsTheMonitorAndALaterOneStartsItAgain) {
  const auto process = addPlayer(101, player);
  const auto client = liveAudioProcessClient(monitor);
  {
    auto lists = client.apps();
    EXPECT_EQ(next(lists).value_or(Apps{}).size(), 1u);
    EXPECT_EQ(processListListeners(), 1u);
  }
  // Ending the stream removes both the process-list listener and the player's running-output
  // listener, but not necessarily at once, hence eventually.
  EXPECT_TRUE(eventually([&] {
    return processListListeners() == 0 &&
           AudioSystemScript::listenerCount(
               process, globalAddress(AudioSelector::processIsRunningOutput)) == 0;
  }));

  auto again = client.apps();
  EXPECT_EQ(next(again).value_or(Apps{}).size(), 1u);
  EXPECT_EQ(processListListeners(), 1u);
}

TEST_F(LiveClientsTest, PermissionDeniedStartsFalseOnAFreshEngine) {
  // Both a client bound to the fixture's engine and one built without an engine give false as
  // their first value.
  for (const auto& client : {liveAppVolumeClient(engine), liveAppVolumeClient()}) {
    auto denied = client.permissionDenied();
    EXPECT_EQ(next(denied), std::optional<bool>(false));
  }
}

TEST_F(LiveClientsTest, SetVolumeReturnsOnTheCallersExecutorOnceTheEngineHasApplied) {
  const auto speakers = addSpeakers("Speakers");
  AudioSystemScript::setDefaultOutputDevice(speakers);
  addPlayer(101, player);
  addPlayer(102, radio);
  const auto client = liveAppVolumeClient(engine);

  // The first volume change starts monitoring and makes a tap for the player.
  EXPECT_TRUE(run(setVolumeFrom(loop, client, player, Volume(0.5, false))));
  EXPECT_TRUE(inspect().isMonitoring);
  ASSERT_TRUE(tapsFor({player}));

  // From another actor: the tap exists by the time the call returns.
  const auto otherActor = makeSerialExecutor("caller");
  EXPECT_TRUE(run(setVolumeFrom(otherActor, client, radio, Volume(0.5, false))));
  EXPECT_EQ(AudioSystemScript::processTaps().size(), 2u);
  // Setting the radio back to unity removes its tap, leaving only the player's.
  EXPECT_TRUE(run(setVolumeFrom(otherActor, client, radio, Volume::unity)));
  EXPECT_EQ(AudioSystemScript::processTaps().size(), 1u);
}

}  // namespace
}  // namespace velloran::liveclientstests
