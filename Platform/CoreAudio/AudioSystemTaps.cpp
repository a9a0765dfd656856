#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <utility>

#include "Platform/CoreAudio/AudioSystem.hpp"
#include "Platform/CoreAudio/EmulatedAudioSystem.hpp"

// Process taps, aggregate devices and their I/O procedures.

namespace velloran {

using coreaudio::AggregateInput;
using coreaudio::AggregateObject;
using coreaudio::AggregateOutput;
using coreaudio::EmulatedAudioSystem;
using coreaudio::IOProcObject;
using coreaudio::Registration;
using coreaudio::State;
using coreaudio::StreamObject;
using coreaudio::TapObject;

namespace {

static_assert(sizeof(AudioDeviceIOProcID) == 8, "a stream-usage record starts with 8 bytes of id");

// What an injected fault makes of a call: the status to answer with at once, if any. A fault
// with status noError lets the call do its work, unless it asks for a call that hands back
// nothing, which `withoutResult` then says.
std::optional<OSStatus> faultStatus(const std::optional<AudioFault>& fault, bool& withoutResult) {
  withoutResult = false;
  if (!fault) return std::nullopt;
  if (fault->status != AudioStatus::noError) return fault->status;
  withoutResult = fault->withoutResult;
  return std::nullopt;
}

// Whether every process object a description lists exists. A tap is made, or changed, only for
// processes that are there: one that has gone away fails the call, as it does on a real system.
bool listsOnlyExistingProcesses(const State& state, const CATapDescription& description) {
  const auto listed = description.processes();
  return std::all_of(listed.begin(), listed.end(),
                     [&](AudioObjectID process) { return state.processes.contains(process); });
}

// Each listed process once, in the order given.
std::vector<AudioObjectID> distinctProcesses(const std::vector<AudioObjectID>& listed) {
  std::vector<AudioObjectID> processes;
  for (const AudioObjectID process : listed) {
    if (std::find(processes.begin(), processes.end(), process) != processes.end()) continue;
    processes.push_back(process);
  }
  return processes;
}

void takeSettings(TapObject& tap, const CATapDescription& description) {
  tap.name = description.name();
  tap.isPrivate = description.isPrivate();
  tap.muteBehavior = description.muteBehavior();
  tap.processes = distinctProcesses(description.processes());
}

// The "uid" text of a dictionary entry, if it has one.
const std::string* uidOf(const PlistValue& entry) {
  const auto* dictionary = entry.asDictionary();
  if (dictionary == nullptr) return nullptr;
  const auto uid = dictionary->find("uid");
  return uid == dictionary->end() ? nullptr : uid->second.asString();
}

// The "uid" of every dictionary in the array under `key`.
std::vector<std::string> listedUIDs(const PlistValue::Dictionary& description,
                                    std::string_view key) {
  std::vector<std::string> uids;
  const auto list = description.find(key);
  if (list == description.end() || list->second.asArray() == nullptr) return uids;
  for (const auto& entry : *list->second.asArray()) {
    if (const auto* uid = uidOf(entry)) uids.push_back(*uid);
  }
  return uids;
}

// The device with that UID (the first made, should two share it).
std::optional<AudioObjectID> deviceWithUID(const State& state, const std::string& uid) {
  std::optional<AudioObjectID> found;
  for (const auto& [id, device] : state.devices) {
    if (device.uid == uid && (!found || id < *found)) found = id;
  }
  return found;
}

std::optional<AudioObjectID> tapWithUID(const State& state, const std::string& uid) {
  for (const auto& [id, tap] : state.taps) {
    if (tap.uid == uid) return id;
  }
  return std::nullopt;
}

std::shared_ptr<IOProcObject> procNamed(const AggregateObject& aggregate,
                                        AudioDeviceIOProcID procID) {
  if (procID == nullptr) return nullptr;
  for (const auto& proc : aggregate.ioProcs) {
    if (proc->id == procID) return proc;
  }
  return nullptr;
}

// What the calls on one I/O procedure share: the call's fault check, then the aggregate device
// and its procedure. Without a procedure, `status` says why.
struct NamedIOProc {
  AggregateObject* aggregate = nullptr;
  std::shared_ptr<IOProcObject> proc;
  OSStatus status = AudioStatus::noError;
};

NamedIOProc ioProcNamed(State& state, AudioCall call, AudioObjectID device,
                        AudioDeviceIOProcID procID) {
  NamedIOProc named;
  bool withoutResult = false;
  if (const auto status =
          faultStatus(EmulatedAudioSystem::intercept(state, call, device, 0), withoutResult)) {
    named.status = *status;
    return named;
  }
  named.aggregate = EmulatedAudioSystem::aggregateNamed(state, device, named.status);
  if (named.aggregate == nullptr) return named;
  named.proc = procNamed(*named.aggregate, procID);
  if (!named.proc) named.status = AudioStatus::badParameter;
  return named;
}

AudioDeviceIOProcID newIOProcID() {
  // Opaque identifiers that are never reused, not even after a reset, so a stale one names
  // nothing. Never dereferenced.
  static std::atomic<std::uintptr_t> next{0x1000};
  return reinterpret_cast<AudioDeviceIOProcID>(next.fetch_add(0x10));
}

// Takes the blocks out of stopped procedures with no call under way, so that they (and what they
// hold) are released by the caller after the lock, before the call returns. A block that the
// calling thread is inside stays, and goes with its procedure's last reference.
std::vector<AudioDeviceIOBlock> takeBlocks(
    const std::vector<std::shared_ptr<IOProcObject>>& procs) {
  std::vector<AudioDeviceIOBlock> blocks;
  for (const auto& proc : procs) {
    if (proc.get() == coreaudio::currentIOProc()) continue;
    blocks.push_back(std::exchange(proc->block, nullptr));
  }
  return blocks;
}

}  // namespace

namespace coreaudio {

OSStatus writeTapDescription(State& state, AudioObjectID tap, const AudioPropertyAddress& address,
                             std::uint32_t dataSize, const void* data) {
  if (address.scope != AudioScope::global || address.element != AudioElement::main) {
    return AudioStatus::unknownProperty;
  }
  if (dataSize != sizeof(const CATapDescription*)) return AudioStatus::badPropertySize;
  if (data == nullptr) return AudioStatus::badParameter;
  const CATapDescription* pointer = nullptr;
  std::memcpy(&pointer, data, sizeof(pointer));
  // A pointer to a description that is gone is refused, never read.
  const auto description = CATapDescription::retainLive(pointer);
  if (!description) return AudioStatus::badParameter;
  if (!listsOnlyExistingProcesses(state, *description)) return AudioStatus::badObject;
  takeSettings(state.taps.at(tap), *description);
  return AudioStatus::noError;
}

OSStatus writeStreamUsage(State& state, AudioObjectID device, const AudioPropertyAddress& address,
                          std::uint32_t dataSize, const void* data) {
  if (address.scope != AudioScope::input || address.element != AudioElement::main) {
    return AudioStatus::unknownProperty;
  }
  auto& aggregate = state.aggregates.at(device);
  const std::size_t streams = aggregate.inputs.size();
  constexpr std::size_t header = sizeof(AudioDeviceIOProcID) + sizeof(std::uint32_t);
  if (dataSize != header + sizeof(std::uint32_t) * streams) return AudioStatus::badPropertySize;
  if (data == nullptr) return AudioStatus::badParameter;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  AudioDeviceIOProcID procID = nullptr;
  std::uint32_t count = 0;
  std::memcpy(&procID, bytes, sizeof(procID));
  std::memcpy(&count, bytes + sizeof(procID), sizeof(count));
  const auto proc = procNamed(aggregate, procID);
  if (!proc || count != streams) return AudioStatus::badParameter;
  std::vector<std::uint32_t> flags(streams);
  if (streams > 0) std::memcpy(flags.data(), bytes + header, streams * sizeof(std::uint32_t));
  proc->streamUsage = flags;
  aggregate.lastStreamUsage = std::move(flags);
  return AudioStatus::noError;
}

}  // namespace coreaudio

OSStatus AudioSystem::createProcessTap(const CATapDescription& description, AudioObjectID& outTap) {
  outTap = audioObjectUnknown;
  return EmulatedAudioSystem::shared().withLock([&](State& state) {
    bool withoutResult = false;
    if (const auto status =
            faultStatus(EmulatedAudioSystem::intercept(state, AudioCall::createProcessTap,
                                                       audioSystemObject, 0),
                        withoutResult)) {
      return *status;
    }
    if (withoutResult) return AudioStatus::noError;
    if (!listsOnlyExistingProcesses(state, description)) return AudioStatus::badObject;
    TapObject tap;
    tap.uid = description.uuidString();
    takeSettings(tap, description);
    const AudioObjectID id = state.nextID++;
    state.taps.emplace(id, std::move(tap));
    outTap = id;
    return AudioStatus::noError;
  });
}

OSStatus AudioSystem::destroyProcessTap(AudioObjectID tap) {
  std::vector<Registration> ended;
  return EmulatedAudioSystem::shared().withLock([&](State& state) {
    bool withoutResult = false;
    if (const auto status =
            faultStatus(EmulatedAudioSystem::intercept(state, AudioCall::destroyProcessTap, tap, 0),
                        withoutResult)) {
      return *status;
    }
    if (state.taps.erase(tap) == 0) return AudioStatus::badObject;
    // Aggregate devices that read it keep its stream, which carries silence from now on.
    ended = EmulatedAudioSystem::endRegistrations(
        state, [&](const Registration& registration) { return registration.object == tap; });
    return AudioStatus::noError;
  });
}

OSStatus AudioSystem::createAggregateDevice(const PlistValue& description,
                                            AudioObjectID& outDevice) {
  outDevice = audioObjectUnknown;
  return EmulatedAudioSystem::shared().withLock([&](State& state) {
    bool withoutResult = false;
    if (const auto status =
            faultStatus(EmulatedAudioSystem::intercept(state, AudioCall::createAggregateDevice,
                                                       audioSystemObject, 0),
                        withoutResult)) {
      return *status;
    }
    if (withoutResult) return AudioStatus::noError;
    const auto* dictionary = description.asDictionary();
    if (dictionary == nullptr) return AudioStatus::badParameter;

    AggregateObject aggregate;
    aggregate.description = description;
    if (const auto uid = dictionary->find("uid");
        uid != dictionary->end() && uid->second.asString() != nullptr) {
      aggregate.uid = *uid->second.asString();
    }
    for (const auto& uid : listedUIDs(*dictionary, "subdevices")) {
      if (const auto device = deviceWithUID(state, uid)) aggregate.subdevices.push_back(*device);
    }
    for (const auto& uid : listedUIDs(*dictionary, "taps")) {
      if (const auto tap = tapWithUID(state, uid)) aggregate.taps.push_back(*tap);
    }

    const AudioObjectID id = state.nextID++;
    const auto addStream = [&](std::uint32_t channels) {
      const AudioObjectID stream = state.nextID++;
      state.streams.emplace(stream, StreamObject{id, channels});
      return stream;
    };
    // The sub-devices' own input streams come first, then one stereo stream per tap.
    for (const AudioObjectID device : aggregate.subdevices) {
      for (const AudioObjectID stream : state.devices.at(device).inputStreams) {
        const std::uint32_t channels = state.streams.at(stream).channels;
        aggregate.inputs.push_back(AggregateInput{addStream(channels), channels, std::nullopt});
      }
    }
    for (const AudioObjectID tap : aggregate.taps) {
      constexpr std::uint32_t stereo = 2;
      aggregate.inputs.push_back(AggregateInput{addStream(stereo), stereo, tap});
    }
    for (const AudioObjectID device : aggregate.subdevices) {
      const auto& outputs = state.devices.at(device).outputStreams;
      for (std::size_t index = 0; index < outputs.size(); ++index) {
        const std::uint32_t channels = state.streams.at(outputs[index]).channels;
        aggregate.outputs.push_back(AggregateOutput{addStream(channels), channels, device, index});
      }
    }
    state.aggregates.emplace(id, std::move(aggregate));
    outDevice = id;
    return AudioStatus::noError;
  });
}

OSStatus AudioSystem::destroyAggregateDevice(AudioObjectID device) {
  auto& system = EmulatedAudioSystem::shared();
  // Released after the lock, in this order: the blocks first, then the rest of the device.
  std::optional<AggregateObject> removed;
  std::vector<Registration> ended;
  std::vector<AudioDeviceIOBlock> blocks;
  return system.withWaitableLock([&](State& state, std::unique_lock<std::mutex>& lock) {
    bool withoutResult = false;
    if (const auto status = faultStatus(
            EmulatedAudioSystem::intercept(state, AudioCall::destroyAggregateDevice, device, 0),
            withoutResult)) {
      return *status;
    }
    OSStatus status = AudioStatus::noError;
    if (EmulatedAudioSystem::aggregateNamed(state, device, status) == nullptr) return status;
    // Gone for everyone at once; then its blocks are waited for.
    removed = std::move(state.aggregates.extract(device).mapped());
    for (const auto& input : removed->inputs) state.streams.erase(input.stream);
    for (const auto& output : removed->outputs) state.streams.erase(output.stream);
    ended = EmulatedAudioSystem::endRegistrations(state, [&](const Registration& registration) {
      return !EmulatedAudioSystem::exists(state, registration.object);
    });
    for (const auto& proc : removed->ioProcs) proc->started = false;
    system.waitForIOCalls(lock, removed->ioProcs);
    blocks = takeBlocks(removed->ioProcs);
    return AudioStatus::noError;
  });
}

OSStatus AudioSystem::createIOProcIDWithBlock(AudioDeviceIOProcID& outID, AudioObjectID device,
                                              std::shared_ptr<DispatchQueue> queue,
                                              AudioDeviceIOBlock block) {
  outID = nullptr;
  return EmulatedAudioSystem::shared().withLock([&](State& state) {
    bool withoutResult = false;
    if (const auto status =
            faultStatus(EmulatedAudioSystem::intercept(state, AudioCall::createIOProcID, device, 0),
                        withoutResult)) {
      return *status;
    }
    if (withoutResult) return AudioStatus::noError;
    OSStatus status = AudioStatus::noError;
    auto* aggregate = EmulatedAudioSystem::aggregateNamed(state, device, status);
    if (aggregate == nullptr) return status;
    // Blocks are called only directly on the I/O thread.
    if (queue || !block) return AudioStatus::badParameter;
    auto proc = std::make_shared<IOProcObject>();
    proc->id = newIOProcID();
    proc->block = std::move(block);
    aggregate->ioProcs.push_back(proc);
    outID = proc->id;
    return AudioStatus::noError;
  });
}

OSStatus AudioSystem::destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID) {
  auto& system = EmulatedAudioSystem::shared();
  std::vector<AudioDeviceIOBlock> blocks;  // released after the lock
  return system.withWaitableLock([&](State& state, std::unique_lock<std::mutex>& lock) {
    const auto named = ioProcNamed(state, AudioCall::destroyIOProcID, device, procID);
    if (!named.proc) return named.status;
    const auto& proc = named.proc;
    std::erase(named.aggregate->ioProcs, proc);
    proc->started = false;
    system.waitForIOCalls(lock, {proc});
    blocks = takeBlocks({proc});
    return AudioStatus::noError;
  });
}

OSStatus AudioSystem::deviceStart(AudioObjectID device, AudioDeviceIOProcID procID) {
  return EmulatedAudioSystem::shared().withLock([&](State& state) {
    const auto named = ioProcNamed(state, AudioCall::deviceStart, device, procID);
    if (!named.proc) return named.status;
    const auto& proc = named.proc;
    proc->started = true;
    return AudioStatus::noError;
  });
}

OSStatus AudioSystem::deviceStop(AudioObjectID device, AudioDeviceIOProcID procID) {
  auto& system = EmulatedAudioSystem::shared();
  return system.withWaitableLock([&](State& state, std::unique_lock<std::mutex>& lock) {
    const auto named = ioProcNamed(state, AudioCall::deviceStop, device, procID);
    if (!named.proc) return named.status;
    const auto& proc = named.proc;
    proc->started = false;
    system.waitForIOCalls(lock, {proc});
    return AudioStatus::noError;
  });
}

}  // namespace velloran
