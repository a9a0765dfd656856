#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Concurrency/Clock.hpp"
#include "Concurrency/Executor.hpp"
#include "Concurrency/Task.hpp"
#include "Domain/AppID.hpp"
#include "Domain/Broadcast.hpp"
#include "Domain/Volume.hpp"
#include "SystemAudio/AudioObject.hpp"
#include "SystemAudio/AudioProcess.hpp"
#include "SystemAudio/PermissionWatch.hpp"
#include "SystemAudio/ProcessMonitor.hpp"
#include "SystemAudio/ProcessTap.hpp"
#include "SystemAudio/TapPlan.hpp"

namespace velloran {

// Applies per-application volumes to the system's audio. It keeps the volumes that differ from
// unity and, while at least one exists, watches the audio processes of each application, the
// default output device and a one-second timer; after every change it makes the process taps
// match the tap plan: it creates, updates, reroutes and drops them, retries failed ones every
// second and infers the audio-capture permission from what the taps hear.
//
// An actor: every member below except `permissionDenied()` and `executor()` runs on the engine's
// own serial executor, one at a time, and stops the program when called from anywhere else.
//
//   co_await hopTo(engine->executor());
//   engine->setVolume(Volume(0.5, false), AppID("com.example.player"));
//
// The only things it shares with other threads are its permission broadcast and each tap's
// RealtimeGain, which the taps' real-time I/O blocks read.
class TapEngine : public std::enable_shared_from_this<TapEngine> {
 public:
  // The app's one engine, over the app's process monitor and the continuous clock; made on first
  // use and never released.
  static TapEngine& shared();
  // An engine of its own, for tests: processes come from `monitor`, the timer sleeps and the
  // permission instants are read on `clock`. A running monitoring task keeps it alive.
  static std::shared_ptr<TapEngine> make(std::shared_ptr<ProcessMonitor> monitor,
                                         std::shared_ptr<Clock> clock);

  TapEngine(const TapEngine&) = delete;
  TapEngine& operator=(const TapEngine&) = delete;
  ~TapEngine();

  // The executor that owns the engine's state.
  const std::shared_ptr<Executor>& executor() const { return executor_; }
  // True while audio capture seems denied; usable from any thread without entering the actor.
  const std::shared_ptr<Broadcast<bool>>& permissionDenied() const { return permissionDenied_; }

  // Stores one application's volume (a unity volume forgets it), starts monitoring with the
  // first adjusted volume or stops it with the last, and reconciles the taps once. Never fails.
  void setVolume(const Volume& volume, const AppID& app);

  // The engine steps of a monitoring task started for `generation`: ignored once the engine has
  // started or stopped monitoring since.
  void receive(std::unordered_map<AppID, std::vector<AudioProcess>> processes,
               std::int64_t generation);
  void receive(std::optional<AudioObject> output, std::int64_t generation);
  // The one-second step: retries failed taps, then checks the permission.
  void tick();

  // What one tap looks like now.
  struct TapState {
    AudioObject tap;
    std::unordered_set<AudioObject> processes;
    AudioObject output;
    float target = 1;
    bool heardSound = false;

    friend bool operator==(const TapState&, const TapState&) = default;
  };
  // A copy of the engine's state, for tests and diagnostics.
  struct Inspection {
    std::unordered_map<AppID, Volume> volumes;
    std::unordered_map<AppID, std::vector<AudioProcess>> processes;
    std::optional<AudioObject> output;
    std::unordered_map<AppID, TapState> taps;
    bool isMonitoring = false;
    std::int64_t generation = 0;
    std::unordered_set<AppID> failed;
    PermissionWatch permission;
  };
  Inspection inspect() const;

 private:
  TapEngine(std::shared_ptr<ProcessMonitor> monitor, std::shared_ptr<Clock> clock);

  // The monitoring task: it holds the engine until it ends.
  static Task<void> monitoringTask(std::shared_ptr<TapEngine> engine, std::int64_t generation);
  // The monitoring task's body: the three children, until the task is cancelled.
  Task<void> monitor(std::int64_t generation);
  Task<void> followProcesses(std::int64_t generation);
  Task<void> followOutput(std::int64_t generation);
  Task<void> runTimer();
  // The children's moves onto the actor; each comes back to the child's own executor.
  Task<void> receiveOnActor(std::unordered_map<AppID, std::vector<AudioProcess>> processes,
                            std::int64_t generation);
  Task<void> receiveOnActor(std::optional<AudioObject> output, std::int64_t generation);
  Task<void> tickOnActor();

  void stopMonitoring();
  void apply();
  // Makes the application's tap match `target`; throws CoreAudioError.
  void ensureTap(const TapPlan::Target& target, const AppID& app);
  void checkPermission();
  void requireActor(const char* operation) const;

  const std::shared_ptr<Executor> executor_;
  const std::shared_ptr<ProcessMonitor> processMonitor_;
  const std::shared_ptr<Clock> clock_;

  // The actor's state, in the order the engine's design lists it.
  const std::shared_ptr<Broadcast<bool>> permissionDenied_;
  std::unordered_map<AppID, Volume> volumes_;
  std::unordered_map<AppID, std::vector<AudioProcess>> processes_;
  std::optional<AudioObject> output_;
  // The engine is the taps' only owner: removing an entry tears its tap down.
  std::unordered_map<AppID, std::unique_ptr<ProcessTap>> taps_;
  std::optional<TaskHandle<void>> monitoring_;
  std::int64_t generation_ = 0;
  std::unordered_set<AppID> failed_;
  PermissionWatch permission_;
};

}  // namespace velloran
