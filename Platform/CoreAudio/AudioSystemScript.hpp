#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Platform/CoreAudio/AudioTypes.hpp"
#include "Platform/CoreAudio/TapDescription.hpp"
#include "Platform/Foundation/PlistValue.hpp"

namespace velloran {

// What a process plays while it runs output: on channel c, the signal at 2^-c of its level (the
// left channel at the level, the right one at half of it, ...), so that every channel is told
// apart.
struct AudioSignal {
  enum class Kind { silence, constant, tone };
  Kind kind = Kind::silence;
  // The constant's value, or the tone's peak, on the first channel.
  float amplitude = 0;
  // The tone's frequency at the emulated sample rate of 48 kHz.
  float frequency = 0;

  static AudioSignal silence() { return {}; }
  static AudioSignal constant(float value) { return {Kind::constant, value, 0}; }
  static AudioSignal tone(float amplitude, float frequency) {
    return {Kind::tone, amplitude, frequency};
  }
  friend bool operator==(const AudioSignal&, const AudioSignal&) = default;
};

// A process that uses audio.
struct AudioProcessSpec {
  std::int32_t pid = 0;
  // None gives a null reference when "pbid" is read.
  std::optional<std::string> bundleID = std::nullopt;
  bool isRunningOutput = false;
  // Recording counts as running ("pir?") but not as running output.
  bool isRunningInput = false;
  // Heard (on the default output device, and by its taps) only while it runs output.
  AudioSignal signal = AudioSignal::silence();
};

// An audio device with its streams.
struct AudioDeviceSpec {
  // None gives a null reference when "uid " is read.
  std::optional<std::string> uid = std::nullopt;
  // The channel count of each stream, in the order the device lists them.
  std::vector<std::uint32_t> inputStreams = {};
  std::vector<std::uint32_t> outputStreams = {};
};

// The calls of AudioSystem, for fault injection and call counts.
enum class AudioCall {
  getPropertyDataSize,
  getPropertyData,
  setPropertyData,
  addPropertyListener,
  removePropertyListener,
  // These count and match with selector 0; the object is the system object for the two
  // creations, otherwise the tap or device the call names.
  createProcessTap,
  destroyProcessTap,
  createAggregateDevice,
  destroyAggregateDevice,
  createIOProcID,
  destroyIOProcID,
  deviceStart,
  deviceStop,
};

// Makes matching calls fail with `status` instead of doing their work.
//
//   AudioSystemScript::inject({.call = AudioCall::getPropertyData,
//                              .object = audioSystemObject,
//                              .selector = AudioSelector::processObjectList,
//                              .status = AudioStatus::badParameter,
//                              .times = 1});
//
// With status noError and a `dataSize`, a size query succeeds but answers that size instead of
// the true one, as when a property changes between the size query and the read.
struct AudioFault {
  AudioCall call = AudioCall::getPropertyData;
  // Any object when none.
  std::optional<AudioObjectID> object = std::nullopt;
  // Any selector when none.
  std::optional<AudioPropertySelector> selector = std::nullopt;
  OSStatus status = AudioStatus::unspecified;
  std::optional<std::uint32_t> dataSize = std::nullopt;
  // With status noError: a call that creates something succeeds but hands back nothing (no
  // object, a null I/O procedure identifier).
  bool withoutResult = false;
  // How many matching calls it affects; until cleared when none.
  std::optional<int> times = std::nullopt;
};

// Builds and changes the emulated audio system for tests and demo scenarios. Each change
// notifies exactly the listeners of the properties whose values it changes. Misuse (an
// identifier that names no such object) throws std::invalid_argument.
class AudioSystemScript {
 public:
  AudioSystemScript() = delete;

  // A pristine system: only the system object, no default output device, no listeners (calls of
  // old registrations still waiting on their queues are dropped), no faults, no call counts, the
  // capture permission granted. The I/O thread is stopped first, and no old block is called
  // once it returns. Identifiers start again from 2.
  static void reset();

  // Adds a process at the end of "prs#". Identifiers are never reused until the next reset.
  static AudioObjectID addProcess(const AudioProcessSpec& process);
  // Removes it from "prs#"; its own registrations end with it.
  static void removeProcess(AudioObjectID process);
  // Changes "piro", and "pir?" when the process does no input.
  static void setRunningOutput(AudioObjectID process, bool isRunningOutput);
  // Changes "pir?" when the process produces no output.
  static void setRunningInput(AudioObjectID process, bool isRunningInput);

  // Adds a device, and a stream object for each of its streams. Not the default output device
  // until made so.
  static AudioObjectID addDevice(const AudioDeviceSpec& device);
  // Removes the device and its streams; when it was the default output device, there is none.
  static void removeDevice(AudioObjectID device);
  // A device, or audioObjectUnknown for none.
  static void setDefaultOutputDevice(AudioObjectID device);

  static void inject(const AudioFault& fault);
  static void clearFaults();

  // How many calls were made since the reset, failed ones included, for one call and optionally
  // one object and selector (listener calls count under their address's selector).
  static std::size_t callCount(AudioCall call, std::optional<AudioObjectID> object = std::nullopt,
                               std::optional<AudioPropertySelector> selector = std::nullopt);
  // The registrations in force for one address on one object.
  static std::size_t listenerCount(AudioObjectID object, const AudioPropertyAddress& address);
  // The label of the queue of each of those registrations, in the order they were made.
  static std::vector<std::string> listenerQueueLabels(AudioObjectID object,
                                                      const AudioPropertyAddress& address);
  // Waits until every listener call enqueued so far has run or been dropped. Must not be called
  // from a listener's queue.
  static void flushNotifications();

  // What a process plays from now on.
  static void setSignal(AudioObjectID process, const AudioSignal& signal);
  // The audio-capture permission; granted after a reset. Without it, taps deliver zeros.
  static void setCapturePermission(bool granted);

  // What every sample of an output buffer holds when it is handed to a block: stale data at a
  // level no signal reaches, so that a sample the block leaves unwritten is heard.
  static constexpr float staleSample = 1000.0f;

  // One I/O cycle of `frames` frames on an output device, run on the calling thread: every
  // running aggregate device whose sub-device it is runs its started I/O blocks, and the result
  // is what the device plays: one interleaved buffer per output stream, the sum of what the
  // blocks wrote into buffers handed over with stale data in them and, on the default output
  // device, of every process running output that no running tap mutes. Advances the device's
  // signals by `frames`. Throws std::logic_error while the I/O thread runs (a device never runs two
  // cycles at once).
  static std::vector<std::vector<float>> runIOCycle(AudioObjectID device, std::uint32_t frames);
  // Runs I/O cycles of `frames` frames on a real-time thread of the system's own, every `period`,
  // on every device that has a running aggregate device or is the default output device, until
  // stopped. What each cycle played is kept as the device's last output. A thread already
  // running is stopped first. Script calls may be made while it runs, also from blocks.
  static void startIOThread(std::uint32_t frames, std::chrono::microseconds period);
  // Stops the I/O thread and waits for it; nothing happens when none runs. Throws
  // std::logic_error when called on the I/O thread itself (from a block).
  static void stopIOThread();
  // The block of an I/O procedure of an aggregate device, for a test to call on buffers of its own,
  // without any of the work a cycle does around it. Throws std::invalid_argument when `device`
  // has no such procedure.
  static AudioDeviceIOBlock ioBlock(AudioObjectID device, AudioDeviceIOProcID proc);
  // What the device played in its last cycle (empty when it has played none since the reset).
  // Throws std::invalid_argument when `device` names no device.
  static std::vector<std::vector<float>> lastOutput(AudioObjectID device);

  // The process taps that exist, in the order they were created.
  struct TapInfo {
    AudioObjectID id = audioObjectUnknown;
    std::string uid = {};
    std::string name = {};
    bool isPrivate = false;
    CATapMuteBehavior muteBehavior = CATapMuteBehavior::unmuted;
    std::vector<AudioObjectID> processes = {};
  };
  static std::vector<TapInfo> processTaps();

  // The aggregate devices that exist, in the order they were created. Sub-devices and taps that
  // no longer exist are left out.
  struct AggregateInfo {
    AudioObjectID id = audioObjectUnknown;
    // The dictionary it was created from, as given.
    PlistValue description = PlistValue::Dictionary{};
    std::vector<AudioObjectID> subdevices = {};
    std::vector<AudioObjectID> taps = {};
    // The channel count of each input stream, sub-devices' first.
    std::vector<std::uint32_t> inputStreams = {};
    std::size_t ioProcCount = 0;
    bool isRunning = false;
    // The on/off flags last written as "suse" (for any of its procedures), if any was.
    std::optional<std::vector<std::uint32_t>> streamUsage = {};
  };
  static std::vector<AggregateInfo> aggregateDevices();
};

}  // namespace velloran
