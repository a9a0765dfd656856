/*
 * Implements the reference-counted text strings. Each string's own counter starts at one, retain
 * raises it, and release deletes the string when it drops from one; one process-wide counter
 * tracks constructions minus destructions.
 */
#include "Platform/CoreAudio/AudioString.hpp"

#include <utility>

namespace velloran {
namespace {

std::atomic<std::size_t> liveStrings{0};

}  // namespace

AudioString::AudioString(std::string text) : text_(std::move(text)) {
  liveStrings.fetch_add(1, std::memory_order_relaxed);
}

AudioString::~AudioString() {
  liveStrings.fetch_sub(1, std::memory_order_relaxed);
}

AudioStringRef AudioString::make(std::string text) {
  return new AudioString(std::move(text));
}

AudioStringRef AudioString::retain(AudioStringRef string) {
  // Relaxed order is enough for adding, because the caller already holds a reference and the
  // string cannot be freed meanwhile.
  if (string != nullptr) string->references_.fetch_add(1, std::memory_order_relaxed);
  return string;
}

void AudioString::release(AudioStringRef string) {
  if (string == nullptr) return;
  // The thread that drops the last reference must see every write made through the others.
  if (string->references_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete string;
}

std::size_t AudioString::liveCount() {
  return liveStrings.load(std::memory_order_relaxed);
}

}  // namespace velloran
