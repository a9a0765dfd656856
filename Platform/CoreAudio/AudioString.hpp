#pragma once

#include <atomic>
#include <cstddef>
#include <string>

namespace velloran {

class AudioString;
// How the audio system hands out text: a reference that the receiver owns and must release.
// Reading a string property yields a new reference, or null when the property has no text.
using AudioStringRef = const AudioString*;

// An immutable, reference-counted text.
//
//   AudioStringRef uid = ...;          // from a property read
//   std::string text = uid->text();
//   AudioString::release(uid);
class AudioString {
 public:
  // A new string with one reference, the caller's.
  static AudioStringRef make(std::string text);
  // Adds a reference and gives the string back.
  static AudioStringRef retain(AudioStringRef string);
  // Gives up one reference; the last one frees the string. A null reference is ignored.
  static void release(AudioStringRef string);

  const std::string& text() const { return text_; }

  // How many strings exist right now, so tests can see that every reference was released.
  static std::size_t liveCount();

  AudioString(const AudioString&) = delete;
  AudioString& operator=(const AudioString&) = delete;

 private:
  explicit AudioString(std::string text);
  ~AudioString();

  const std::string text_;
  mutable std::atomic<std::size_t> references_{1};
};

}  // namespace velloran
