#include "SystemAudio/TapEngine.hpp"

#include <chrono>
#include <string>
#include <utility>

#include "Concurrency/AsyncStream.hpp"
#include "Concurrency/Cancellation.hpp"
#include "Concurrency/TaskGroup.hpp"
#include "Domain/FatalError.hpp"
#include "SystemAudio/AudioLog.hpp"
#include "SystemAudio/CoreAudioError.hpp"
#include "SystemAudio/DefaultOutputChanges.hpp"
#include "SystemAudio/ProcessGrouping.hpp"
#include "SystemAudio/RealtimeGain.hpp"

namespace velloran {

TapEngine& TapEngine::shared() {
  // Never destroyed: monitoring tasks and the taps' I/O threads may outlive main.
  static const auto* const engine = new std::shared_ptr<TapEngine>(
      make(ProcessMonitor::shared().shared_from_this(), continuousClock()));
  return **engine;
}

std::shared_ptr<TapEngine> TapEngine::make(std::shared_ptr<ProcessMonitor> monitor,
                                           std::shared_ptr<Clock> clock) {
  return std::shared_ptr<TapEngine>(new TapEngine(std::move(monitor), std::move(clock)));
}

TapEngine::TapEngine(std::shared_ptr<ProcessMonitor> monitor, std::shared_ptr<Clock> clock)
    : executor_(makeSerialExecutor("app.corbelwick.velloran.tap-engine")),
      processMonitor_(std::move(monitor)),
      clock_(std::move(clock)),
      permissionDenied_(Broadcast<bool>::make(false)) {}

// A monitoring task holds the engine, so by now none runs; the taps left (none, unless the owner
// let go of an engine with adjusted volumes) are torn down with it.
TapEngine::~TapEngine() = default;

void TapEngine::requireActor(const char* operation) const {
  if (!executor_->isCurrent()) {
    fatalError(std::string("TapEngine.") + operation + " must run on the engine's executor");
  }
}

void TapEngine::setVolume(const Volume& volume, const AppID& app) {
  requireActor("setVolume");
  if (volume.isUnity()) {
    volumes_.erase(app);
  } else {
    volumes_.insert_or_assign(app, volume);
  }

  if (volumes_.empty()) {
    stopMonitoring();
  } else if (!monitoring_) {
    generation_ += 1;
    monitoring_ = spawn(executor_, monitoringTask(shared_from_this(), generation_));
  }
  apply();
}

Task<void> TapEngine::monitoringTask(std::shared_ptr<TapEngine> engine, std::int64_t generation) {
  co_await engine->monitor(generation);
}

Task<void> TapEngine::monitor(std::int64_t generation) {
  // The children wait on their sources off the actor and come onto it only for their steps.
  // They end once the monitoring task is cancelled, and the group with them.
  auto children = [this, generation](TaskGroup& group) -> Task<void> {
    group.addTask(globalExecutor(), followProcesses(generation));
    group.addTask(globalExecutor(), followOutput(generation));
    group.addTask(globalExecutor(), runTimer());
    co_return;
  };
  co_await withDiscardingTaskGroup(children);
}

Task<void> TapEngine::followProcesses(std::int64_t generation) {
  // Only the newest list matters; the stream's end unsubscribes it from the monitor.
  auto lists = processMonitor_->stream(ProcessGrouping::processesByApp);
  while (auto processes = co_await lists.next()) {
    co_await receiveOnActor(std::move(*processes), generation);
  }
}

Task<void> TapEngine::followOutput(std::int64_t generation) {
  auto changes = defaultOutputChanges();
  while (co_await changes.next()) {
    // Read here, before the move onto the actor.
    std::optional<AudioObject> output;
    try {
      const auto device =
          AudioObject::system.read<AudioObjectID>(AudioSelector::defaultOutputDevice);
      if (device != audioObjectUnknown) output = AudioObject{device};
    } catch (const CoreAudioError& error) {
      audioLog().error("Can't read the default output device: %@", error);
    }
    co_await receiveOnActor(output, generation);
  }
}

Task<void> TapEngine::runTimer() {
  while (!isCancelled()) {
    try {
      co_await sleep(std::chrono::seconds(1), *clock_);
    } catch (const CancellationError&) {
      // Cut short by the end of monitoring: the tick below still runs once, which is safe at
      // any time.
    }
    co_await tickOnActor();
  }
}

Task<void> TapEngine::receiveOnActor(std::unordered_map<AppID, std::vector<AudioProcess>> processes,
                                     std::int64_t generation) {
  co_await hopTo(executor_);
  receive(std::move(processes), generation);
}

Task<void> TapEngine::receiveOnActor(std::optional<AudioObject> output, std::int64_t generation) {
  co_await hopTo(executor_);
  receive(output, generation);
}

Task<void> TapEngine::tickOnActor() {
  co_await hopTo(executor_);
  tick();
}

void TapEngine::stopMonitoring() {
  generation_ += 1;
  if (monitoring_) monitoring_->cancel();
  monitoring_.reset();
  processes_.clear();
  output_.reset();
  permissionDenied_->send(false);
  // The apply that follows finds no output device, so it empties the taps, the failed set and
  // the permission's instants.
}

void TapEngine::receive(std::unordered_map<AppID, std::vector<AudioProcess>> processes,
                        std::int64_t generation) {
  requireActor("receive(processes:generation:)");
  if (generation != generation_) return;
  processes_ = std::move(processes);
  apply();
}

void TapEngine::receive(std::optional<AudioObject> output, std::int64_t generation) {
  requireActor("receive(output:generation:)");
  if (generation != generation_) return;
  output_ = output;
  apply();
}

void TapEngine::tick() {
  requireActor("tick");
  if (!failed_.empty()) apply();
  checkPermission();
}

void TapEngine::apply() {
  const auto targets = TapPlan::targets(volumes_, processes_, output_);

  // Every removal comes before any creation or change, so a tap being dropped never runs
  // alongside its application's next one.
  std::erase_if(taps_, [&targets](const auto& entry) { return !targets.contains(entry.first); });
  std::erase_if(failed_, [&targets](const AppID& app) { return !targets.contains(app); });

  for (const auto& [app, target] : targets) {
    try {
      ensureTap(target, app);
      failed_.erase(app);
    } catch (const CoreAudioError& error) {
      // Logged once per run of failures; the retries every second stay quiet.
      if (failed_.insert(app).second) {
        audioLog().error("Can't apply the volume of %s, trying again every second: %@",
                         app.rawValue(), error);
      }
      // A tap whose update failed is rebuilt from scratch by a later retry.
      taps_.erase(app);
    }
  }

  // Applications playing through a tap keep the instant they started; the others lose theirs.
  const Instant now = clock_->now();
  std::unordered_map<AppID, Instant> playingSince;
  for (const auto& [app, target] : targets) {
    if (!target.isPlaying || !taps_.contains(app)) continue;
    const auto old = permission_.playingSince.find(app);
    playingSince.emplace(app, old != permission_.playingSince.end() ? old->second : now);
  }
  permission_.playingSince = std::move(playingSince);
}

void TapEngine::ensureTap(const TapPlan::Target& target, const AppID& app) {
  if (const auto found = taps_.find(app); found != taps_.end()) {
    ProcessTap& tap = *found->second;
    // Stored first: even if the steps below fail, the new gain holds until the tap is dropped.
    tap.gain()->setTarget(target.amplitude);
    if (tap.processes() != target.processes) tap.setProcesses(target.processes);
    if (tap.output() != target.output) tap.reroute(target.output);
    return;
  }
  // A new tap starts at its gain, without a ramp.
  auto gain = std::make_shared<RealtimeGain>(target.amplitude);
  auto tap = std::make_unique<ProcessTap>(target.processes, target.output, std::move(gain));
  taps_.emplace(app, std::move(tap));
}

void TapEngine::checkPermission() {
  for (const auto& entry : taps_) {
    if (entry.second->gain()->heardSound()) {
      permission_.isGranted = true;
      break;
    }
  }
  permissionDenied_->send(permission_.isDenied(clock_->now()));
}

TapEngine::Inspection TapEngine::inspect() const {
  requireActor("inspect");
  Inspection inspection{
      .volumes = volumes_,
      .processes = processes_,
      .output = output_,
      .taps = {},
      .isMonitoring = monitoring_.has_value(),
      .generation = generation_,
      .failed = failed_,
      .permission = permission_,
  };
  for (const auto& [app, tap] : taps_) {
    inspection.taps.emplace(app, TapState{tap->tap(), tap->processes(), tap->output(),
                                          tap->gain()->target(), tap->gain()->heardSound()});
  }
  return inspection;
}

}  // namespace velloran
