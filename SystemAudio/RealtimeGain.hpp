#pragma once

#include <atomic>
#include <bit>
#include <cstddef>

#include "Platform/CoreAudio/AudioTypes.hpp"

namespace velloran {

// The gain one process tap plays at, shared by the tap engine and the I/O block of the tap's
// route. The engine sets the amplitude to reach; each I/O cycle ramps linearly from where the
// previous one ended towards it, and records whether it ever read a tapped sample that is not
// zero (proof that audio capture is allowed). Every cell is an independent atomic touched only
// by relaxed loads and stores, so neither side ever waits for the other.
//
//   auto gain = std::make_shared<RealtimeGain>(0.25f);   // starts at 0.25, no ramp
//   gain->setTarget(0.0f);                                // the next cycle fades to silence
class RealtimeGain {
 public:
  // `target` and `current` both hold `amplitude`; nothing heard yet.
  explicit RealtimeGain(float amplitude) noexcept;

  RealtimeGain(const RealtimeGain&) = delete;
  RealtimeGain& operator=(const RealtimeGain&) = delete;

  // The engine's side.
  void setTarget(float amplitude) noexcept;
  float target() const noexcept;
  bool heardSound() const noexcept;
  // The amplitude the next cycle starts from; for tests and benchmarks.
  float current() const noexcept;

  // One I/O cycle: writes every sample of every output buffer that has channels and data, taking
  // output channel k (counted across the output buffers) from tap channel k (counted across the
  // input buffers from `firstTapBuffer` on), times a ramp from `current` towards `target`;
  // silence where the tap has nothing. Never locks, allocates, logs or throws.
  void processBuffers(const AudioBufferList& input, std::size_t firstTapBuffer,
                      AudioBufferList& output) noexcept;

 private:
  // Bit patterns of floats: a 32-bit unsigned atomic is lock-free everywhere.
  std::atomic<std::uint32_t> target_;
  std::atomic<std::uint32_t> current_;
  std::atomic<bool> heardSound_{false};

  static_assert(std::atomic<std::uint32_t>::is_always_lock_free);
  static_assert(std::atomic<bool>::is_always_lock_free);
};

}  // namespace velloran
