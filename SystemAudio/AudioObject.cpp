/*
 * Implements AudioObject's property operations over AudioSystem calls. Each builds a main-element
 * address from the selector and scope and makes one call, or two for arrays (size, then data). Any
 * non-zero status becomes a CoreAudioError named by a verb and the selector's four-character code.
 */
#include "SystemAudio/AudioObject.hpp"

#include <algorithm>
#include <limits>

#include "Platform/CoreAudio/AudioSystem.hpp"
#include "SystemAudio/CoreAudioError.hpp"
#include "SystemAudio/FourCharCode.hpp"

namespace velloran {
namespace {

constexpr AudioPropertyAddress addressOf(AudioPropertySelector selector, AudioPropertyScope scope) {
  return {selector, scope, AudioElement::main};
}

// For example, "Reading " and prs# give the operation "Reading prs#".
CoreAudioError failure(const char* verb, AudioPropertySelector selector, OSStatus status) {
  return CoreAudioError(verb + fourCharCode(selector), status);
}

// Owns a string reference that the audio system handed over.
class OwnedString {
 public:
  // Takes over the reference without retaining it; the destructor releases it once, which is why
  // copying is deleted.
  explicit OwnedString(AudioStringRef string) : string_(string) {}
  ~OwnedString() { AudioString::release(string_); }
  OwnedString(const OwnedString&) = delete;
  OwnedString& operator=(const OwnedString&) = delete;

  std::string text() const { return string_ == nullptr ? std::string() : string_->text(); }

 private:
  AudioStringRef string_;
};

}  // namespace

void AudioObject::readBytes(AudioPropertySelector selector, AudioPropertyScope scope, void* data,
                            std::uint32_t size) const {
  const auto address = addressOf(selector, scope);
  const OSStatus status = AudioSystem::getPropertyData(id, address, size, data);
  if (status != AudioStatus::noError) throw failure("Reading ", selector, status);
}

std::string AudioObject::readString(AudioPropertySelector selector,
                                    AudioPropertyScope scope) const {
  const auto address = addressOf(selector, scope);
  AudioStringRef string = nullptr;
  // The call fills one string reference, so the in-out size is the width of that reference.
  std::uint32_t size = sizeof(string);
  const OSStatus status = AudioSystem::getPropertyData(id, address, size, &string);
  if (status != AudioStatus::noError) throw failure("Reading ", selector, status);
  // The temporary owner releases the reference at the end of this statement, after its text has
  // been copied out.
  return OwnedString(string).text();
}

std::vector<std::uint32_t> AudioObject::readUInt32Array(AudioPropertySelector selector,
                                                        AudioPropertyScope scope) const {
  const auto address = addressOf(selector, scope);
  std::uint32_t size = 0;
  OSStatus status = AudioSystem::getPropertyDataSize(id, address, size);
  if (status != AudioStatus::noError) throw failure("Sizing ", selector, status);
  // A reported size of 0 to 3 bytes gives an empty list without a second call.
  if (size < sizeof(std::uint32_t)) return {};

  // A reported size of 10 bytes gives 2 elements, and the 2 leftover bytes are never read.
  std::vector<std::uint32_t> values(size / sizeof(std::uint32_t));
  // The buffer's own size goes in, not the size reported: a size that is not a whole number of
  // elements must not let the audio system write past the last element.
  std::uint32_t ioSize = static_cast<std::uint32_t>(values.size() * sizeof(std::uint32_t));
  status = AudioSystem::getPropertyData(id, address, ioSize, values.data());
  if (status != AudioStatus::noError) throw failure("Reading ", selector, status);
  // Keeps only the whole elements actually written: an ioSize of 4 out of 8 bytes leaves 1
  // element.
  values.resize(std::min(values.size(), std::size_t{ioSize} / sizeof(std::uint32_t)));
  return values;
}

void AudioObject::writeProperty(AudioPropertySelector selector, AudioPropertyScope scope,
                                std::span<const std::byte> bytes) const {
  // Sizes are 32-bit; a larger buffer is refused rather than silently cut short.
  if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
    // No call is made here; the error carries badParameter as its status.
    throw failure("Writing ", selector, AudioStatus::badParameter);
  }
  const auto address = addressOf(selector, scope);
  const OSStatus status = AudioSystem::setPropertyData(
      id, address, static_cast<std::uint32_t>(bytes.size()), bytes.data());
  if (status != AudioStatus::noError) throw failure("Writing ", selector, status);
}

}  // namespace velloran
