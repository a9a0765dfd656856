#include "Platform/CoreAudio/AudioSystemScript.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "Platform/CoreAudio/EmulatedAudioSystem.hpp"

namespace velloran {

using coreaudio::DeviceObject;
using coreaudio::EmulatedAudioSystem;
using coreaudio::ProcessObject;
using coreaudio::Registration;
using coreaudio::State;
using coreaudio::StreamObject;

namespace {

constexpr AudioPropertyAddress globalAddress(AudioPropertySelector selector) {
  return {selector, AudioScope::global, AudioElement::main};
}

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

void AudioSystemScript::reset() {
  const State old = EmulatedAudioSystem::shared().withLock([](State& state) {
    for (const auto& registration : state.registrations) registration.inForce->store(false);
    return std::exchange(state, State{});
  });
  // The old objects and listener blocks go away here, outside the lock.
}

AudioObjectID AudioSystemScript::addProcess(const AudioProcessSpec& process) {
  auto& system = EmulatedAudioSystem::shared();
  return system.withLock([&](State& state) {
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
    processNamed(state, process);
    state.processes.erase(process);
    std::erase(state.processList, process);
    system.notify(state, audioSystemObject, globalAddress(AudioSelector::processObjectList));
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
    for (const auto& streams : {found->second.inputStreams, found->second.outputStreams}) {
      for (const AudioObjectID stream : streams) state.streams.erase(stream);
    }
    state.devices.erase(found);
    if (state.defaultOutputDevice == device) {
      state.defaultOutputDevice = audioObjectUnknown;
      system.notify(state, audioSystemObject, globalAddress(AudioSelector::defaultOutputDevice));
    }
    return EmulatedAudioSystem::endRegistrations(state, [&](const Registration& registration) {
      return !EmulatedAudioSystem::exists(state, registration.object);
    });
  });
}

void AudioSystemScript::setDefaultOutputDevice(AudioObjectID device) {
  auto& system = EmulatedAudioSystem::shared();
  system.withLock([&](State& state) {
    if (device != audioObjectUnknown && !state.devices.contains(device)) {
      throw std::invalid_argument("no device " + std::to_string(device));
    }
    if (state.defaultOutputDevice == device) return;
    state.defaultOutputDevice = device;
    system.notify(state, audioSystemObject, globalAddress(AudioSelector::defaultOutputDevice));
  });
}

void AudioSystemScript::inject(const AudioFault& fault) {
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
  return listenerQueueLabels(object, address).size();
}

std::vector<std::string> AudioSystemScript::listenerQueueLabels(
    AudioObjectID object, const AudioPropertyAddress& address) {
  return EmulatedAudioSystem::shared().withLock([&](const State& state) {
    std::vector<std::string> labels;
    for (const auto& registration : state.registrations) {
      if (registration.object == object && registration.address == address) {
        labels.push_back(registration.queue->label());
      }
    }
    return labels;
  });
}

void AudioSystemScript::flushNotifications() {
  EmulatedAudioSystem::shared().flushNotifications();
}

}  // namespace velloran
