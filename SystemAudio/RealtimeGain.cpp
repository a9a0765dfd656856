#include "SystemAudio/RealtimeGain.hpp"

#include <algorithm>
#include <cstdint>

namespace velloran {
namespace {

// Each cell is independent and publishes nothing else, so relaxed ordering is enough.
constexpr auto relaxed = std::memory_order_relaxed;

// Frames whose ramp is computed together; small enough for the real-time thread's stack.
constexpr std::uint64_t kBlock = 256;

std::uint32_t bitsOf(float value) noexcept {
  return std::bit_cast<std::uint32_t>(value);
}
float floatOf(std::uint32_t bits) noexcept {
  return std::bit_cast<float>(bits);
}

// Whole frames in a buffer; a partial frame at the end is never touched. Computed in 64 bits so
// that no channel count can overflow the frame width.
std::uint64_t frameCount(const AudioBuffer& buffer) noexcept {
  return buffer.mDataByteSize / (std::uint64_t{sizeof(float)} * buffer.mNumberChannels);
}

// A frame number as a float. A buffer holds fewer than 2^30 frames, so the number fits a signed
// 32-bit integer, whose conversion is cheap and gives the same float as the number's own.
float frameNumber(std::uint64_t frame) noexcept {
  return static_cast<float>(static_cast<std::int32_t>(frame));
}

// Where one tap channel's samples are: its first sample, the distance between frames and how
// many frames the buffer holds. No data means no samples.
struct Source {
  const float* data = nullptr;
  std::uint64_t stride = 0;
  std::uint64_t frames = 0;
};

// Tap channel `channel`, counted across the tap's buffers (those from `firstTapBuffer` on, each
// counting with or without data). No source when the tap has fewer channels or the buffer that
// holds it has no data.
Source tapChannel(const AudioBufferList& input, std::size_t firstTapBuffer,
                  std::uint64_t channel) noexcept {
  std::uint64_t before = 0;
  for (std::size_t index = firstTapBuffer; index < input.mNumberBuffers; ++index) {
    const AudioBuffer& buffer = input.mBuffers[index];
    const std::uint64_t width = buffer.mNumberChannels;
    if (channel < before + width) {
      if (buffer.mData == nullptr) return {};
      const float* samples = static_cast<const float*>(buffer.mData) + (channel - before);
      return {samples, width, frameCount(buffer)};
    }
    before += width;
  }
  return {};
}

// Whether the two channels of a stereo output buffer can take frames up to `end` straight from
// one interleaved stereo tap buffer: channel 1's samples sit right after channel 0's, and both
// have all those frames. The usual case, which then needs no mapping per sample.
bool isStereoCopy(const Source& left, const Source& right, std::uint64_t end) noexcept {
  return left.data != nullptr && left.stride == 2 && right.stride == 2 &&
         right.data == left.data + 1 && left.frames >= end && right.frames >= end;
}

}  // namespace

RealtimeGain::RealtimeGain(float amplitude) noexcept
    : target_(bitsOf(amplitude)), current_(bitsOf(amplitude)) {}

void RealtimeGain::setTarget(float amplitude) noexcept {
  target_.store(bitsOf(amplitude), relaxed);
}

float RealtimeGain::target() const noexcept {
  return floatOf(target_.load(relaxed));
}

bool RealtimeGain::heardSound() const noexcept {
  return heardSound_.load(relaxed);
}

float RealtimeGain::current() const noexcept {
  return floatOf(current_.load(relaxed));
}

// This file is compiled without floating-point contraction: the ramp is (j * step + start) *
// sample with each operation rounded on its own, and a fused multiply-add would round differently.
void RealtimeGain::processBuffers(const AudioBufferList& input, std::size_t firstTapBuffer,
                                  AudioBufferList& output) noexcept {
  // The next cycle starts from this cycle's goal whatever happens below, and a target written
  // meanwhile waits for the next cycle.
  const float start = floatOf(current_.load(relaxed));
  const float goal = floatOf(target_.load(relaxed));
  current_.store(bitsOf(goal), relaxed);
  const float delta = goal - start;

  // The heard test looks at the tapped samples before the gain, so a muted tap still proves that
  // it delivers sound; a NaN sample counts, negative zero doesn't. Once anything has been heard,
  // in this cycle or an earlier one, no sample needs looking at: only the callback sets the flag.
  const bool alreadyHeard = heardSound_.load(relaxed);
  bool heard = alreadyHeard;
  // Output channels are numbered across the buffers that are written.
  std::uint64_t base = 0;
  for (std::uint32_t index = 0; index < output.mNumberBuffers; ++index) {
    AudioBuffer& buffer = output.mBuffers[index];
    const std::uint64_t width = buffer.mNumberChannels;
    if (width == 0 || buffer.mData == nullptr) continue;
    const std::uint64_t frames = frameCount(buffer);
    // Each buffer ramps over its own frames, so all its channels follow one gain curve.
    const float step = frames == 0 ? 0.0f : delta / static_cast<float>(frames);
    float* const samples = static_cast<float*>(buffer.mData);

    for (std::uint64_t first = 0; first < frames; first += kBlock) {
      const std::uint64_t count = std::min(kBlock, frames - first);
      float gains[kBlock];
      for (std::uint64_t j = 0; j < count; ++j) {
        gains[j] = (frameNumber(first + j) * step) + start;
      }
      std::uint64_t channel = 0;
      if (width == 2) {
        const Source left = tapChannel(input, firstTapBuffer, base);
        const Source right = tapChannel(input, firstTapBuffer, base + 1);
        if (isStereoCopy(left, right, first + count)) {
          const float* const in = left.data + first * 2;
          float* const out = samples + first * 2;
          for (std::uint64_t i = 0; i < count * 2 && !heard; ++i) heard = in[i] != 0.0f;
          for (std::uint64_t j = 0; j < count; ++j) {
            out[2 * j] = gains[j] * in[2 * j];
            out[2 * j + 1] = gains[j] * in[2 * j + 1];
          }
          channel = 2;
        }
      }
      for (; channel < width; ++channel) {
        // A walk over the tap's few buffers; cheap next to the block's samples.
        const Source source = tapChannel(input, firstTapBuffer, base + channel);
        const std::uint64_t sounding =
            source.frames > first ? std::min(count, source.frames - first) : 0;
        float* const out = samples + first * width + channel;
        std::uint64_t j = 0;
        if (sounding != 0) {
          const float* const in = source.data + first * source.stride;
          for (; j < sounding && !heard; ++j) {
            const float sample = in[j * source.stride];
            heard = sample != 0.0f;
            out[j * width] = gains[j] * sample;
          }
          for (; j < sounding; ++j) out[j * width] = gains[j] * in[j * source.stride];
        }
        // Silence where the tap has nothing, so that no channel keeps stale data: still the gain
        // times a zero sample, as for any other sample.
        for (; j < count; ++j) out[j * width] = gains[j] * 0.0f;
      }
    }
    base += width;
  }

  // Only ever false to true, so the engine never sees the flag go back.
  if (heard && !alreadyHeard) heardSound_.store(true, relaxed);
}

}  // namespace velloran
