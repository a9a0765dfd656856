/*
 * Implements the script that builds, changes and inspects the emulated audio system. Each function
 * takes the shared system's lock, edits or reads State, and calls notify for each property whose
 * value changed. Unknown processes or devices make it throw invalid_argument rather than return a
 * status. Processes, devices and their streams all take ids from the one counter nextID, which
 * only grows within a State. Removals hold the registrations they end until the lock is released,
 * and reset stops the I/O thread and waits out I/O blocks already running before swapping in an
 * empty State.
 */
#include "Platform/CoreAudio/AudioSystemScript.hpp"

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <utility>

#include "Platform/CoreAudio/EmulatedAudioSystem.hpp"

namespace velloran {

using coreaudio::DeviceObject;
using coreaudio::EmulatedAudioSystem;
using coreaudio::IOProcObject;
using coreaudio::ProcessObject;
using coreaudio::Registration;
using coreaudio::State;
using coreaudio::StreamObject;

namespace {

// Every process and system property that the script notifies sits in the global scope of the main
// element.
constexpr AudioPropertyAddress globalAddress(AudioPropertySelector selector) {
  return {selector, AudioScope::global, AudioElement::main};
}

// Finds a process object or throws; removeProcess also uses it as a bare existence check before
// erasing.
ProcessObject& processNamed(State& state, AudioObjectID process) {
  const auto found = state.processes.find(process);
  if (found == state.processes.end()) {
    throw std::invalid_argument("no process object " + std::to_string(process));
  }
  return found->second;
}

// Changes one flag of a process and notifies the properties whose values changed.
void changeProcess(AudioObjectID process, void (*change)(AudioProcessSpec&, bool), bool value) {
  auto& system = EmulatedAudioSystem::shared();
  system.withLock([&](State& state) {
    auto& object = processNamed(state, process);
    // Both values are taken before the change so that each notification fires only when its own
    // property moved; isRunning is compared on its own because changing one flag need not change
    // it.
    const bool wasRunningOutput = object.spec.isRunningOutput;
    const bool wasRunning = object.isRunning();
    change(object.spec, value);
    if (object.spec.isRunningOutput != wasRunningOutput) {
      system.notify(state, process, globalAddress(AudioSelector::processIsRunningOutput));
    }
    if (object.isRunning() != wasRunning) {
      system.notify(state, process, globalAddress(AudioSelector::processIsRunning));
    }
  });
}

}  // namespace

// The I/O thread is stopped first so that no new cycle starts during the teardown.
void AudioSystemScript::reset() {
  auto& system = EmulatedAudioSystem::shared();
  system.stopIOThread();
  // withWaitableLock passes the lock itself on, so waitForIOCalls can wait for block calls that
  // are already under way on the collected procedures.
  const State old = system.withWaitableLock([&](State& state, std::unique_lock<std::mutex>& lock) {
    // Each registration is marked ended, so notifications of the old system still waiting on their
    // queues are dropped.
    for (const auto& registration : state.registrations) registration.inForce->store(false);
    // No block of the old system runs once the reset is done.
    std::vector<std::shared_ptr<IOProcObject>> procs;
    for (const auto& [id, aggregate] : state.aggregates) {
      for (const auto& proc : aggregate.ioProcs) {
        // Each procedure is marked stopped under the lock before the wait, so the wait covers only
        // calls that have already begun.
        proc->started = false;
        procs.push_back(proc);
      }
    }
    system.waitForIOCalls(lock, procs);
    // std::exchange leaves an empty State in place and hands back the old one as the result.
    return std::exchange(state, State{});
  });
  // The old objects, listener blocks and I/O blocks go away here, outside the lock.
}

AudioObjectID AudioSystemScript::addProcess(const AudioProcessSpec& process) {
  auto& system = EmulatedAudioSystem::shared();
  return system.withLock([&](State& state) {
    // The id is taken before insertion, and processList keeps the order of adding, which is the
    // order the process list property reports.
    const AudioObjectID id = state.nextID++;
    state.processes.emplace(id, ProcessObject{process});
    state.processList.push_back(id);
    system.notify(state, audioSystemObject, globalAddress(AudioSelector::processObjectList));
    return id;
  });
}

void AudioSystemScript::removeProcess(AudioObjectID process) {
  auto& system = EmulatedAudioSystem::shared();
  // The ended registrations are let go of after the lock is released.
  const auto ended = system.withLock([&](State& state) {
    // Throws for an unknown process before anything is erased, so a bad id leaves State unchanged.
    processNamed(state, process);
    state.processes.erase(process);
    std::erase(state.processList, process);
    // Taps that list it simply stop hearing it.
    for (auto& [id, tap] : state.taps) std::erase(tap.processes, process);
    system.notify(state, audioSystemObject, globalAddress(AudioSelector::processObjectList));
    // Only registrations on the removed process end; listeners of the system's process list stay,
    // and they were notified above.
    return EmulatedAudioSystem::endRegistrations(
        state, [&](const Registration& registration) { return registration.object == process; });
  });
}

void AudioSystemScript::setRunningOutput(AudioObjectID process, bool isRunningOutput) {
  changeProcess(
      process, [](AudioProcessSpec& spec, bool value) { spec.isRunningOutput = value; },
      isRunningOutput);
}

void AudioSystemScript::setRunningInput(AudioObjectID process, bool isRunningInput) {
  changeProcess(
      process, [](AudioProcessSpec& spec, bool value) { spec.isRunningInput = value; },
      isRunningInput);
}

AudioObjectID AudioSystemScript::addDevice(const AudioDeviceSpec& device) {
  return EmulatedAudioSystem::shared().withLock([&](State& state) {
    const AudioObjectID id = state.nextID++;
    // The device takes the first id and its input and then output streams the next ones: a device
    // with one input and two output streams added at nextID 5 gets 5, inputs [6], outputs [7, 8].
    // Adding sends no notification.
    DeviceObject object{device.uid, {}, {}};
    for (const std::uint32_t channels : device.inputStreams) {
      object.inputStreams.push_back(state.nextID);
      state.streams.emplace(state.nextID++, StreamObject{id, channels});
    }
    for (const std::uint32_t channels : device.outputStreams) {
      object.outputStreams.push_back(state.nextID);
      state.streams.emplace(state.nextID++, StreamObject{id, channels});
    }
    state.devices.emplace(id, std::move(object));
    return id;
  });
}

void AudioSystemScript::removeDevice(AudioObjectID device) {
  auto& system = EmulatedAudioSystem::shared();
  // The ended registrations are let go of after the lock is released.
  const auto ended = system.withLock([&](State& state) {
    const auto found = state.devices.find(device);
    if (found == state.devices.end()) {
      throw std::invalid_argument("no device " + std::to_string(device));
    }
    // Each of the device's own streams is erased with it; the braced list holds copies of the two
    // id vectors.
    for (const auto& streams : {found->second.inputStreams, found->second.outputStreams}) {
      for (const AudioObjectID stream : streams) state.streams.erase(stream);
    }
    // Aggregate devices made with it keep their streams, but play nothing on it any more.
    state.devices.erase(found);
    // Its last played samples go with the device.
    state.lastOutput.erase(device);
    // Removing the default output leaves the system with no default, and listeners of that
    // property are told.
    if (state.defaultOutputDevice == device) {
      state.defaultOutputDevice = audioObjectUnknown;
      system.notify(state, audioSystemObject, globalAddress(AudioSelector::defaultOutputDevice));
    }
    // Ends each registration whose object no longer exists, the removed device among them.
    return EmulatedAudioSystem::endRegistrations(state, [&](const Registration& registration) {
      return !EmulatedAudioSystem::exists(state, registration.object);
    });
  });
}

void AudioSystemScript::setDefaultOutputDevice(AudioObjectID device) {
  auto& system = EmulatedAudioSystem::shared();
  system.withLock([&](State& state) {
    // Unlike the settable property, the script may also clear the default by passing
    // audioObjectUnknown.
    if (device != audioObjectUnknown && !state.devices.contains(device)) {
      throw std::invalid_argument("no device " + std::to_string(device));
    }
    // Setting the same device again sends no notification.
    if (state.defaultOutputDevice == device) return;
    state.defaultOutputDevice = device;
    system.notify(state, audioSystemObject, globalAddress(AudioSelector::defaultOutputDevice));
  });
}

void AudioSystemScript::inject(const AudioFault& fault) {
  // A fault limited to zero or fewer uses is never stored.
  if (fault.times && *fault.times <= 0) return;
  EmulatedAudioSystem::shared().withLock([&](State& state) { state.faults.push_back(fault); });
}

void AudioSystemScript::clearFaults() {
  EmulatedAudioSystem::shared().withLock([](State& state) { state.faults.clear(); });
}

std::size_t AudioSystemScript::callCount(AudioCall call, std::optional<AudioObjectID> object,
                                         std::optional<AudioPropertySelector> selector) {
  return EmulatedAudioSystem::shared().withLock([&](const State& state) {
    std::size_t count = 0;
    // Sums each recorded tally whose call matches; an unset object or selector matches any, so
    // callCount(call) counts that call on all objects and selectors.
    for (const auto& [key, calls] : state.calls) {
      const auto& [recordedCall, recordedObject, recordedSelector] = key;
      if (recordedCall != call) continue;
      if (object && *object != recordedObject) continue;
      if (selector && *selector != recordedSelector) continue;
      count += calls;
    }
    return count;
  });
}

std::size_t AudioSystemScript::listenerCount(AudioObjectID object,
                                             const AudioPropertyAddress& address) {
  // Counts registrations, so a block registered twice counts twice.
  return listenerQueueLabels(object, address).size();
}

std::vector<std::string> AudioSystemScript::listenerQueueLabels(
    AudioObjectID object, const AudioPropertyAddress& address) {
  return EmulatedAudioSystem::shared().withLock([&](const State& state) {
    std::vector<std::string> labels;
    for (const auto& registration : state.registrations) {
      if (registration.object == object && registration.address == address) {
        // One label per registration, taken from the queue it was registered with.
        labels.push_back(registration.queue->label());
      }
    }
    return labels;
  });
}

void AudioSystemScript::flushNotifications() {
  EmulatedAudioSystem::shared().flushNotifications();
}

void AudioSystemScript::setSignal(AudioObjectID process, const AudioSignal& signal) {
  // The signal is not a property, so no listener is notified.
  EmulatedAudioSystem::shared().withLock(
      [&](State& state) { processNamed(state, process).spec.signal = signal; });
}

void AudioSystemScript::setCapturePermission(bool granted) {
  // Only what taps deliver depends on this flag; nothing is notified.
  EmulatedAudioSystem::shared().withLock([&](State& state) { state.capturePermission = granted; });
}

std::vector<std::vector<float>> AudioSystemScript::runIOCycle(AudioObjectID device,
                                                              std::uint32_t frames) {
  auto& system = EmulatedAudioSystem::shared();
  // Two threads running the same blocks at once is what real devices never do.
  if (system.ioThreadRuns()) throw std::logic_error("runIOCycle while the I/O thread runs");
  // An empty result from runCycle means the id names no device it can run, which is reported by
  // throwing.
  auto played = system.runCycle(device, frames);
  if (!played) throw std::invalid_argument("no device " + std::to_string(device));
  return std::move(*played);
}

void AudioSystemScript::startIOThread(std::uint32_t frames, std::chrono::microseconds period) {
  EmulatedAudioSystem::shared().startIOThread(frames, period);
}

void AudioSystemScript::stopIOThread() {
  EmulatedAudioSystem::shared().stopIOThread();
}

AudioDeviceIOBlock AudioSystemScript::ioBlock(AudioObjectID device, AudioDeviceIOProcID proc) {
  return EmulatedAudioSystem::shared().withLock([&](const State& state) {
    const auto aggregate = state.aggregates.find(device);
    if (aggregate != state.aggregates.end()) {
      for (const auto& each : aggregate->second.ioProcs) {
        // A procedure whose block is empty counts as missing, the same as an unknown procedure or
        // device.
        if (each->id == proc && each->block) return each->block;
      }
    }
    throw std::invalid_argument("no I/O procedure on device " + std::to_string(device));
  });
}

std::vector<std::vector<float>> AudioSystemScript::lastOutput(AudioObjectID device) {
  return EmulatedAudioSystem::shared().withLock([&](const State& state) {
    if (!state.devices.contains(device)) {
      throw std::invalid_argument("no device " + std::to_string(device));
    }
    const auto found = state.lastOutput.find(device);
    // A device that has not played yet gives an empty list rather than throwing.
    return found == state.lastOutput.end() ? std::vector<std::vector<float>>{} : found->second;
  });
}

std::vector<AudioSystemScript::TapInfo> AudioSystemScript::processTaps() {
  return EmulatedAudioSystem::shared().withLock([](const State& state) {
    std::vector<TapInfo> taps;
    for (const auto& [id, tap] : state.taps) {
      // A snapshot by value: the process list reflects the removals made so far, since
      // removeProcess erases the process from each tap.
      taps.push_back({id, tap.uid, tap.name, tap.isPrivate, tap.muteBehavior, tap.processes});
    }
    return taps;
  });
}

std::vector<AudioSystemScript::AggregateInfo> AudioSystemScript::aggregateDevices() {
  return EmulatedAudioSystem::shared().withLock([](const State& state) {
    std::vector<AggregateInfo> aggregates;
    for (const auto& [id, aggregate] : state.aggregates) {
      AggregateInfo info;
      info.id = id;
      info.description = aggregate.description;
      // Only what still exists.
      std::copy_if(aggregate.subdevices.begin(), aggregate.subdevices.end(),
                   std::back_inserter(info.subdevices),
                   [&](AudioObjectID device) { return state.devices.contains(device); });
      std::copy_if(aggregate.taps.begin(), aggregate.taps.end(), std::back_inserter(info.taps),
                   [&](AudioObjectID tap) { return state.taps.contains(tap); });
      // Only each input stream's channel count is reported, in the aggregate's input order.
      for (const auto& input : aggregate.inputs) info.inputStreams.push_back(input.channels);
      info.ioProcCount = aggregate.ioProcs.size();
      // True while at least one of its I/O procedures is started.
      info.isRunning = aggregate.isRunning();
      // The stream usage last stored for the aggregate, as it was kept.
      info.streamUsage = aggregate.lastStreamUsage;
      aggregates.push_back(std::move(info));
    }
    return aggregates;
  });
}

}  // namespace velloran
