#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "Platform/CoreAudio/AudioTypes.hpp"

namespace velloran {

// One object of the audio system (the system object, a process, a device, a tap, an aggregate
// device), and the few ways the engine reads and writes its properties. Every operation
// addresses {selector, scope, main element}, runs synchronously on the caller's thread, keeps no
// state and throws CoreAudioError when the audio system returns a non-zero status.
struct AudioObject {
  AudioObjectID id = audioObjectUnknown;

  // The system object, identifier 1.
  static const AudioObject system;

  // Reads one fixed-size value into a buffer of exactly its width; the size the audio system
  // reports back is not examined. Fails with "Reading <code>".
  template <class T>
  requires std::is_trivially_copyable_v<T> T read(AudioPropertySelector selector,
                                                  AudioPropertyScope scope = AudioScope::global)
  const {
    T value{};
    readBytes(selector, scope, &value, sizeof(T));
    return value;
  }

  // Reads a string property; a null reference is the empty string. Fails with "Reading <code>".
  std::string readString(AudioPropertySelector selector,
                         AudioPropertyScope scope = AudioScope::global) const;

  // Reads a list of 32-bit values in the audio system's order: asks for the size, then for the
  // data. A size below one element gives an empty list without reading; a list that shrank in
  // between comes back shorter. Fails with "Sizing <code>" or "Reading <code>".
  std::vector<std::uint32_t> readUInt32Array(AudioPropertySelector selector,
                                             AudioPropertyScope scope = AudioScope::global) const;

  // Writes `bytes` as the property's data. Fails with "Writing <code>"; nothing is retried.
  void writeProperty(AudioPropertySelector selector, AudioPropertyScope scope,
                     std::span<const std::byte> bytes) const;

  // Writes the in-memory bytes of `value` to the property in the global scope (an object passed
  // by reference is written as its pointer). Fails with "Writing <code>".
  template <class T>
  requires std::is_trivially_copyable_v<T>
  void writeValue(AudioPropertySelector selector, const T& value) const {
    writeProperty(selector, AudioScope::global, std::as_bytes(std::span(&value, 1)));
  }

  friend constexpr bool operator==(AudioObject, AudioObject) = default;

 private:
  void readBytes(AudioPropertySelector selector, AudioPropertyScope scope, void* data,
                 std::uint32_t size) const;
};

inline constexpr AudioObject AudioObject::system{audioSystemObject};

}  // namespace velloran

template <>
struct std::hash<velloran::AudioObject> {
  std::size_t operator()(velloran::AudioObject object) const noexcept {
    return std::hash<velloran::AudioObjectID>{}(object.id);
  }
};
