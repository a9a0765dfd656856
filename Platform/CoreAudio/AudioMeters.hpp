#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include "Platform/CoreAudio/AudioTypes.hpp"

namespace velloran::coreaudio {

// Peak levels of a fixed set of processes on the default output device, written by the I/O thread
// and taken by a reader every metering period. The set is fixed when the meters are made, so that
// the I/O thread finds a process's slot without a lock and never allocates: writing is a short
// scan and a compare-and-swap.
class AudioMeters {
 public:
  explicit AudioMeters(const std::vector<AudioObjectID>& processes);

  // What one metering period heard of one process.
  struct Reading {
    // The peak of what it played on its own.
    float own = 0;
    // The peak of what the I/O blocks of aggregate devices that tap it wrote for it.
    float tapped = 0;
    bool wasTapped = false;

    float level() const { return own + tapped; }
  };

  // I/O thread. Processes without a slot are ignored.
  void addOwn(AudioObjectID process, float peak) noexcept;
  void addTapped(AudioObjectID process, float peak) noexcept;

  // The peaks since the last take, which start again from silence.
  Reading take(AudioObjectID process) noexcept;

 private:
  struct Slot {
    AudioObjectID process = audioObjectUnknown;
    std::atomic<float> own{0};
    std::atomic<float> tapped{0};
    std::atomic<bool> wasTapped{false};
  };
  Slot* slotOf(AudioObjectID process) noexcept;

  std::size_t count_;
  std::unique_ptr<Slot[]> slots_;
};

}  // namespace velloran::coreaudio
