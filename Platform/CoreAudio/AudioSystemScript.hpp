#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Platform/CoreAudio/AudioTypes.hpp"

namespace velloran {

// A process that uses audio.
struct AudioProcessSpec {
  std::int32_t pid = 0;
  // None gives a null reference when "pbid" is read.
  std::optional<std::string> bundleID = std::nullopt;
  bool isRunningOutput = false;
  // Recording counts as running ("pir?") but not as running output.
  bool isRunningInput = false;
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
  // old registrations still waiting on their queues are dropped), no faults, no call counts.
  // Identifiers start again from 2.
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
};

}  // namespace velloran
