/*
 * Implements the property and listener calls of the emulated audio system. Each call runs its
 * whole body under the shared system's lock. It first asks intercept whether a scripted fault
 * applies: a fault whose status is noError lets the call go on, and getPropertyDataSize may take
 * its size from it. It then resolves the object and address through lookup before reading or
 * changing State. Reads copy values as raw bytes in the widths below; writes reach taps and
 * aggregates through helper functions, and listener registrations stay in State until they are
 * removed.
 */
#include "Platform/CoreAudio/AudioSystem.hpp"

#include <algorithm>
#include <cstring>

#include "Platform/CoreAudio/EmulatedAudioSystem.hpp"

namespace velloran {

using coreaudio::EmulatedAudioSystem;
using coreaudio::PropertyValue;
using coreaudio::Registration;
using coreaudio::State;
using coreaudio::TextValue;

namespace {

// Width of every scalar property; sizeOf and the copy paths use it for both signed and unsigned
// 32-bit values.
constexpr std::uint32_t valueWidth = 4;
// A text property is handed out as a pointer, so its width is that of a pointer (8 bytes on a
// 64-bit build).
constexpr std::uint32_t referenceWidth = sizeof(AudioStringRef);

// Size in bytes of a value as it stands: a text is one reference, a list is four bytes per element
// (three stream ids give 12), and any other alternative counts as one 32-bit value.
std::uint32_t sizeOf(const PropertyValue& value) {
  if (std::holds_alternative<TextValue>(value)) return referenceWidth;
  if (const auto* list = std::get_if<std::vector<std::uint32_t>>(&value)) {
    return static_cast<std::uint32_t>(list->size() * sizeof(std::uint32_t));
  }
  return valueWidth;
}

}  // namespace

OSStatus AudioSystem::getPropertyDataSize(AudioObjectID object, const AudioPropertyAddress& address,
                                          std::uint32_t& dataSize) {
  return EmulatedAudioSystem::shared().withLock([&](State& state) {
    const auto fault = EmulatedAudioSystem::intercept(state, AudioCall::getPropertyDataSize, object,
                                                      address.selector);
    if (fault && fault->status != AudioStatus::noError) return fault->status;
    PropertyValue value;
    const OSStatus status = EmulatedAudioSystem::lookup(state, object, address, value);
    if (status != AudioStatus::noError) return status;
    // A scripted fault that carries a dataSize reports that size instead of the real one, so
    // callers can meet sizes that disagree with the data; otherwise the size comes from sizeOf.
    dataSize = fault && fault->dataSize ? *fault->dataSize : sizeOf(value);
    return AudioStatus::noError;
  });
}

OSStatus AudioSystem::getPropertyData(AudioObjectID object, const AudioPropertyAddress& address,
                                      std::uint32_t& ioDataSize, void* data) {
  return EmulatedAudioSystem::shared().withLock([&](State& state) {
    const auto fault =
        EmulatedAudioSystem::intercept(state, AudioCall::getPropertyData, object, address.selector);
    if (fault && fault->status != AudioStatus::noError) return fault->status;
    PropertyValue value;
    const OSStatus status = EmulatedAudioSystem::lookup(state, object, address, value);
    if (status != AudioStatus::noError) return status;
    // A null buffer is accepted only with a size of zero; a list then copies nothing and reports 0
    // bytes, while text and numbers fail the size checks below with badPropertySize.
    if (data == nullptr && ioDataSize > 0) return AudioStatus::badParameter;

    if (auto* list = std::get_if<std::vector<std::uint32_t>>(&value)) {
      // Only whole elements fit: a 10-byte buffer for a three-stream list holds min(3, 10 / 4) = 2
      // ids, so 8 bytes are written and reported.
      const std::size_t count =
          std::min<std::size_t>(list->size(), ioDataSize / sizeof(std::uint32_t));
      if (count > 0) std::memcpy(data, list->data(), count * sizeof(std::uint32_t));
      ioDataSize = static_cast<std::uint32_t>(count * sizeof(std::uint32_t));
      return AudioStatus::noError;
    }
    if (auto* text = std::get_if<TextValue>(&value)) {
      if (ioDataSize < referenceWidth) return AudioStatus::badPropertySize;
      // Each read makes a new string with one reference owned by the caller; a property without
      // text writes a null reference instead.
      const AudioStringRef reference = text->text ? AudioString::make(*text->text) : nullptr;
      std::memcpy(data, &reference, referenceWidth);
      ioDataSize = referenceWidth;
      return AudioStatus::noError;
    }
    if (ioDataSize < valueWidth) return AudioStatus::badPropertySize;
    // A 32-bit number, signed or not: its four bytes as they are in memory.
    const std::uint32_t bits = std::holds_alternative<std::int32_t>(value)
                                   ? static_cast<std::uint32_t>(std::get<std::int32_t>(value))
                                   : std::get<std::uint32_t>(value);
    std::memcpy(data, &bits, valueWidth);
    ioDataSize = valueWidth;
    return AudioStatus::noError;
  });
}

OSStatus AudioSystem::setPropertyData(AudioObjectID object, const AudioPropertyAddress& address,
                                      std::uint32_t dataSize, const void* data) {
  auto& system = EmulatedAudioSystem::shared();
  return system.withLock([&](State& state) {
    const auto fault =
        EmulatedAudioSystem::intercept(state, AudioCall::setPropertyData, object, address.selector);
    if (fault && fault->status != AudioStatus::noError) return fault->status;
    // Writes of a tap's description and of an aggregate's stream usage go to their helpers before
    // the generic lookup, which then guards only the default-output write below.
    if (address.selector == AudioSelector::tapDescription && state.taps.contains(object)) {
      return coreaudio::writeTapDescription(state, object, address, dataSize, data);
    }
    if (address.selector == AudioSelector::ioProcStreamUsage && state.aggregates.contains(object)) {
      return coreaudio::writeStreamUsage(state, object, address, dataSize, data);
    }
    PropertyValue value;
    // Lookup runs first, so an unknown object or address fails with lookup's own status, and only
    // a known property that cannot be set gets illegalOperation.
    const OSStatus status = EmulatedAudioSystem::lookup(state, object, address, value);
    if (status != AudioStatus::noError) return status;
    // Besides those two, the default output device is the one property that can be set.
    if (object != audioSystemObject || address.selector != AudioSelector::defaultOutputDevice) {
      return AudioStatus::illegalOperation;
    }
    if (dataSize != valueWidth) return AudioStatus::badPropertySize;
    if (data == nullptr) return AudioStatus::badParameter;
    // The new device id is read as four raw bytes; an id that names no device fails with
    // badDevice.
    AudioObjectID device = audioObjectUnknown;
    std::memcpy(&device, data, valueWidth);
    if (!state.devices.contains(device)) return AudioStatus::badDevice;
    // Listeners hear only a real change: writing the current default again succeeds without a
    // notification.
    if (state.defaultOutputDevice != device) {
      state.defaultOutputDevice = device;
      system.notify(state, audioSystemObject, address);
    }
    return AudioStatus::noError;
  });
}

OSStatus AudioSystem::addPropertyListenerBlock(AudioObjectID object,
                                               const AudioPropertyAddress& address,
                                               std::shared_ptr<DispatchQueue> queue,
                                               AudioPropertyListenerBlock block) {
  return EmulatedAudioSystem::shared().withLock([&](State& state) {
    const auto fault = EmulatedAudioSystem::intercept(state, AudioCall::addPropertyListener, object,
                                                      address.selector);
    if (fault && fault->status != AudioStatus::noError) return fault->status;
    // The queue and the block must both be present, and so must what the block points to; a
    // listener on a property the object lacks then fails through lookup.
    if (!queue || !block || !*block) return AudioStatus::badParameter;
    PropertyValue value;
    const OSStatus status = EmulatedAudioSystem::lookup(state, object, address, value);
    if (status != AudioStatus::noError) return status;
    // Each registration gets its own shared flag, set to true; removal and reset set it to false
    // so that calls still waiting on the queue are dropped.
    state.registrations.push_back(Registration{object, address, std::move(queue), std::move(block),
                                               std::make_shared<std::atomic<bool>>(true)});
    return AudioStatus::noError;
  });
}

OSStatus AudioSystem::removePropertyListenerBlock(AudioObjectID object,
                                                  const AudioPropertyAddress& address,
                                                  const std::shared_ptr<DispatchQueue>& queue,
                                                  const AudioPropertyListenerBlock& block) {
  return EmulatedAudioSystem::shared().withLock([&](State& state) {
    const auto fault = EmulatedAudioSystem::intercept(state, AudioCall::removePropertyListener,
                                                      object, address.selector);
    if (fault && fault->status != AudioStatus::noError) return fault->status;
    if (!queue || !block) return AudioStatus::badParameter;
    // Unlike adding, removal checks only that the object exists and not the address, so an address
    // the object lacks simply finds no registration and gives illegalOperation.
    if (!EmulatedAudioSystem::exists(state, object)) return AudioStatus::badObject;
    // Takes the first registration with the same object, address, queue and block; when a block
    // was registered twice, each removal ends one of the two.
    const auto registration = std::find_if(
        state.registrations.begin(), state.registrations.end(), [&](const Registration& candidate) {
          return candidate.object == object && candidate.address == address &&
                 candidate.queue == queue && candidate.block == block;
        });
    if (registration == state.registrations.end()) return AudioStatus::illegalOperation;
    // Clearing the shared flag reaches the copies of it held outside State, which erasing the
    // entry alone would not.
    registration->inForce->store(false);
    state.registrations.erase(registration);
    return AudioStatus::noError;
  });
}

}  // namespace velloran
