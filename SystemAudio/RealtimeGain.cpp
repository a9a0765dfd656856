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

// Whether an output buffer of `width` channels takes all of them, for all its `frames`, from one
// tap buffer of the same layout: its first channel at the tap buffer's start, its last one
// `width` - 1 samples later, and at least as many frames. Then output sample i is tap sample i
// times the frame's gain, with no mapping per sample. The usual case: a stereo tap played on a
// stereo output stream.
bool isStraightCopy(const Source& first, const Source& last, std::uint64_t width,
                    std::uint64_t frames) noexcept {
  return first.data != nullptr && first.stride == width && last.stride == width &&
         last.data == first.data + (width - 1) && first.frames >= frames;
}

// Whether any of the samples is not zero: a NaN counts, negative zero doesn't.
bool anyHeard(const float* samples, std::uint64_t count) noexcept {
  for (std::uint64_t i = 0; i < count; ++i) {
    if (samples[i] != 0.0f) return true;
  }
  return false;
}

// One gain for every sample: the loop the compiler turns into vector multiplies. The two loops
// of a straight copy are kept out of line, so that each gets all the registers to itself rather
// than reloading its pointers from the stack in every iteration.
[[gnu::noinline]] void scale(const float* in, float* out, std::uint64_t count,
                             float gain) noexcept {
  for (std::uint64_t i = 0; i < count; ++i) out[i] = gain * in[i];
}

// The ramp's gain for frames `first` to `first` + `count` - 1: (j * step) + start, each operation
// rounded on its own.
void rampGains(float* gains, std::uint64_t first, std::uint64_t count, float start,
               float step) noexcept {
  // Frame numbers counted in 32 bits, as frameNumber converts them, so that the vectorised loop
  // converts four at a time.
  const auto base = static_cast<std::int32_t>(first);
  const auto end = static_cast<std::int32_t>(count);
  for (std::int32_t j = 0; j < end; ++j) {
    gains[j] = (static_cast<float>(base + j) * step) + start;
  }
}

// A straight copy of `frames` frames of `width` channels at the ramp's gains, a block of frames
// at a time.
[[gnu::noinline]] void rampStraight(const float* in, float* out, std::uint64_t width,
                                    std::uint64_t frames, float start, float step) noexcept {
  float gains[kBlock];
  for (std::uint64_t first = 0; first < frames; first += kBlock) {
    const std::uint64_t count = std::min(kBlock, frames - first);
    rampGains(gains, first, count, start, step);
    const float* const from = in + first * width;
    float* const to = out + first * width;
    if (width == 2) {
      for (std::uint64_t j = 0; j < count; ++j) {
        to[2 * j] = gains[j] * from[2 * j];
        to[2 * j + 1] = gains[j] * from[2 * j + 1];
      }
    } else {
      for (std::uint64_t j = 0; j < count; ++j) {
        for (std::uint64_t c = 0; c < width; ++c) {
          to[j * width + c] = gains[j] * from[j * width + c];
        }
      }
    }
  }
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
    // A buffer below one frame is not written, but its channels still count.
    if (frames == 0) {
      base += width;
      continue;
    }
    // Each buffer ramps over its own frames, so all its channels follow one gain curve.
    const float step = delta / static_cast<float>(frames);
    float* const samples = static_cast<float*>(buffer.mData);

    const Source first = tapChannel(input, firstTapBuffer, base);
    const Source last = tapChannel(input, firstTapBuffer, base + width - 1);
    if (isStraightCopy(first, last, width, frames)) {
      const std::uint64_t count = frames * width;
      if (!heard) heard = anyHeard(first.data, count);
      if (step == 0.0f) {
        // No ramp this cycle (the usual case): every frame's gain is the first frame's. With a
        // step of either zero, j * step is that zero for every j, so the sum is the same too.
        scale(first.data, samples, count, (frameNumber(0) * step) + start);
      } else {
        rampStraight(first.data, samples, width, frames, start, step);
      }
      base += width;
      continue;
    }

    for (std::uint64_t firstFrame = 0; firstFrame < frames; firstFrame += kBlock) {
      const std::uint64_t count = std::min(kBlock, frames - firstFrame);
      float gains[kBlock];
      rampGains(gains, firstFrame, count, start, step);
      for (std::uint64_t channel = 0; channel < width; ++channel) {
        // A walk over the tap's few buffers; cheap next to the block's samples.
        const Source source = tapChannel(input, firstTapBuffer, base + channel);
        const std::uint64_t sounding =
            source.frames > firstFrame ? std::min(count, source.frames - firstFrame) : 0;
        float* const out = samples + firstFrame * width + channel;
        std::uint64_t j = 0;
        if (sounding != 0) {
          const float* const in = source.data + firstFrame * source.stride;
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
