#pragma once

// The state behind AudioSystem and AudioSystemScript. Only the CoreAudio library includes it.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "Platform/CoreAudio/AudioSystemScript.hpp"
#include "Platform/CoreAudio/AudioTypes.hpp"
#include "Platform/Dispatch/DispatchQueue.hpp"

namespace velloran::coreaudio {

struct ProcessObject {
  AudioProcessSpec spec;
  bool isRunning() const { return spec.isRunningOutput || spec.isRunningInput; }
};

struct DeviceObject {
  std::optional<std::string> uid;
  std::vector<AudioObjectID> inputStreams;
  std::vector<AudioObjectID> outputStreams;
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
};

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

  // Counts the call and, when an injected fault matches it, uses the fault up by one and gives
  // it back.
  static std::optional<AudioFault> intercept(State& state, AudioCall call, AudioObjectID object,
                                             AudioPropertySelector selector);
  // The property's value, or the status that says why there is none.
  static OSStatus lookup(const State& state, AudioObjectID object,
                         const AudioPropertyAddress& address, PropertyValue& value);
  static bool exists(const State& state, AudioObjectID object);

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

  std::mutex mutex_;
  State state_;

  // Listener calls enqueued and not yet run or dropped.
  std::mutex deliveryMutex_;
  std::condition_variable deliveriesDone_;
  std::size_t pendingDeliveries_ = 0;
};

}  // namespace velloran::coreaudio
