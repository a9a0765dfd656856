#include "SystemAudio/ProcessMonitor.hpp"

#include <utility>
#include <vector>

#include "Concurrency/Cancellation.hpp"
#include "Concurrency/Executor.hpp"
#include "Platform/CoreAudio/AudioTypes.hpp"
#include "Platform/Foundation/ProcessInfo.hpp"
#include "SystemAudio/AppResolver.hpp"
#include "SystemAudio/AudioObject.hpp"
#include "SystemAudio/AudioProcess.hpp"
#include "SystemAudio/ChangeSignal.hpp"
#include "SystemAudio/PropertyListeners.hpp"

namespace velloran {
namespace {

// Ends the watch's registrations however its loop ends.
class RemoveAllOnExit {
 public:
  explicit RemoveAllOnExit(PropertyListeners& listeners) : listeners_(listeners) {}
  ~RemoveAllOnExit() { listeners_.removeAll(); }
  RemoveAllOnExit(const RemoveAllOnExit&) = delete;
  RemoveAllOnExit& operator=(const RemoveAllOnExit&) = delete;

 private:
  PropertyListeners& listeners_;
};

}  // namespace

ProcessMonitor& ProcessMonitor::shared() {
  // Never destroyed: subscribers on other threads may outlive main.
  static const auto* const monitor =
      new std::shared_ptr<ProcessMonitor>(make(AppResolver::resolve, ownProcessID()));
  return **monitor;
}

std::shared_ptr<ProcessMonitor> ProcessMonitor::make(Resolver resolver, std::int32_t ownPID) {
  return std::shared_ptr<ProcessMonitor>(new ProcessMonitor(std::move(resolver), ownPID));
}

ProcessMonitor::ProcessMonitor(Resolver resolver, std::int32_t ownPID)
    : resolver_(std::move(resolver)), ownPID_(ownPID) {}

std::int32_t ProcessMonitor::ownProcessID() {
  static const std::int32_t pid = ProcessInfo::processIdentifier();
  return pid;
}

std::int64_t ProcessMonitor::addSubscriber(Action action) {
  return state_.withLock([&](State& state) {
    const std::int64_t id = state.nextID;
    // Sent before it is stored: a transform that throws leaves no subscriber behind.
    if (state.latest) action(*state.latest);
    state.subscribers.emplace(id, std::move(action));
    if (!state.watch) state.watch = spawn(globalExecutor(), watchTask(shared_from_this()));
    state.nextID += 1;
    return id;
  });
}

void ProcessMonitor::unsubscribe(std::int64_t id) {
  // The subscriber's action is let go of after the lock is released.
  const Action removed = state_.withLock([&](State& state) {
    Action action;
    if (const auto found = state.subscribers.find(id); found != state.subscribers.end()) {
      action = std::move(found->second);
      state.subscribers.erase(found);
    }
    if (state.subscribers.empty()) {
      // Under the lock, like every publish, so no snapshot of this watch reaches anybody after
      // this point and `latest` stays none.
      if (state.watch) state.watch->cancel();
      state.watch.reset();
      state.latest.reset();
    }
    return action;
  });
}

Task<void> ProcessMonitor::watchTask(std::shared_ptr<ProcessMonitor> monitor) {
  co_await monitor->observe();
}

Task<void> ProcessMonitor::observe() {
  // At most one refresh in flight and one pending: a burst of changes during a refresh causes
  // exactly one more.
  auto made = AsyncStream<ChangeSignal>::makeStream(BufferingPolicy::newest(1));
  AsyncStream<ChangeSignal>& refreshes = made.first;
  const AsyncStream<ChangeSignal>::Continuation refresh = made.second;
  PropertyListeners listeners("app.corbelwick.velloran.process-monitor",
                              [refresh] { refresh.yield(ChangeSignal{}); });
  const RemoveAllOnExit removeAllOnExit(listeners);
  // A refusal is logged by the listeners; the watch then learns of new processes only through
  // the changes of the processes it already knows.
  listeners.listen(AudioSelector::processObjectList, AudioObject::system);
  refresh.yield(ChangeSignal{});

  // Ends once the task is cancelled, after at most one refresh that was already signalled.
  while (co_await refreshes.next()) {
    std::vector<AudioProcess> processes = AudioProcess::all();
    std::erase_if(processes, [&](const AudioProcess& process) { return process.pid == ownPID_; });

    std::vector<AudioObject> objects;
    objects.reserve(processes.size());
    for (const AudioProcess& process : processes) objects.push_back(process.object);
    const bool newRunning = listeners.watch(AudioSelector::processIsRunning, objects);
    const bool newRunningOutput = listeners.watch(AudioSelector::processIsRunningOutput, objects);
    // A process that changed between the listing and its registration would otherwise go
    // unnoticed until its next change.
    if (newRunning || newRunningOutput) refresh.yield(ChangeSignal{});

    Snapshot snapshot;
    snapshot.reserve(processes.size());
    for (AudioProcess& process : processes) {
      auto app = resolver_(process.pid);
      snapshot.push_back({std::move(process), std::move(app)});
    }
    state_.withLock([&](State& state) { publish(state, snapshot); });
  }
}

void ProcessMonitor::publish(State& state, const Snapshot& snapshot) {
  // Cancellation happens under the same lock, so a cancelled watch never publishes again.
  if (isCancelled()) return;
  state.latest = snapshot;
  for (const auto& [id, action] : state.subscribers) action(snapshot);
}

}  // namespace velloran
