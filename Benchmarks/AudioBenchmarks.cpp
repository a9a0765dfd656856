// The real-time gain's cost per cycle of a stereo route, beside two references that move the same
// bytes in the same run: a memcpy, and a vectorised multiply by a constant. The gain is measured in
// the cycle that runs almost all the time (steady: no ramp) and in the cycle that ramps towards a
// new target (while a slider moves). After the usual report, a table gives each case's throughput
// as a ratio to each reference.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Benchmarks/FastestRunReporter.hpp"
#include "Benchmarks/SampleKernels.hpp"
#include "SystemAudio/RealtimeGain.hpp"

namespace velloran {
namespace {

constexpr std::uint32_t kChannels = 2;
constexpr std::uint32_t kFrameCounts[] = {128, 512, 4096};

// One stereo tap buffer and one stereo output buffer, as an I/O cycle of a route hands them over.
// Both live in one allocation, the output a quarter page and a cache line past the tap's end, so
// that no load from the tap falls on the 4 KiB offset of a store just made to the output (which
// would make the load wait for the store). Every case of one frame count uses the very same cycle
// (`cycleOf`), so that the cases differ in their code only, never in where their samples are.
class Cycle {
 public:
  explicit Cycle(std::uint32_t frames)
      : samples_(std::size_t{kChannels} * frames),
        storage_(2 * samples_ + kGap),
        tap_(storage_.data()),
        output_(storage_.data() + samples_ + kGap) {
    // Never zero, as while music plays.
    for (std::size_t index = 0; index < samples_; ++index) {
      tap_[index] = 0.5f + 0.25f * std::sin(static_cast<float>(index) * 0.01f);
    }
    const auto bytes = static_cast<std::uint32_t>(samples_ * sizeof(float));
    tapBuffer_ = {kChannels, bytes, tap_};
    outputBuffer_ = {kChannels, bytes, output_};
    input_ = {1, &tapBuffer_};
    outputList_ = {1, &outputBuffer_};
  }
  Cycle(const Cycle&) = delete;
  Cycle& operator=(const Cycle&) = delete;

  const AudioBufferList& input() const { return input_; }
  AudioBufferList& output() { return outputList_; }
  const float* tap() const { return tap_; }
  float* outputSamples() { return output_; }
  std::size_t samples() const { return samples_; }

 private:
  static constexpr std::size_t kGap = (1024 + 64) / sizeof(float);

  std::size_t samples_;
  std::vector<float> storage_;
  float* tap_;
  float* output_;
  AudioBuffer tapBuffer_;
  AudioBuffer outputBuffer_;
  AudioBufferList input_;
  AudioBufferList outputList_;
};

Cycle& cycleOf(std::uint32_t frames) {
  static std::map<std::uint32_t, std::unique_ptr<Cycle>> cycles;
  auto& cycle = cycles[frames];
  if (!cycle) cycle = std::make_unique<Cycle>(frames);
  return *cycle;
}

void countSamples(benchmark::State& state, const Cycle& cycle) {
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(cycle.samples()));
}

void memcpyReference(benchmark::State& state, std::uint32_t frames) {
  Cycle& cycle = cycleOf(frames);
  for (auto _ : state) {
    bench::copySamples(cycle.tap(), cycle.outputSamples(), cycle.samples());
    benchmark::ClobberMemory();
  }
  countSamples(state, cycle);
}

void multiplyReference(benchmark::State& state, std::uint32_t frames) {
  Cycle& cycle = cycleOf(frames);
  float gain = 0.5f;
  benchmark::DoNotOptimize(gain);
  for (auto _ : state) {
    bench::scaleSamples(cycle.tap(), cycle.outputSamples(), cycle.samples(), gain);
    benchmark::ClobberMemory();
  }
  countSamples(state, cycle);
}

// No ramp: the target stays where the last cycle ended.
void steadyGain(benchmark::State& state, std::uint32_t frames) {
  Cycle& cycle = cycleOf(frames);
  RealtimeGain gain(0.5f);
  for (auto _ : state) {
    gain.processBuffers(cycle.input(), 0, cycle.output());
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(gain.heardSound());
  countSamples(state, cycle);
}

// Every cycle ramps: the target flips between two amplitudes.
void rampingGain(benchmark::State& state, std::uint32_t frames) {
  Cycle& cycle = cycleOf(frames);
  RealtimeGain gain(0.5f);
  bool louder = false;
  for (auto _ : state) {
    gain.setTarget(louder ? 0.5f : 0.25f);
    louder = !louder;
    gain.processBuffers(cycle.input(), 0, cycle.output());
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(gain.heardSound());
  countSamples(state, cycle);
}

std::string caseName(const char* kind, std::uint32_t frames) {
  return std::string(kind) + "/stereo/frames:" + std::to_string(frames);
}

// The usual console report, plus the CPU time per cycle of every case it saw.
class RatioReporter : public FastestRunReporter {
 public:
  RatioReporter() : FastestRunReporter([](const Run& run) { return run.GetAdjustedCPUTime(); }) {}

  // Throughput of each gain case as a multiple of each reference's: the reference's time per
  // cycle over the case's.
  void printRatios() const {
    std::printf("\nthroughput relative to the references (higher is better)\n");
    std::printf("%-32s %10s %10s %6s\n", "case", "/ multiply", "/ memcpy", "goal");
    for (const std::uint32_t frames : kFrameCounts) {
      for (const auto& [kind, goal] :
           {std::pair{"steadyGain", 0.8}, std::pair{"rampingGain", 0.5}}) {
        const double time = fastest(caseName(kind, frames));
        const double multiply = fastest(caseName("multiplyReference", frames));
        const double copy = fastest(caseName("memcpyReference", frames));
        if (time <= 0 || multiply <= 0 || copy <= 0) continue;
        std::printf("%-32s %10.2f %10.2f %6.1f\n", caseName(kind, frames).c_str(), multiply / time,
                    copy / time, goal);
      }
    }
  }
};

// Each frame count's references and gain cases next to each other in the report.
void registerAll() {
  for (const std::uint32_t frames : kFrameCounts) {
    benchmark::RegisterBenchmark(caseName("memcpyReference", frames).c_str(), memcpyReference,
                                 frames);
    benchmark::RegisterBenchmark(caseName("multiplyReference", frames).c_str(), multiplyReference,
                                 frames);
    benchmark::RegisterBenchmark(caseName("steadyGain", frames).c_str(), steadyGain, frames);
    benchmark::RegisterBenchmark(caseName("rampingGain", frames).c_str(), rampingGain, frames);
  }
}

}  // namespace
}  // namespace velloran

int main(int argc, char** argv) {
  return velloran::runReportingRatios<velloran::RatioReporter>(argc, argv, velloran::registerAll);
}
