#pragma once

// The state behind AudioSystem and AudioSystemScript. Only the CoreAudio library includes it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "Platform/CoreAudio/AudioSystemScript.hpp"
#include "Platform/CoreAudio/AudioTypes.hpp"
#include "Platform/CoreAudio/TapDescription.hpp"
#include "Platform/Dispatch/DispatchQueue.hpp"
#include "Platform/Foundation/PlistValue.hpp"

namespace velloran::coreaudio {

class AudioMeters;

struct ProcessObject {
  AudioProcessSpec spec;
  bool isRunning() const { return spec.isRunningOutput || spec.isRunningInput; }
};

struct DeviceObject {
  std::optional<std::string> uid;
  std::vector<AudioObjectID> inputStreams;
  std::vector<AudioObjectID> outputStreams;
  // The frame at which its next I/O cycle starts; the signals played on it are functions of it.
  std::uint64_t sampleTime = 0;
};

struct TapObject {
  std::string uid;
  std::string name;
  bool isPrivate = false;
  CATapMuteBehavior muteBehavior = CATapMuteBehavior::unmuted;
  // Only processes that exist; a removed process leaves every list.
  std::vector<AudioObjectID> processes;
};

// One I/O procedure of an aggregate device. Its block is called without the system's lock; the
// count of calls under way (guarded by the lock) is what stopping and destroying wait for.
struct IOProcObject {
  AudioDeviceIOProcID id = nullptr;
  // Set once at creation; taken out only when stopped with no call under way.
  AudioDeviceIOBlock block;
  bool started = false;
  // The on/off flag of each input stream of its device, once "suse" was written for it.
  std::optional<std::vector<std::uint32_t>> streamUsage;
  std::size_t callsUnderWay = 0;
};

// An input stream of an aggregate device: one of a sub-device's own input streams, or a tap's.
struct AggregateInput {
  AudioObjectID stream = audioObjectUnknown;
  std::uint32_t channels = 0;
  std::optional<AudioObjectID> tap;
};

// An output stream of an aggregate device: the output stream `index` of sub-device `device`.
struct AggregateOutput {
  AudioObjectID stream = audioObjectUnknown;
  std::uint32_t channels = 0;
  AudioObjectID device = audioObjectUnknown;
  std::size_t index = 0;
};

struct AggregateObject {
  PlistValue description = PlistValue::Dictionary{};
  std::optional<std::string> uid;
  // As made; devices and taps removed later stay here but deliver nothing.
  std::vector<AudioObjectID> subdevices;
  std::vector<AudioObjectID> taps;
  std::vector<AggregateInput> inputs;
  std::vector<AggregateOutput> outputs;
  std::vector<std::shared_ptr<IOProcObject>> ioProcs;
  std::optional<std::vector<std::uint32_t>> lastStreamUsage;

  bool isRunning() const {
    for (const auto& proc : ioProcs) {
      if (proc->started) return true;
    }
    return false;
  }
};

struct StreamObject {
  AudioObjectID device = audioObjectUnknown;
  std::uint32_t channels = 0;
};

struct Registration {
  AudioObjectID object = audioObjectUnknown;
  AudioPropertyAddress address;
  std::shared_ptr<DispatchQueue> queue;
  AudioPropertyListenerBlock block;
  // Cleared when the registration ends, so that calls still waiting on the queue are dropped.
  std::shared_ptr<std::atomic<bool>> inForce;
};

// A string property's value; none is read as a null reference.
struct TextValue {
  std::optional<std::string> text;
};

// The value of one property, by kind: a 32-bit number, a signed one, a text or a list of ids.
using PropertyValue =
    std::variant<std::uint32_t, std::int32_t, TextValue, std::vector<std::uint32_t>>;

struct State {
  AudioObjectID nextID = audioSystemObject + 1;
  std::vector<AudioObjectID> processList;
  std::unordered_map<AudioObjectID, ProcessObject> processes;
  std::unordered_map<AudioObjectID, DeviceObject> devices;
  std::unordered_map<AudioObjectID, StreamObject> streams;
  AudioObjectID defaultOutputDevice = audioObjectUnknown;
  std::vector<Registration> registrations;
  std::vector<AudioFault> faults;
  std::map<std::tuple<AudioCall, AudioObjectID, AudioPropertySelector>, std::size_t> calls;
  // Ordered by identifier, which is the order they were made in.
  std::map<AudioObjectID, TapObject> taps;
  std::map<AudioObjectID, AggregateObject> aggregates;
  bool capturePermission = true;
  std::unordered_map<AudioObjectID, std::vector<std::vector<float>>> lastOutput;
};

// The two settable properties of taps and aggregate devices, written under the lock.
OSStatus writeTapDescription(State& state, AudioObjectID tap, const AudioPropertyAddress& address,
                             std::uint32_t dataSize, const void* data);
OSStatus writeStreamUsage(State& state, AudioObjectID device, const AudioPropertyAddress& address,
                          std::uint32_t dataSize, const void* data);

// The I/O procedure whose block the calling thread is inside, if any.
const IOProcObject*& currentIOProc();

class EmulatedAudioSystem {
 public:
  // The process's one system; never destroyed, since queued listener calls refer to it.
  static EmulatedAudioSystem& shared();

  // Runs `body` with the state, under the system's one lock.
  template <class F>
  decltype(auto) withLock(F&& body) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(body)(state_);
  }
  // The same, for a body that waits for I/O calls under way (it is given the lock to wait with).
  template <class F>
  decltype(auto) withWaitableLock(F&& body) {
    std::unique_lock lock(mutex_);
    return std::forward<F>(body)(state_, lock);
  }

  // Waits, with `lock` held on entry and exit, until no call of these I/O procedures' blocks is
  // under way, except one that the calling thread is itself inside (a block may stop itself).
  // The procedures must already be stopped, so that no new call begins.
  void waitForIOCalls(std::unique_lock<std::mutex>& lock,
                      const std::vector<std::shared_ptr<IOProcObject>>& procs);

  // One I/O cycle of `frames` frames on a device, as AudioSystemScript::runIOCycle describes; the
  // played buffers are also kept as the device's last output. None when the device is gone.
  std::optional<std::vector<std::vector<float>>> runCycle(AudioObjectID device,
                                                          std::uint32_t frames);

  // The meters that hear the default output device from now on, or none. The meters must outlive
  // every cycle that may still use them: set none, then stop the I/O thread, before they go.
  void setMeters(AudioMeters* meters) { meters_.store(meters); }

  void startIOThread(std::uint32_t frames, std::chrono::microseconds period);
  void stopIOThread();
  bool ioThreadRuns() const { return ioThreadRuns_.load(); }

  // Counts the call and, when an injected fault matches it, uses the fault up by one and gives
  // it back.
  static std::optional<AudioFault> intercept(State& state, AudioCall call, AudioObjectID object,
                                             AudioPropertySelector selector);
  // The property's value, or the status that says why there is none.
  static OSStatus lookup(const State& state, AudioObjectID object,
                         const AudioPropertyAddress& address, PropertyValue& value);
  static bool exists(const State& state, AudioObjectID object);
  // The aggregate device `object` names, or null with the status that says why there is none.
  static AggregateObject* aggregateNamed(State& state, AudioObjectID object, OSStatus& status);

  // Enqueues one call of every block registered for the address on the object. Called with the
  // lock held; it only enqueues, so no listener code runs under the lock.
  void notify(State& state, AudioObjectID object, const AudioPropertyAddress& address);
  // Ends the registrations that match `ends` and hands them back, so that the caller lets go of
  // their blocks (and whatever the blocks hold) only after releasing the lock.
  template <class Predicate>
  [[nodiscard]] static std::vector<Registration> endRegistrations(State& state, Predicate ends) {
    std::vector<Registration> ended;
    std::erase_if(state.registrations, [&](Registration& registration) {
      if (!ends(registration)) return false;
      registration.inForce->store(false);
      ended.push_back(std::move(registration));
      return true;
    });
    return ended;
  }

  void flushNotifications();

 private:
  EmulatedAudioSystem() = default;
  void ioThreadLoop(std::uint32_t frames, std::chrono::microseconds period);
  // Stops the I/O thread; the caller holds ioThreadControl_.
  void stopIOThreadLocked();

  std::mutex mutex_;
  State state_;

  // Signalled, under mutex_, whenever a block call ends.
  std::condition_variable ioCallEnded_;

  // Listener calls enqueued and not yet run or dropped.
  std::mutex deliveryMutex_;
  std::condition_variable deliveriesDone_;
  std::size_t pendingDeliveries_ = 0;

  // The I/O thread. Starting and stopping are serialised by ioThreadControl_; the thread waits
  // between cycles on ioThreadWake_ under ioThreadMutex_, never under mutex_.
  std::mutex ioThreadControl_;
  std::mutex ioThreadMutex_;
  std::condition_variable ioThreadWake_;
  bool ioThreadStopping_ = false;
  std::thread ioThread_;
  std::atomic<bool> ioThreadRuns_{false};

  std::atomic<AudioMeters*> meters_{nullptr};
};

// Loads the scenario that "VELLORAN_AUDIO_SCENARIO" names, if any, logging why when it can't:
// called once, at the first use of the system in the process.
void loadScenarioNamedByEnvironment() noexcept;

}  // namespace velloran::coreaudio
