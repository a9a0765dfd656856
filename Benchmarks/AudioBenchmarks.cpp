// The real-time gain's cost per output sample, beside the plainest loop that writes the same
// output: every sample the tap has times one constant gain, silence in the other channels.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "SystemAudio/RealtimeGain.hpp"

namespace velloran {
namespace {

constexpr std::uint32_t kTapChannels = 2;

// One stereo tap buffer and one interleaved output buffer of `outputChannels`, as an I/O cycle
// of a route hands them over.
class Cycle {
 public:
  Cycle(std::uint32_t outputChannels, std::uint32_t frames)
      : tap_(kTapChannels * frames), output_(outputChannels * frames) {
    // Never zero, as while music plays.
    for (std::size_t index = 0; index < tap_.size(); ++index) {
      tap_[index] = 0.5f + 0.25f * std::sin(static_cast<float>(index) * 0.01f);
    }
    tapBuffer_ = {kTapChannels, static_cast<std::uint32_t>(tap_.size() * sizeof(float)),
                  tap_.data()};
    outputBuffer_ = {outputChannels, static_cast<std::uint32_t>(output_.size() * sizeof(float)),
                     output_.data()};
    input_ = {1, &tapBuffer_};
    outputList_ = {1, &outputBuffer_};
  }
  Cycle(const Cycle&) = delete;
  Cycle& operator=(const Cycle&) = delete;

  const AudioBufferList& input() const { return input_; }
  AudioBufferList& output() { return outputList_; }
  const float* tap() const { return tap_.data(); }
  float* outputSamples() { return output_.data(); }
  std::uint32_t outputChannels() const { return outputBuffer_.mNumberChannels; }
  std::int64_t outputSamplesPerCycle() const { return static_cast<std::int64_t>(output_.size()); }

 private:
  std::vector<float> tap_;
  std::vector<float> output_;
  AudioBuffer tapBuffer_;
  AudioBuffer outputBuffer_;
  AudioBufferList input_;
  AudioBufferList outputList_;
};

// Baseline: a frame at a time, no ramp, no heard test, no channel mapping.
void constantGain(benchmark::State& state, std::uint32_t outputChannels, std::uint32_t frames) {
  Cycle cycle(outputChannels, frames);
  float gain = 0.5f;
  benchmark::DoNotOptimize(gain);
  const float* tap = cycle.tap();
  float* out = cycle.outputSamples();
  const std::uint32_t width = cycle.outputChannels();
  for (auto _ : state) {
    for (std::uint32_t frame = 0; frame < frames; ++frame) {
      float* const row = out + frame * width;
      const float* const in = tap + frame * kTapChannels;
      for (std::uint32_t channel = 0; channel < kTapChannels; ++channel) {
        row[channel] = in[channel] * gain;
      }
      for (std::uint32_t channel = kTapChannels; channel < width; ++channel) row[channel] = 0.0f;
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * cycle.outputSamplesPerCycle());
}

// Every cycle ramps: the target flips between two amplitudes, as while a slider moves.
void processBuffers(benchmark::State& state, std::uint32_t outputChannels, std::uint32_t frames) {
  Cycle cycle(outputChannels, frames);
  RealtimeGain gain(0.5f);
  bool louder = false;
  for (auto _ : state) {
    gain.setTarget(louder ? 0.5f : 0.25f);
    louder = !louder;
    gain.processBuffers(cycle.input(), 0, cycle.output());
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(gain.heardSound());
  state.SetItemsProcessed(state.iterations() * cycle.outputSamplesPerCycle());
}

// Each case's baseline and gain next to each other in the report.
const bool registered = [] {
  for (const std::uint32_t outputChannels : {2u, 8u}) {
    for (const std::uint32_t frames : {128u, 512u, 4096u}) {
      const std::string name = "/stereoTapInto" + std::to_string(outputChannels) +
                               "Channels/frames:" + std::to_string(frames);
      benchmark::RegisterBenchmark(("constantGain" + name).c_str(), constantGain, outputChannels,
                                   frames);
      benchmark::RegisterBenchmark(("processBuffers" + name).c_str(), processBuffers,
                                   outputChannels, frames);
    }
  }
  return true;
}();

}  // namespace
}  // namespace velloran
