#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Concurrency/AsyncStream.hpp"
#include "Concurrency/Mutex.hpp"
#include "Concurrency/Task.hpp"
#include "SystemAudio/AppResolverIdentity.hpp"
#include "SystemAudio/ProcessGrouping.hpp"

namespace velloran {

// Watches the audio system's processes for whoever subscribes: keeps one snapshot of every audio
// process with the application it belongs to, refreshes it whenever the audio system reports a
// change (the process list, a process starting or stopping), and hands each subscriber its own
// transform of every new snapshot. It watches only while someone subscribes: the first subscriber
// starts the watch task on the shared pool, the last one to leave cancels it. The app's own
// process is never part of a snapshot, so the app never lists or taps itself.
//
//   // A stream of std::vector<AudioApp>, one list per refresh:
//   auto apps = ProcessMonitor::shared().stream(ProcessGrouping::apps);
//
// Transforms run with the monitor's lock held (on the watch task, or on the subscribing thread
// for the latest snapshot), so they must be quick and must not call back into the monitor.
class ProcessMonitor : public std::enable_shared_from_this<ProcessMonitor> {
 public:
  using Snapshot = std::vector<ProcessGrouping::Entry>;
  // The application a process id belongs to, if any.
  using Resolver = std::function<std::optional<AppResolver::Identity>(std::int32_t pid)>;

  // The app's one monitor, attributing processes with AppResolver::resolve; made on first use and
  // kept for the whole run.
  static ProcessMonitor& shared();
  // A monitor of its own with the given attribution and own process id, for tests that attribute
  // emulated processes. Its watch task and its subscribers' streams keep it alive.
  static std::shared_ptr<ProcessMonitor> make(Resolver resolver, std::int32_t ownPID);

  // The app's own process id, read once.
  static std::int32_t ownProcessID();

  ProcessMonitor(const ProcessMonitor&) = delete;
  ProcessMonitor& operator=(const ProcessMonitor&) = delete;

  // From now on `continuation` receives the transform of the newest snapshot at once if there is
  // one, then the transform of every snapshot the monitor publishes, until its stream ends; the
  // stream's end unsubscribes it. Call it while setting up the stream; the stream's buffering is
  // the subscriber's choice.
  template <class T>
  void subscribe(const StreamContinuation<T>& continuation,
                 std::type_identity_t<std::function<T(const Snapshot&)>> transform) {
    const std::int64_t id =
        addSubscriber([continuation, transform = std::move(transform)](const Snapshot& snapshot) {
          static_cast<void>(continuation.yield(transform(snapshot)));
        });
    continuation.onTermination(
        [monitor = shared_from_this(), id](TerminationReason) { monitor->unsubscribe(id); });
  }

  // A new stream of the transform of each snapshot that keeps only the newest undelivered value.
  template <class Transform,
            class T = std::decay_t<std::invoke_result_t<Transform&, const Snapshot&>>>
  AsyncStream<T> stream(Transform transform) {
    return AsyncStream<T>(BufferingPolicy::newest(1),
                          [&](typename AsyncStream<T>::Continuation continuation) {
                            subscribe<T>(continuation, std::move(transform));
                          });
  }

  // Removes one subscriber (nothing happens when it is already gone); the last one to leave stops
  // the watch and forgets the snapshot. Reached through the end of the subscriber's stream.
  void unsubscribe(std::int64_t id);

 private:
  using Action = std::function<void(const Snapshot&)>;

  struct State {
    // The last published snapshot; none before the first refresh of the current watch and
    // whenever nobody subscribes.
    std::optional<Snapshot> latest;
    // Only grows, so an identifier is never reused.
    std::int64_t nextID = 0;
    std::unordered_map<std::int64_t, Action> subscribers;
    std::optional<TaskHandle<void>> watch;
  };

  ProcessMonitor(Resolver resolver, std::int32_t ownPID);

  // Sends the action the latest snapshot if there is one, stores it under a new identifier and
  // starts the watch task if none runs; all under the lock. Returns the identifier.
  std::int64_t addSubscriber(Action action);
  // The watch task; it holds `monitor` until it ends.
  static Task<void> watchTask(std::shared_ptr<ProcessMonitor> monitor);
  // The watch task's body: refreshes the snapshot after each change until cancelled.
  Task<void> observe();
  // Stores and hands out one snapshot unless the calling watch task has been cancelled. The lock
  // is held.
  static void publish(State& state, const Snapshot& snapshot);

  const Resolver resolver_;
  const std::int32_t ownPID_;
  Mutex<State> state_;
};

}  // namespace velloran
