#include "SystemAudio/LiveClients.hpp"

#include <utility>
#include <vector>

#include "Concurrency/Task.hpp"
#include "SystemAudio/ProcessGrouping.hpp"

namespace velloran {
namespace {

// A coroutine function rather than a coroutine lambda: the record that made the call may be
// copied or replaced while the call runs, so everything it needs travels as arguments.
Task<void> applyVolume(std::shared_ptr<TapEngine> engine, AppID app, Volume volume) {
  co_await hopTo(engine->executor());
  engine->setVolume(volume, app);
  // The caller resumes on its own executor when this task ends.
}

std::shared_ptr<TapEngine> sharedEngine() {
  return TapEngine::shared().shared_from_this();
}

std::shared_ptr<ProcessMonitor> sharedMonitor() {
  return ProcessMonitor::shared().shared_from_this();
}

// Both records ask `engine` or `monitor` for their object on every use, so that the shared ones
// come into being only when a member is first used.
template <class EngineSource>
AppVolumeClient appVolumeClient(EngineSource engine) {
  AppVolumeClient client;
  client.setVolume = [engine](AppID app, Volume volume) {
    return applyVolume(engine(), std::move(app), volume);
  };
  client.permissionDenied = [engine] { return engine()->permissionDenied()->stream(); };
  return client;
}

template <class MonitorSource>
AudioProcessClient audioProcessClient(MonitorSource monitor) {
  AudioProcessClient client;
  client.apps = [monitor] { return monitor()->stream(ProcessGrouping::apps); };
  return client;
}

}  // namespace

AppVolumeClient liveAppVolumeClient() {
  return appVolumeClient(sharedEngine);
}

AppVolumeClient liveAppVolumeClient(std::shared_ptr<TapEngine> engine) {
  return appVolumeClient([engine = std::move(engine)] { return engine; });
}

AudioProcessClient liveAudioProcessClient() {
  return audioProcessClient(sharedMonitor);
}

AudioProcessClient liveAudioProcessClient(std::shared_ptr<ProcessMonitor> monitor) {
  return audioProcessClient([monitor = std::move(monitor)] { return monitor; });
}

}  // namespace velloran
