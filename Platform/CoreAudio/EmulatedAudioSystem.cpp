/*
 * Implements the core of the process-wide emulated audio system: the lazily made singleton that
 * loads its scenario once, fault injection with call counting, object checks, property lookup by
 * object kind, waiting for I/O block calls, and listener notification. Callers hold the system
 * lock, through withLock or withWaitableLock, when they use intercept, lookup, aggregateNamed,
 * waitForIOCalls and notify. notify only enqueues listener calls. pendingDeliveries_, guarded by
 * deliveryMutex_, is the state it shares with flushNotifications, which waits until every enqueued
 * call has run or been dropped.
 */
#include "Platform/CoreAudio/EmulatedAudioSystem.hpp"

#include <mutex>
#include <span>

namespace velloran::coreaudio {

EmulatedAudioSystem& EmulatedAudioSystem::shared() {
  static auto* const system = new EmulatedAudioSystem();
  // The first use loads the scenario the environment names; every other thread's first use waits
  // for it. Loading uses the system itself, and those calls of the loading thread go through.
  static std::once_flag scenarioLoaded;
  // The thread-local flag lets the loading thread call shared() again while loading and get the
  // system back without re-entering call_once, which would not return. Every other thread still
  // blocks in call_once until loading finishes.
  thread_local bool loadingHere = false;
  if (!loadingHere) {
    loadingHere = true;
    std::call_once(scenarioLoaded, loadScenarioNamedByEnvironment);
    loadingHere = false;
  }
  return *system;
}

std::optional<AudioFault> EmulatedAudioSystem::intercept(State& state, AudioCall call,
                                                         AudioObjectID object,
                                                         AudioPropertySelector selector) {
  // Every call is counted under its (call, object, selector) key, whether or not a fault matches.
  state.calls[{call, object, selector}] += 1;
  // Faults are tried in list order, and only the first match is used. An unset object or selector
  // matches any value.
  for (auto fault = state.faults.begin(); fault != state.faults.end(); ++fault) {
    if (fault->call != call) continue;
    if (fault->object && *fault->object != object) continue;
    if (fault->selector && *fault->selector != selector) continue;
    // The fault is copied before a possible erase, and the function returns right after, so the
    // erased iterator is never used again.
    AudioFault matched = *fault;
    // A fault with a count is used up: one with times 2 matches twice and is removed by the second
    // match. A fault without a count matches forever.
    if (fault->times) {
      *fault->times -= 1;
      if (*fault->times <= 0) state.faults.erase(fault);
    }
    return matched;
  }
  return std::nullopt;
}

bool EmulatedAudioSystem::exists(const State& state, AudioObjectID object) {
  return object == audioSystemObject || state.processes.contains(object) ||
         state.devices.contains(object) || state.streams.contains(object) ||
         state.taps.contains(object) || state.aggregates.contains(object);
}

AggregateObject* EmulatedAudioSystem::aggregateNamed(State& state, AudioObjectID object,
                                                     OSStatus& status) {
  if (const auto found = state.aggregates.find(object); found != state.aggregates.end()) {
    status = AudioStatus::noError;
    return &found->second;
  }
  // An identifier of an existing object that is not an aggregate gives badDevice; one that names
  // nothing gives badObject.
  status = exists(state, object) ? AudioStatus::badDevice : AudioStatus::badObject;
  return nullptr;
}

void EmulatedAudioSystem::waitForIOCalls(std::unique_lock<std::mutex>& lock,
                                         const std::vector<std::shared_ptr<IOProcObject>>& procs) {
  ioCallEnded_.wait(lock, [&] {
    for (const auto& proc : procs) {
      // A procedure whose block the calling thread is inside has one call of its own under way. It
      // is tolerated, otherwise a block that stops itself would wait for itself forever.
      const std::size_t own = proc.get() == currentIOProc() ? 1 : 0;
      if (proc->callsUnderWay > own) return false;
    }
    return true;
  });
}

OSStatus EmulatedAudioSystem::lookup(const State& state, AudioObjectID object,
                                     const AudioPropertyAddress& address, PropertyValue& value) {
  // Checks run in order: existence, then element, then the object's kind. For example, the system
  // object asked in the input scope gives unknownProperty.
  if (!exists(state, object)) return AudioStatus::badObject;
  if (address.element != AudioElement::main) return AudioStatus::unknownProperty;
  const bool global = address.scope == AudioScope::global;

  if (object == audioSystemObject) {
    if (!global) return AudioStatus::unknownProperty;
    switch (address.selector) {
      case AudioSelector::processObjectList:
        value = state.processList;
        return AudioStatus::noError;
      case AudioSelector::defaultOutputDevice:
        value = state.defaultOutputDevice;
        return AudioStatus::noError;
      default:
        return AudioStatus::unknownProperty;
    }
  }

  if (const auto process = state.processes.find(object); process != state.processes.end()) {
    if (!global) return AudioStatus::unknownProperty;
    const auto& spec = process->second.spec;
    switch (address.selector) {
      case AudioSelector::processPID:
        value = spec.pid;
        return AudioStatus::noError;
      case AudioSelector::processBundleID:
        value = TextValue{spec.bundleID};
        return AudioStatus::noError;
      case AudioSelector::processIsRunningOutput:
        value = std::uint32_t{spec.isRunningOutput ? 1u : 0u};
        return AudioStatus::noError;
      case AudioSelector::processIsRunning:
        value = std::uint32_t{process->second.isRunning() ? 1u : 0u};
        return AudioStatus::noError;
      default:
        return AudioStatus::unknownProperty;
    }
  }

  if (const auto device = state.devices.find(object); device != state.devices.end()) {
    if (address.selector == AudioSelector::deviceUID && global) {
      value = TextValue{device->second.uid};
      return AudioStatus::noError;
    }
    // Stream lists answer only in the input and output scopes; asking for "stm#" in the global
    // scope gives unknownProperty.
    if (address.selector == AudioSelector::deviceStreams && address.scope == AudioScope::input) {
      value = device->second.inputStreams;
      return AudioStatus::noError;
    }
    if (address.selector == AudioSelector::deviceStreams && address.scope == AudioScope::output) {
      value = device->second.outputStreams;
      return AudioStatus::noError;
    }
    return AudioStatus::unknownProperty;
  }

  if (const auto tap = state.taps.find(object); tap != state.taps.end()) {
    // "tdsc" can only be written; setPropertyData handles it before looking anything up.
    if (address.selector == AudioSelector::deviceUID && global) {
      value = TextValue{tap->second.uid};
      return AudioStatus::noError;
    }
    return AudioStatus::unknownProperty;
  }

  if (const auto aggregate = state.aggregates.find(object); aggregate != state.aggregates.end()) {
    // "suse" can only be written; setPropertyData handles it before looking anything up.
    const auto& device = aggregate->second;
    if (address.selector == AudioSelector::deviceUID && global) {
      value = TextValue{device.uid};
      return AudioStatus::noError;
    }
    if (address.selector == AudioSelector::deviceStreams && address.scope == AudioScope::input) {
      // An aggregate's stream ids come from its inputs, in their order, so they match the order of
      // the buffers in an I/O cycle.
      std::vector<std::uint32_t> streams;
      for (const auto& input : device.inputs) streams.push_back(input.stream);
      value = std::move(streams);
      return AudioStatus::noError;
    }
    if (address.selector == AudioSelector::deviceStreams && address.scope == AudioScope::output) {
      std::vector<std::uint32_t> streams;
      for (const auto& output : device.outputs) streams.push_back(output.stream);
      value = std::move(streams);
      return AudioStatus::noError;
    }
    return AudioStatus::unknownProperty;
  }

  // Streams have no properties the app reads.
  return AudioStatus::unknownProperty;
}

void EmulatedAudioSystem::notify(State& state, AudioObjectID object,
                                 const AudioPropertyAddress& address) {
  for (const auto& registration : state.registrations) {
    if (registration.object != object || registration.address != address) continue;
    {
      std::lock_guard lock(deliveryMutex_);
      // The count rises before the call is enqueued, so flushNotifications can never miss a call
      // that is queued but not yet counted.
      pendingDeliveries_ += 1;
    }
    registration.queue->async(
        [this, block = registration.block, inForce = registration.inForce, address] {
          if (inForce->load()) (*block)(std::span(&address, 1));
          std::lock_guard lock(deliveryMutex_);
          pendingDeliveries_ -= 1;
          if (pendingDeliveries_ == 0) deliveriesDone_.notify_all();
        });
  }
}

void EmulatedAudioSystem::flushNotifications() {
  std::unique_lock lock(deliveryMutex_);
  // This waits for listener calls from any registration, including calls enqueued while it waits.
  deliveriesDone_.wait(lock, [this] { return pendingDeliveries_ == 0; });
}

}  // namespace velloran::coreaudio
