/*
 * Collects per-process peak levels between readings. A fixed table of slots, one per process given
 * at construction, holds atomic peaks that addOwn and addTapped only raise and that take reads and
 * resets. The atomics let the add and take calls run on different threads without a lock.
 */
#include "Platform/CoreAudio/AudioMeters.hpp"

namespace velloran::coreaudio {
namespace {

// Keeps the larger of the stored peak and value. A failed exchange reloads current, and the loop
// ends once current is at least value: with a peak of 0.5 and a value of 0.3, nothing is stored.
void raise(std::atomic<float>& peak, float value) noexcept {
  float current = peak.load(std::memory_order_relaxed);
  while (value > current &&
         !peak.compare_exchange_weak(current, value, std::memory_order_relaxed)) {
  }
}

}  // namespace

static_assert(std::atomic<float>::is_always_lock_free);

AudioMeters::AudioMeters(const std::vector<AudioObjectID>& processes)
    : count_(processes.size()), slots_(std::make_unique<Slot[]>(processes.size())) {
  for (std::size_t index = 0; index < count_; ++index) slots_[index].process = processes[index];
}

AudioMeters::Slot* AudioMeters::slotOf(AudioObjectID process) noexcept {
  for (std::size_t index = 0; index < count_; ++index) {
    if (slots_[index].process == process) return &slots_[index];
  }
  return nullptr;
}

void AudioMeters::addOwn(AudioObjectID process, float peak) noexcept {
  if (Slot* slot = slotOf(process)) raise(slot->own, peak);
}

void AudioMeters::addTapped(AudioObjectID process, float peak) noexcept {
  if (Slot* slot = slotOf(process)) {
    raise(slot->tapped, peak);
    slot->wasTapped.store(true, std::memory_order_relaxed);
  }
}

AudioMeters::Reading AudioMeters::take(AudioObjectID process) noexcept {
  Slot* slot = slotOf(process);
  // A process without a slot reads as a default Reading.
  if (slot == nullptr) return {};
  return {slot->own.exchange(0, std::memory_order_relaxed),
          slot->tapped.exchange(0, std::memory_order_relaxed),
          slot->wasTapped.exchange(false, std::memory_order_relaxed)};
}

}  // namespace velloran::coreaudio
