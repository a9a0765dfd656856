#pragma once

#include <cstdint>
#include <memory>

#include "Platform/CoreAudio/AudioString.hpp"
#include "Platform/CoreAudio/AudioTypes.hpp"
#include "Platform/Dispatch/DispatchQueue.hpp"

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
//
// Sizes: a 32-bit value needs 4 bytes and a string reference 8 (a pointer); a smaller buffer
// fails with badPropertySize, a larger one is filled with the value and the size is set to the
// value's width. A list fills as many whole elements as the buffer holds and sets the size to
// the bytes written, so the size returned never exceeds the size passed in.
//
// Statuses (AudioStatus): badObject for an unknown or removed object, unknownProperty for an
// address the object does not have, badPropertySize, badParameter for a null pointer,
// illegalOperation for a property that cannot be set or a listener that is not registered,
// badDevice for a default output that is not a device. Any call can also be made to fail on
// purpose (AudioSystemScript::inject).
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
};

}  // namespace velloran
