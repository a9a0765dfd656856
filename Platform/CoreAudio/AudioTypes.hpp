#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

// The vocabulary of the emulated audio system: object identifiers, property addresses, the
// selectors and scopes the app uses, statuses and listener blocks.

namespace velloran {

using AudioObjectID = std::uint32_t;
using AudioPropertySelector = std::uint32_t;
using AudioPropertyScope = std::uint32_t;
using AudioPropertyElement = std::uint32_t;
// 0 means success; failures are negative numbers or four-character codes.
using OSStatus = std::int32_t;

// A four-character code as the audio system spells selectors, scopes and statuses: the first
// character goes into the most significant byte, so fourCC("prs#") is 0x70727323.
constexpr std::uint32_t fourCC(const char (&text)[5]) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(text[0])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(text[1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(text[2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(text[3]));
}

// Where a property lives on an object.
struct AudioPropertyAddress {
  AudioPropertySelector selector = 0;
  AudioPropertyScope scope = 0;
  AudioPropertyElement element = 0;

  friend constexpr bool operator==(const AudioPropertyAddress&,
                                   const AudioPropertyAddress&) = default;
};

// No object; a default output device of 0 means there is none.
inline constexpr AudioObjectID audioObjectUnknown = 0;
// The one system object, which lists the processes and names the default output device.
inline constexpr AudioObjectID audioSystemObject = 1;

namespace AudioSelector {
// System object: the process objects, in the order the system lists them (list of object ids).
inline constexpr AudioPropertySelector processObjectList = fourCC("prs#");
// System object: the default output device (object id, 0 when there is none). Settable.
inline constexpr AudioPropertySelector defaultOutputDevice = fourCC("dOut");
// Process object: its process id (signed 32-bit).
inline constexpr AudioPropertySelector processPID = fourCC("ppid");
// Process object: its bundle identifier (string reference, null when it has none).
inline constexpr AudioPropertySelector processBundleID = fourCC("pbid");
// Process object: whether it is doing any audio I/O (unsigned 32-bit, 0 or 1).
inline constexpr AudioPropertySelector processIsRunning = fourCC("pir?");
// Process object: whether it is producing audio output (unsigned 32-bit, 0 or 1).
inline constexpr AudioPropertySelector processIsRunningOutput = fourCC("piro");
// Device: its unique identifier (string reference, null when it has none).
inline constexpr AudioPropertySelector deviceUID = fourCC("uid ");
// Device, input or output scope: its streams of that direction (list of object ids).
inline constexpr AudioPropertySelector deviceStreams = fourCC("stm#");
// Aggregate device, input scope: which input streams an I/O procedure uses (written).
inline constexpr AudioPropertySelector ioProcStreamUsage = fourCC("suse");
// Process tap: its description object (written by reference).
inline constexpr AudioPropertySelector tapDescription = fourCC("tdsc");
}  // namespace AudioSelector

namespace AudioScope {
inline constexpr AudioPropertyScope global = fourCC("glob");
inline constexpr AudioPropertyScope input = fourCC("inpt");
inline constexpr AudioPropertyScope output = fourCC("outp");
}  // namespace AudioScope

namespace AudioElement {
inline constexpr AudioPropertyElement main = 0;
}  // namespace AudioElement

// The statuses the emulated system answers with. Fault injection may return any other value.
namespace AudioStatus {
inline constexpr OSStatus noError = 0;
// A parameter is missing or null.
inline constexpr OSStatus badParameter = -50;
// Anything else; the default status of an injected fault.
inline constexpr OSStatus unspecified = static_cast<OSStatus>(fourCC("what"));
// The object has no property at that selector, scope and element.
inline constexpr OSStatus unknownProperty = static_cast<OSStatus>(fourCC("who?"));
// The data size does not suit the property.
inline constexpr OSStatus badPropertySize = static_cast<OSStatus>(fourCC("!siz"));
// The property cannot be set, or the listener to remove is not registered.
inline constexpr OSStatus illegalOperation = static_cast<OSStatus>(fourCC("nope"));
// No object has that identifier (any more).
inline constexpr OSStatus badObject = static_cast<OSStatus>(fourCC("!obj"));
// The identifier given as a device names no device (or, for a call that needs one, no aggregate
// device).
inline constexpr OSStatus badDevice = static_cast<OSStatus>(fourCC("!dev"));
}  // namespace AudioStatus

// A property listener, called with the addresses that changed. A block is registered and removed
// by identity: the pointer is the block, so removing needs the very pointer that was added.
using AudioPropertyListener = std::function<void(std::span<const AudioPropertyAddress> changed)>;
using AudioPropertyListenerBlock = std::shared_ptr<const AudioPropertyListener>;

// One buffer of an I/O cycle: 32-bit float samples, interleaved by channel (sample c of frame j
// is element j * mNumberChannels + c). A stream that is switched off has no data.
struct AudioBuffer {
  std::uint32_t mNumberChannels = 0;
  std::uint32_t mDataByteSize = 0;
  void* mData = nullptr;
};

// The buffers of one direction of an I/O cycle, in the order of the device's streams.
struct AudioBufferList {
  std::uint32_t mNumberBuffers = 0;
  AudioBuffer* mBuffers = nullptr;
};

// When a cycle's samples were, are or will be at the device.
struct AudioTimeStamp {
  double mSampleTime = 0;
  std::uint64_t mHostTime = 0;
};

// Names one I/O procedure registered on a device; opaque, pointer-sized.
struct AudioDeviceIOProc;
using AudioDeviceIOProcID = AudioDeviceIOProc*;

// An I/O block: called once per cycle of a running device with the cycle's input data (read
// only) and output data (written in place). Must not block, lock, allocate or throw.
using AudioDeviceIOBlock = std::function<void(
    const AudioTimeStamp& now, const AudioBufferList& inputData, const AudioTimeStamp& inputTime,
    AudioBufferList& outputData, const AudioTimeStamp& outputTime)>;

}  // namespace velloran
