#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include "Platform/CoreAudio/AudioMeters.hpp"
#include "Platform/CoreAudio/EmulatedAudioSystem.hpp"
#include "Platform/Dispatch/AlternateSignalStack.hpp"

// The I/O side of the emulated system: what a device plays in one cycle, the calls of the I/O
// blocks of the aggregate devices that run on it, and the system's own I/O thread.

namespace velloran::coreaudio {

const IOProcObject*& currentIOProc() {
  thread_local const IOProcObject* proc = nullptr;
  return proc;
}

namespace {

constexpr double sampleRate = 48000;
// What a device's own input streams carry: a steady level, so that a block reading them (rather
// than the tap's streams) is noticed.
constexpr float microphoneLevel = 0.5f;

// Each channel carries its signal at a level of its own, halving from one channel to the next:
// the left channel at the signal's level, the right one at half of it, and so on. A swap of
// channels, or one channel played on all of them, is then heard; powers of two keep every level,
// and every sum of them, exact.
float channelLevel(std::uint32_t channel) {
  return std::ldexp(1.0f, -static_cast<int>(channel));
}

float sampleOf(const AudioSignal& signal, std::uint64_t frame) {
  switch (signal.kind) {
    case AudioSignal::Kind::silence:
      return 0;
    case AudioSignal::Kind::constant:
      return signal.amplitude;
    case AudioSignal::Kind::tone:
      return signal.amplitude *
             static_cast<float>(std::sin(2 * std::numbers::pi * signal.frequency *
                                         static_cast<double>(frame) / sampleRate));
  }
  return 0;
}

// Adds a process's signal, from frame `start` of the device's time on, to every channel of an
// interleaved buffer, each at its channel's level.
void addSignal(std::vector<float>& buffer, std::uint32_t channels, const AudioSignal& signal,
               std::uint64_t start) {
  if (channels == 0 || signal.kind == AudioSignal::Kind::silence) return;
  const std::size_t frames = buffer.size() / channels;
  for (std::size_t frame = 0; frame < frames; ++frame) {
    const float sample = sampleOf(signal, start + frame);
    for (std::uint32_t channel = 0; channel < channels; ++channel) {
      buffer[frame * channels + channel] += sample * channelLevel(channel);
    }
  }
}

struct PreparedCall {
  std::shared_ptr<IOProcObject> proc;
  std::vector<AudioBuffer> input;
  std::vector<std::vector<float>> outputData;
  std::vector<AudioBuffer> output;
  // Whether its block was called; one stopped in the meantime wrote nothing, and its output
  // buffers still hold the stale data.
  bool wasCalled = false;
};

// One running aggregate device's part of a cycle. The buffers point into the vectors' heap
// storage, which moving these values keeps in place.
struct PreparedAggregate {
  std::vector<std::vector<float>> inputData;
  std::vector<AggregateOutput> outputs;
  std::vector<PreparedCall> calls;
  // When metered: the processes its taps take, which its blocks' output is heard for.
  std::vector<AudioObjectID> tapped;
};

struct PreparedCycle {
  std::vector<std::uint32_t> channels;
  std::vector<std::vector<float>> played;
  std::vector<PreparedAggregate> aggregates;
  AudioTimeStamp now;
  AudioTimeStamp inputTime;
  AudioTimeStamp outputTime;
  // Set when the cycle plays on the default output device while meters listen; then the peak
  // of each process that plays there on its own.
  AudioMeters* meters = nullptr;
  std::vector<std::pair<AudioObjectID, float>> ownPeaks;
};

float peakOf(const AudioSignal& signal) {
  return signal.kind == AudioSignal::Kind::silence ? 0.0f : std::fabs(signal.amplitude);
}

std::vector<float> tapMixdown(const State& state, const std::optional<AudioObjectID>& tapID,
                              std::uint32_t channels, std::uint32_t frames, std::uint64_t start) {
  std::vector<float> data(std::size_t{frames} * channels, 0.0f);
  const auto tap = tapID ? state.taps.find(*tapID) : state.taps.end();
  if (!state.capturePermission || tap == state.taps.end()) return data;
  for (const AudioObjectID process : tap->second.processes) {
    const auto object = state.processes.find(process);
    if (object == state.processes.end() || !object->second.spec.isRunningOutput) continue;
    addSignal(data, channels, object->second.spec.signal, start);
  }
  return data;
}

// The processes that do not play on their own right now: those of every tap that mutes them
// always, and of every tap that mutes them while a running aggregate device reads it. An
// aggregate device whose sub-devices are all gone has nothing to run its cycles, so it reads
// nothing.
std::unordered_set<AudioObjectID> mutedProcesses(const State& state) {
  std::unordered_set<AudioObjectID> readTaps;
  for (const auto& [id, aggregate] : state.aggregates) {
    const bool clocked =
        std::any_of(aggregate.subdevices.begin(), aggregate.subdevices.end(),
                    [&](AudioObjectID device) { return state.devices.contains(device); });
    if (aggregate.isRunning() && clocked) {
      readTaps.insert(aggregate.taps.begin(), aggregate.taps.end());
    }
  }
  std::unordered_set<AudioObjectID> muted;
  for (const auto& [id, tap] : state.taps) {
    const bool silences =
        tap.muteBehavior == CATapMuteBehavior::muted ||
        (tap.muteBehavior == CATapMuteBehavior::mutedWhenTapped && readTaps.contains(id));
    if (silences) muted.insert(tap.processes.begin(), tap.processes.end());
  }
  return muted;
}

std::optional<PreparedCycle> prepare(State& state, AudioObjectID deviceID, std::uint32_t frames,
                                     AudioMeters* meters) {
  const auto device = state.devices.find(deviceID);
  if (device == state.devices.end()) return std::nullopt;
  const std::uint64_t start = device->second.sampleTime;
  device->second.sampleTime += frames;

  PreparedCycle cycle;
  const auto hostTime =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
  cycle.now = {static_cast<double>(start), hostTime};
  cycle.inputTime = cycle.now;
  cycle.outputTime = {static_cast<double>(start + frames), hostTime};
  for (const AudioObjectID stream : device->second.outputStreams) {
    const std::uint32_t channels = state.streams.at(stream).channels;
    cycle.channels.push_back(channels);
    cycle.played.emplace_back(std::size_t{frames} * channels, 0.0f);
  }

  if (deviceID == state.defaultOutputDevice) {
    cycle.meters = meters;
    const auto muted = mutedProcesses(state);
    for (const AudioObjectID process : state.processList) {
      const auto& spec = state.processes.at(process).spec;
      if (!spec.isRunningOutput || muted.contains(process)) continue;
      if (cycle.meters) cycle.ownPeaks.emplace_back(process, peakOf(spec.signal));
      for (std::size_t index = 0; index < cycle.played.size(); ++index) {
        addSignal(cycle.played[index], cycle.channels[index], spec.signal, start);
      }
    }
  }

  for (const auto& [id, aggregate] : state.aggregates) {
    if (!aggregate.isRunning()) continue;
    if (std::find(aggregate.subdevices.begin(), aggregate.subdevices.end(), deviceID) ==
        aggregate.subdevices.end()) {
      continue;
    }
    PreparedAggregate& prepared = cycle.aggregates.emplace_back();
    prepared.outputs = aggregate.outputs;
    if (cycle.meters) {
      for (const AudioObjectID tap : aggregate.taps) {
        const auto object = state.taps.find(tap);
        if (object == state.taps.end()) continue;
        prepared.tapped.insert(prepared.tapped.end(), object->second.processes.begin(),
                               object->second.processes.end());
      }
    }
    for (const auto& input : aggregate.inputs) {
      if (input.tap) {
        prepared.inputData.push_back(tapMixdown(state, input.tap, input.channels, frames, start));
      } else {
        auto& data = prepared.inputData.emplace_back(std::size_t{frames} * input.channels);
        for (std::size_t index = 0; index < data.size(); ++index) {
          data[index] =
              microphoneLevel * channelLevel(static_cast<std::uint32_t>(index % input.channels));
        }
      }
    }
    for (const auto& proc : aggregate.ioProcs) {
      if (!proc->started) continue;
      PreparedCall& call = prepared.calls.emplace_back();
      call.proc = proc;
      for (std::size_t index = 0; index < aggregate.inputs.size(); ++index) {
        const std::uint32_t channels = aggregate.inputs[index].channels;
        const bool on = !proc->streamUsage || (*proc->streamUsage)[index] != 0;
        auto& data = prepared.inputData[index];
        call.input.push_back(
            on ? AudioBuffer{channels, static_cast<std::uint32_t>(data.size() * sizeof(float)),
                             data.data()}
               : AudioBuffer{channels, 0, nullptr});
      }
      for (const auto& output : aggregate.outputs) {
        auto& data = call.outputData.emplace_back(std::size_t{frames} * output.channels,
                                                  AudioSystemScript::staleSample);
        call.output.push_back({output.channels,
                               static_cast<std::uint32_t>(data.size() * sizeof(float)),
                               data.data()});
      }
    }
  }
  return cycle;
}

// Hands the cycle's peaks to the meters: nothing here locks or allocates.
void meter(AudioMeters& meters, AudioObjectID device, const PreparedCycle& cycle) noexcept {
  for (const auto& [process, peak] : cycle.ownPeaks) meters.addOwn(process, peak);
  for (const auto& aggregate : cycle.aggregates) {
    if (aggregate.tapped.empty()) continue;
    float peak = 0;
    for (const auto& call : aggregate.calls) {
      if (!call.wasCalled) continue;
      for (std::size_t index = 0; index < aggregate.outputs.size(); ++index) {
        if (aggregate.outputs[index].device != device) continue;
        for (const float sample : call.outputData[index]) peak = std::max(peak, std::fabs(sample));
      }
    }
    for (const AudioObjectID process : aggregate.tapped) meters.addTapped(process, peak);
  }
}

}  // namespace

std::optional<std::vector<std::vector<float>>> EmulatedAudioSystem::runCycle(AudioObjectID device,
                                                                             std::uint32_t frames) {
  auto cycle =
      withLock([&](State& state) { return prepare(state, device, frames, meters_.load()); });
  if (!cycle) return std::nullopt;

  for (auto& aggregate : cycle->aggregates) {
    for (auto& call : aggregate.calls) {
      const auto& proc = call.proc;
      // A procedure stopped since the cycle was prepared is not called: stopping waits only for
      // calls that have begun.
      const bool begins = withLock([&](State&) {
        if (!proc->started) return false;
        proc->callsUnderWay += 1;
        return true;
      });
      if (!begins) continue;
      call.wasCalled = true;

      const IOProcObject* const outer = std::exchange(currentIOProc(), proc.get());
      const AudioBufferList input{static_cast<std::uint32_t>(call.input.size()), call.input.data()};
      AudioBufferList output{static_cast<std::uint32_t>(call.output.size()), call.output.data()};
      struct EndOfCall {
        EmulatedAudioSystem& system;
        const std::shared_ptr<IOProcObject>& proc;
        const IOProcObject* outer;
        ~EndOfCall() {
          currentIOProc() = outer;
          std::lock_guard lock(system.mutex_);
          proc->callsUnderWay -= 1;
          system.ioCallEnded_.notify_all();
        }
      } endOfCall{*this, proc, outer};
      proc->block(cycle->now, input, cycle->inputTime, output, cycle->outputTime);
    }
  }

  // What the blocks wrote into this device's part of each aggregate device's output is played.
  for (const auto& aggregate : cycle->aggregates) {
    for (const auto& call : aggregate.calls) {
      if (!call.wasCalled) continue;
      for (std::size_t index = 0; index < aggregate.outputs.size(); ++index) {
        const auto& output = aggregate.outputs[index];
        if (output.device != device || output.index >= cycle->played.size()) continue;
        auto& played = cycle->played[output.index];
        const auto& written = call.outputData[index];
        for (std::size_t sample = 0; sample < std::min(played.size(), written.size()); ++sample) {
          played[sample] += written[sample];
        }
      }
    }
  }

  if (cycle->meters) meter(*cycle->meters, device, *cycle);

  withLock([&](State& state) {
    if (state.devices.contains(device)) state.lastOutput[device] = cycle->played;
  });
  return std::move(cycle->played);
}

void EmulatedAudioSystem::startIOThread(std::uint32_t frames, std::chrono::microseconds period) {
  std::lock_guard control(ioThreadControl_);
  stopIOThreadLocked();
  {
    std::lock_guard lock(ioThreadMutex_);
    ioThreadStopping_ = false;
  }
  ioThreadRuns_.store(true);
  ioThread_ = std::thread([this, frames, period] {
    AlternateSignalStack::forThisThread();
    ioThreadLoop(frames, period);
  });
}

void EmulatedAudioSystem::stopIOThread() {
  std::lock_guard control(ioThreadControl_);
  stopIOThreadLocked();
}

void EmulatedAudioSystem::stopIOThreadLocked() {
  if (!ioThread_.joinable()) return;
  if (ioThread_.get_id() == std::this_thread::get_id()) {
    throw std::logic_error("the I/O thread cannot stop itself");
  }
  {
    std::lock_guard lock(ioThreadMutex_);
    ioThreadStopping_ = true;
  }
  ioThreadWake_.notify_all();
  ioThread_.join();
  ioThreadRuns_.store(false);
}

void EmulatedAudioSystem::ioThreadLoop(std::uint32_t frames, std::chrono::microseconds period) {
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    const auto playing = withLock([](const State& state) {
      std::vector<AudioObjectID> devices;
      if (state.devices.contains(state.defaultOutputDevice)) {
        devices.push_back(state.defaultOutputDevice);
      }
      for (const auto& [id, aggregate] : state.aggregates) {
        if (!aggregate.isRunning()) continue;
        for (const AudioObjectID device : aggregate.subdevices) {
          if (state.devices.contains(device)) devices.push_back(device);
        }
      }
      std::sort(devices.begin(), devices.end());
      devices.erase(std::unique(devices.begin(), devices.end()), devices.end());
      return devices;
    });
    for (const AudioObjectID device : playing) runCycle(device, frames);

    next += period;
    std::unique_lock lock(ioThreadMutex_);
    if (ioThreadWake_.wait_until(lock, next, [this] { return ioThreadStopping_; })) return;
    // A thread that fell behind carries on from now rather than catching up in a burst.
    next = std::max(next, std::chrono::steady_clock::now() - period);
  }
}

}  // namespace velloran::coreaudio
