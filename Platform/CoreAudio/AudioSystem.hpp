#pragma once

#include <cstdint>
#include <memory>

#include "Platform/CoreAudio/AudioString.hpp"
#include "Platform/CoreAudio/AudioTypes.hpp"
#include "Platform/CoreAudio/TapDescription.hpp"
#include "Platform/Dispatch/DispatchQueue.hpp"
#include "Platform/Foundation/PlistValue.hpp"

namespace velloran {

// The audio hardware object model, emulated in process: the calls the app makes on the audio
// system. There is one system per process; AudioSystemScript builds and changes it.
//
// Objects and their properties (every property in the main element, 0):
//
//   object          selector  scope          value
//   system (id 1)   "prs#"    global         process object ids, in the order they were added
//                   "dOut"    global         default output device id, 0 for none (settable)
//   process         "ppid"    global         process id, signed 32-bit
//                   "pbid"    global         bundle identifier, string reference (may be null)
//                   "piro"    global         1 while it produces output, else 0
//                   "pir?"    global         1 while it does any audio I/O, else 0
//   device          "uid "    global         unique identifier, string reference (may be null)
//                   "stm#"    input/output   the device's stream ids of that direction
//   stream          (none)
//   process tap     "uid "    global         the UUID text of the description it was made from
//                   "tdsc"    global         settable only: a CATapDescription pointer (8 bytes);
//                                            the tap takes the description's settings (its UID
//                                            stays); a pointer to a description that no longer
//                                            exists is refused with badParameter, never read;
//                                            one that lists a process object that does not
//                                            exist (any more) with badObject
//   aggregate       "uid "    global         the "uid" of its description
//                   "stm#"    input          the input streams of its sub-devices, in order, then
//                                            one stream per tap (two channels each)
//                   "stm#"    output         the output streams of its sub-devices, in order
//                   "suse"    input          settable only: I/O procedure stream usage, 12 + 4 x m
//                                            bytes (the I/O procedure identifier, m = the count of
//                                            input streams, then 1 = on / 0 = off per stream)
//
// Process taps, aggregate devices and I/O procedures:
// - Processes play (while they run output) on the default output device only. A process tap
//   captures what its processes play as one stream of two channels, the sum of their signals,
//   each channel at its own level as on a device, wherever the default output is. A signal plays
//   on channel c at 2^-c of its level (left at the level, right at half of it, ...), so a swap of
//   channels, or one channel played on all, is heard. Without the audio-capture permission a
//   tap delivers only zeros. With the mute behaviour mutedWhenTapped, the processes are silent on
//   their output device for as long as a running aggregate device reads the tap (with muted, for
//   as long as the tap exists). A removed process leaves every tap's list.
// - A private aggregate device is made from a dictionary: "name", "uid", "master" (a device UID),
//   "private", "stacked", "tapautostart", "subdevices" (dictionaries with a "uid" naming a device)
//   and "taps" (dictionaries with a "uid" naming a tap, and "drift"). UIDs that name nothing are
//   left out of the device. Its streams are objects of its own, made with it and fixed for its
//   life. It runs while at least one of its I/O procedures is started, and its cycles run with
//   those of its sub-devices: one that lost all of them (removed) runs no cycle and reads no tap.
//   A destroyed tap's stream carries silence.
// - I/O procedures exist only on aggregate devices. Each I/O cycle of a running aggregate device
//   calls each of its started I/O blocks, directly on the device's real-time I/O thread and
//   without the system's lock (a block may call the system), with the input buffers (the
//   sub-devices' own input streams first, carrying a steady 0.5 like a live microphone (at each
//   channel's level), then the
//   taps' streams; a stream switched off by "suse" for that procedure has no data and a byte size
//   of 0, but keeps its channel count) and the output buffers of its sub-devices' output streams,
//   holding stale data before each block (AudioSystemScript::staleSample in every sample, a level
//   no signal reaches, so an unwritten sample is heard); what the blocks write is added up and
//   played on the sub-device.
// - Stopping or destroying an I/O procedure (or its device) from another thread waits for a call
//   of its block that is under way, so its block is never called after the call returns, and a
//   destroyed procedure's block is released before it does. A block may stop or destroy its own
//   procedure; that call does not wait for the block itself.
// - Signals are functions of the device's own sample time, which each cycle advances.
//
// Sizes: a 32-bit value needs 4 bytes and a string reference 8 (a pointer); a smaller buffer
// fails with badPropertySize, a larger one is filled with the value and the size is set to the
// value's width. A list fills as many whole elements as the buffer holds and sets the size to
// the bytes written, so the size returned never exceeds the size passed in. A written "tdsc" or
// "suse" must have exactly its size.
//
// Statuses (AudioStatus): badObject for an unknown or removed object, unknownProperty for an
// address the object does not have, badPropertySize, badParameter for a null pointer (also a
// description that is gone, an I/O procedure the device does not have, a "suse" count other
// than its stream count, a queue for an I/O block), illegalOperation for a property that cannot
// be set or a listener that is not registered, badDevice for a default output that is not a
// device or an aggregate-device call on an object that is not one. Any call can also be made to
// fail on purpose (AudioSystemScript::inject).
//
// Every call is thread-safe. Listener blocks are never called from within a call: a change
// enqueues one call of each matching block on the queue it was registered with.
class AudioSystem {
 public:
  AudioSystem() = delete;

  // The size in bytes of the property's data as it stands.
  static OSStatus getPropertyDataSize(AudioObjectID object, const AudioPropertyAddress& address,
                                      std::uint32_t& dataSize);
  // Copies the property's data into `data`, which holds `ioDataSize` bytes; on success
  // `ioDataSize` becomes the number of bytes written. A string reference written into `data` is
  // the caller's to release.
  static OSStatus getPropertyData(AudioObjectID object, const AudioPropertyAddress& address,
                                  std::uint32_t& ioDataSize, void* data);
  // Sets the property from `dataSize` bytes at `data`.
  static OSStatus setPropertyData(AudioObjectID object, const AudioPropertyAddress& address,
                                  std::uint32_t dataSize, const void* data);

  // Registers `block` for changes of the property at `address` on `object`; each change calls it
  // once on `queue`, with that address. The property must exist on the object. Registering the
  // same block twice makes two registrations.
  static OSStatus addPropertyListenerBlock(AudioObjectID object,
                                           const AudioPropertyAddress& address,
                                           std::shared_ptr<DispatchQueue> queue,
                                           AudioPropertyListenerBlock block);
  // Ends one registration made with this very block (pointer identity), address and queue. A call
  // that is still waiting on the queue when its registration ends is dropped; one that has begun
  // runs to its end. Removing fails with illegalOperation when no such registration exists, and
  // with badObject once the object is gone (its registrations went with it).
  static OSStatus removePropertyListenerBlock(AudioObjectID object,
                                              const AudioPropertyAddress& address,
                                              const std::shared_ptr<DispatchQueue>& queue,
                                              const AudioPropertyListenerBlock& block);

  // Creates a process tap from `description` (the tap keeps a copy of its settings; later
  // changes reach the tap only by writing "tdsc"). Fails with badObject when the description
  // lists a process object that does not exist (a process that has exited). `outTap` is 0 unless
  // a tap was made.
  static OSStatus createProcessTap(const CATapDescription& description, AudioObjectID& outTap);
  // badObject when `tap` names no process tap.
  static OSStatus destroyProcessTap(AudioObjectID tap);

  // Creates an aggregate device from a dictionary as described above; badParameter when
  // `description` is not a dictionary.
  static OSStatus createAggregateDevice(const PlistValue& description, AudioObjectID& outDevice);
  // Destroys an aggregate device with its I/O procedures (stopping them first).
  static OSStatus destroyAggregateDevice(AudioObjectID device);

  // Registers `block` as an I/O procedure of `device`. Only a null `queue` is supported: the
  // block is called directly on the device's I/O thread. `outID` is null unless a procedure was
  // made; identifiers are never reused.
  static OSStatus createIOProcIDWithBlock(AudioDeviceIOProcID& outID, AudioObjectID device,
                                          std::shared_ptr<DispatchQueue> queue,
                                          AudioDeviceIOBlock block);
  static OSStatus destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID);
  // Starts and stops one I/O procedure; the device runs while one of them is started. Both
  // succeed when there is nothing to do.
  static OSStatus deviceStart(AudioObjectID device, AudioDeviceIOProcID procID);
  static OSStatus deviceStop(AudioObjectID device, AudioDeviceIOProcID procID);
};

}  // namespace velloran
