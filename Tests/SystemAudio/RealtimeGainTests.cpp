#include "SystemAudio/RealtimeGain.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "Platform/CoreAudio/AudioSystemScript.hpp"
#include "SystemAudio/AudioObject.hpp"
#include "SystemAudio/OutputRoute.hpp"
#include "Tests/CoreAudio/AudioSystemFixture.hpp"
#include "Tests/SystemAudio/HeapCalls.hpp"

namespace velloran {
namespace {

// What output samples hold before a cycle, to show which ones it wrote.
constexpr float kStale = 9.0f;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// One buffer of a list: its channel count and interleaved samples, and where a case needs them a
// byte size other than the samples' own, or no data at all.
struct TestBuffer {
  std::uint32_t channels = 0;
  std::vector<float> samples;
  bool hasData = true;
  std::optional<std::uint32_t> byteSize;
};

TestBuffer buffer(std::uint32_t channels, std::vector<float> samples) {
  return {channels, std::move(samples), true, std::nullopt};
}
TestBuffer stale(std::uint32_t channels, std::size_t frames) {
  return {channels, std::vector<float>(channels * frames, kStale), true, std::nullopt};
}
TestBuffer withoutData(std::uint32_t channels, std::size_t frames) {
  return {channels, std::vector<float>(channels * frames, kStale), false, std::nullopt};
}
TestBuffer withByteSize(std::uint32_t channels, std::size_t samples, std::uint32_t byteSize) {
  return {channels, std::vector<float>(samples, kStale), true, byteSize};
}

// A buffer list over samples it owns, as an I/O cycle hands it over.
class Buffers {
 public:
  explicit Buffers(std::vector<TestBuffer> contents) : contents_(std::move(contents)) {
    for (TestBuffer& each : contents_) {
      const auto ownSize = static_cast<std::uint32_t>(each.samples.size() * sizeof(float));
      buffers_.push_back({each.channels, each.byteSize.value_or(ownSize),
                          each.hasData ? each.samples.data() : nullptr});
    }
    list_ = {static_cast<std::uint32_t>(buffers_.size()), buffers_.data()};
  }
  Buffers(const Buffers&) = delete;
  Buffers& operator=(const Buffers&) = delete;

  AudioBufferList& list() { return list_; }
  std::vector<std::vector<float>> samples() const {
    std::vector<std::vector<float>> all;
    for (const TestBuffer& each : contents_) all.push_back(each.samples);
    return all;
  }

 private:
  std::vector<TestBuffer> contents_;
  std::vector<AudioBuffer> buffers_;
  AudioBufferList list_;
};

// Floats compared by bit pattern, so that 0 and -0 differ; any NaN matches any NaN.
MATCHER(SameFloat, "") {
  const float actual = std::get<0>(arg);
  const float expected = std::get<1>(arg);
  return (std::isnan(actual) && std::isnan(expected)) ||
         std::bit_cast<std::uint32_t>(actual) == std::bit_cast<std::uint32_t>(expected);
}

void expectSamples(const std::vector<std::vector<float>>& actual,
                   const std::vector<std::vector<float>>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t index = 0; index < actual.size(); ++index) {
    SCOPED_TRACE(::testing::Message() << "output buffer " << index);
    EXPECT_THAT(actual[index], ::testing::Pointwise(SameFloat(), expected[index]));
  }
}

TEST(RealtimeGainTests, OneCycleMapsTapChannelsOntoOutputChannels) {
  struct Case {
    const char* name;
    float start;
    float goal;
    std::vector<TestBuffer> input;
    std::size_t firstTapBuffer;
    std::vector<TestBuffer> output;
    std::vector<std::vector<float>> expected;
    bool heard;
  };
  // One case a row: gain, tap buffers, first tap buffer, output buffers, what they hold after.
  // clang-format off
  const std::vector<Case> cases = {
      {"constant gain", 0.5f, 0.5f,
       {buffer(2, {1, 2, 3, 4, 5, 6})}, 0,
       {stale(2, 3)},
       {{0.5f, 1, 1.5f, 2, 2.5f, 3}}, true},
      {"each buffer ramps over its own frames; two mono buffers share a stereo tap buffer",
       1, 0,
       {buffer(2, {1, -1, 1, -1, 1, -1, 1, -1})}, 0,
       {stale(1, 4), stale(1, 2)},
       {{1, 0.75f, 0.5f, 0.25f}, {-1, -0.5f}}, true},
      {"a buffer below one frame is not written but its channels count", 1, 0.5f,
       {buffer(3, {1, 2, 3, 4, 5, 6})}, 0,
       {withByteSize(2, 2, 7), stale(1, 2)},
       {{kStale, kStale}, {3, 4.5f}}, true},
      {"a partial frame at the end is not written", 0.5f, 0.5f,
       {buffer(2, {2, 4, 6, 8})}, 0,
       {withByteSize(2, 4, 12)},
       {{1, 2, kStale, kStale}}, true},
      {"buffers without channels or data are neither written nor counted", 0.5f, 0.5f,
       {buffer(2, {1, 2, 3, 4})}, 0,
       {buffer(0, {kStale, kStale}), withoutData(2, 2), stale(1, 2)},
       {{kStale, kStale}, {kStale, kStale, kStale, kStale}, {0.5f, 1.5f}}, true},
      {"stereo tap into eight channels", 0.5f, 0.5f,
       {buffer(2, {1, 2, 3, 4})}, 0,
       {stale(8, 2)},
       {{0.5f, 1, 0, 0, 0, 0, 0, 0, 1.5f, 2, 0, 0, 0, 0, 0, 0}}, true},
      {"a short tap buffer leaves the remaining frames silent", 0.5f, 0.5f,
       {buffer(2, {2, 4})}, 0,
       {stale(2, 3)},
       {{1, 2, 0, 0, 0, 0}}, true},
      {"a long tap buffer's extra frames are ignored", 0.5f, 0.5f,
       {buffer(1, {2, 4, 6, 8})}, 0,
       {stale(1, 2)},
       {{1, 2}}, true},
      {"tap channels counted across buffers, with or without data", 0.5f, 0.5f,
       {withoutData(1, 2), buffer(0, {}), buffer(1, {2, 4})}, 0,
       {stale(2, 2)},
       {{0, 1, 0, 2}}, true},
      {"buffers before the tap's are never read", 0.5f, 0.5f,
       {buffer(4, std::vector<float>(8, 1)), buffer(2, {0, 0, 0, 0})}, 1,
       {stale(2, 2)},
       {{0, 0, 0, 0}}, false},
      {"first tap buffer at the end of the list", 0.5f, 0.5f,
       {buffer(2, {1, 2, 3, 4})}, 1,
       {stale(2, 2)},
       {{0, 0, 0, 0}}, false},
      {"first tap buffer past the end of the list", 0.5f, 0.5f,
       {buffer(2, {1, 2, 3, 4})}, 7,
       {stale(2, 2)},
       {{0, 0, 0, 0}}, false},
      {"tap channels no output channel takes are not heard", 0.5f, 0.5f,
       {buffer(2, {0, 1, 0, 1})}, 0,
       {stale(1, 2)},
       {{0, 0}}, false},
      {"amplitude 0 plays silence but still hears the tap", 0, 0,
       {buffer(2, {0, 0, 0, 2})}, 0,
       {stale(2, 2)},
       {{0, 0, 0, 0}}, true},
      {"a NaN sample is heard", 0.5f, 0.5f,
       {buffer(2, {0, 0, 0, kNaN})}, 0,
       {stale(2, 2)},
       {{0, 0, 0, kNaN}}, true},
      {"a NaN sample is heard, mono", 0.5f, 0.5f,
       {buffer(1, {0, kNaN})}, 0,
       {stale(1, 2)},
       {{0, kNaN}}, true},
      {"negative zeros are not heard", 0.5f, 0.5f,
       {buffer(2, {-0.0f, -0.0f, -0.0f, -0.0f})}, 0,
       {stale(2, 2)},
       {{-0.0f, -0.0f, -0.0f, -0.0f}}, false},
      {"negative zeros are not heard, mono", 0.5f, 0.5f,
       {buffer(1, {-0.0f, -0.0f})}, 0,
       {stale(1, 2)},
       {{-0.0f, -0.0f}}, false},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RealtimeGain gain(c.start);
    gain.setTarget(c.goal);
    Buffers input(c.input);
    Buffers output(c.output);
    gain.processBuffers(input.list(), c.firstTapBuffer, output.list());
    expectSamples(output.samples(), c.expected);
    EXPECT_EQ(gain.heardSound(), c.heard);
    EXPECT_EQ(gain.current(), c.goal);
    EXPECT_EQ(gain.target(), c.goal);
  }
}

TEST(RealtimeGainTests, RampEndsOneStepShortAndTheNextCycleStartsAtTheGoal) {
  RealtimeGain gain(1);
  EXPECT_EQ(gain.current(), 1);
  EXPECT_EQ(gain.target(), 1);
  EXPECT_FALSE(gain.heardSound());

  gain.setTarget(0);
  Buffers sound({buffer(2, std::vector<float>(8, 1))});
  Buffers output({stale(2, 4)});
  gain.processBuffers(sound.list(), 0, output.list());
  expectSamples(output.samples(), {{1, 1, 0.75f, 0.75f, 0.5f, 0.5f, 0.25f, 0.25f}});
  EXPECT_EQ(gain.current(), 0);

  gain.processBuffers(sound.list(), 0, output.list());
  expectSamples(output.samples(), {std::vector<float>(8, 0)});

  // Once heard, always heard: silence later doesn't take the proof back.
  Buffers silence({buffer(2, std::vector<float>(8, 0))});
  gain.setTarget(1);
  gain.processBuffers(silence.list(), 0, output.list());
  EXPECT_TRUE(gain.heardSound());
  EXPECT_EQ(gain.current(), 1);
}

TEST(RealtimeGainTests, LongRampIsRoundedOperationByOperation) {
  // (j * step + start) * sample, each operation rounded on its own: a fused multiply-add or a
  // regrouped expression gives other samples for this ramp. The stereo buffer is long enough to
  // be worked through in pieces; the tap is silent at first, then has sound, then ends early.
  const float start = 0.1f;
  const float goal = 0.2f;
  constexpr std::size_t frames = 600;
  constexpr std::size_t firstSound = 200;
  constexpr std::size_t tapFrames = 300;
  const float step = (goal - start) / static_cast<float>(frames);
  std::vector<float> tap(2 * tapFrames, 0);
  for (std::size_t j = firstSound; j < tapFrames; ++j) {
    tap[2 * j] = 0.3f;
    tap[2 * j + 1] = -0.7f;
  }
  std::vector<float> expected;
  bool fusedDiffers = false;
  for (std::size_t j = 0; j < frames; ++j) {
    const float at = static_cast<float>(j);
    for (std::size_t channel = 0; channel < 2; ++channel) {
      const float sample = j < tapFrames ? tap[2 * j + channel] : 0.0f;
      expected.push_back(((at * step) + start) * sample);
      fusedDiffers = fusedDiffers || std::fma(at, step, start) * sample != expected.back();
    }
  }
  ASSERT_TRUE(fusedDiffers) << "the ramp no longer tells the two roundings apart";

  RealtimeGain gain(start);
  gain.setTarget(goal);
  Buffers input({buffer(2, tap)});
  Buffers output({stale(2, frames)});
  gain.processBuffers(input.list(), 0, output.list());
  expectSamples(output.samples(), {expected});
  EXPECT_TRUE(gain.heardSound());
}

// The cycle written down step by step, as plainly as it can be: for every output channel, its tap
// channel found by walking the tap's buffers, then every frame's sample times that frame's gain.
// Returns whether it heard anything; the cells are the caller's.
bool referenceCycle(float start, float goal, const AudioBufferList& input,
                    std::size_t firstTapBuffer, AudioBufferList& output) {
  const float delta = goal - start;
  bool heard = false;
  std::uint64_t base = 0;
  for (std::uint32_t index = 0; index < output.mNumberBuffers; ++index) {
    AudioBuffer& buffer = output.mBuffers[index];
    const std::uint32_t width = buffer.mNumberChannels;
    if (width == 0 || buffer.mData == nullptr) continue;
    const std::uint64_t frames = buffer.mDataByteSize / (4 * std::uint64_t{width});
    const float step = frames == 0 ? 0.0f : delta / static_cast<float>(frames);
    auto* const out = static_cast<float*>(buffer.mData);
    for (std::uint32_t channel = 0; channel < width; ++channel) {
      const std::uint64_t k = base + channel;
      const AudioBuffer* source = nullptr;
      std::uint64_t offset = 0;
      std::uint64_t before = 0;
      for (std::size_t tap = firstTapBuffer; tap < input.mNumberBuffers; ++tap) {
        const std::uint32_t tapWidth = input.mBuffers[tap].mNumberChannels;
        if (k < before + tapWidth) {
          if (input.mBuffers[tap].mData != nullptr) source = &input.mBuffers[tap];
          offset = k - before;
          break;
        }
        before += tapWidth;
      }
      for (std::uint64_t j = 0; j < frames; ++j) {
        float sample = 0;
        if (source != nullptr &&
            j < source->mDataByteSize / (4 * std::uint64_t{source->mNumberChannels})) {
          sample = static_cast<const float*>(source->mData)[j * source->mNumberChannels + offset];
        }
        if (sample != 0.0f) heard = true;
        const float at = static_cast<float>(j);
        const float product = at * step;
        const float gain = product + start;
        out[j * width + channel] = gain * sample;
      }
    }
    base += width;
  }
  return heard;
}

// Random layouts, each run for a few cycles (ramping and steady ones) through the gain and
// through the step-by-step rule above: every sample, the heard flag and the next start must be
// the same, bit for bit. The layouts favour the usual stereo route but reach every path: any
// channel counts, frame counts across the gain's blocks, short and long taps, partial frames,
// buffers without data, the device's own input buffers before the tap's.
TEST(RealtimeGainTests, EveryLayoutMatchesTheStepByStepRule) {
  std::mt19937 random(20240611);
  const auto below = [&](std::uint32_t bound) {
    return std::uniform_int_distribution<std::uint32_t>(0, bound - 1)(random);
  };
  const auto chance = [&](double probability) {
    return std::bernoulli_distribution(probability)(random);
  };
  // Samples as they come: mostly music, some zeros of either sign, now and then a NaN.
  const auto sample = [&] {
    switch (below(12)) {
      case 0:
        return 0.0f;
      case 1:
        return -0.0f;
      case 2:
        return below(4) == 0 ? kNaN : 1.0f;
      default:
        return std::uniform_real_distribution<float>(-1, 1)(random);
    }
  };
  // Amplitudes: the ones the engine writes most, arbitrary ones, and pairs whose difference is
  // too small to make a step.
  const std::vector<float> amplitudes = {0.0f, -0.0f, 1.0f, 0.5f, 0.1f, 0.7f, 1e-45f, 3e-45f};
  const auto amplitude = [&] {
    return chance(0.3) ? std::uniform_real_distribution<float>(0, 1)(random)
                       : amplitudes[below(static_cast<std::uint32_t>(amplitudes.size()))];
  };
  const std::vector<std::uint32_t> frameCounts = {0, 1, 2, 3, 255, 256, 257, 512, 700};
  const auto frames = [&] {
    return frameCounts[below(static_cast<std::uint32_t>(frameCounts.size()))] +
           (chance(0.2) ? below(4) : 0);
  };
  const auto makeBuffer = [&](std::uint32_t channels, std::uint32_t count, bool isOutput) {
    TestBuffer made{channels, std::vector<float>(std::size_t{channels} * count), true,
                    std::nullopt};
    for (float& each : made.samples) each = isOutput ? kStale : sample();
    if (chance(0.1)) made.hasData = false;
    // Now and then a byte size that ends in a partial frame.
    if (channels > 0 && count > 0 && chance(0.1)) {
      made.byteSize = static_cast<std::uint32_t>(made.samples.size() * sizeof(float)) - 4;
    }
    return made;
  };

  constexpr int layouts = 1500;
  for (int layout = 0; layout < layouts; ++layout) {
    std::vector<TestBuffer> input;
    std::vector<TestBuffer> output;
    const std::size_t firstTapBuffer = chance(0.7) ? 0 : below(3);
    if (chance(0.5)) {
      // A stereo route: stereo tap, stereo output, the device's own inputs before the tap.
      const std::uint32_t count = frames();
      for (std::size_t own = 0; own < firstTapBuffer; ++own)
        input.push_back(makeBuffer(1, count, false));
      input.push_back(makeBuffer(2, chance(0.8) ? count : frames(), false));
      output.push_back(makeBuffer(2, count, true));
    } else {
      const std::uint32_t inputs = 1 + below(4);
      for (std::uint32_t each = 0; each < inputs; ++each) {
        input.push_back(makeBuffer(below(5), frames(), false));
      }
      const std::uint32_t outputs = 1 + below(3);
      for (std::uint32_t each = 0; each < outputs; ++each) {
        output.push_back(makeBuffer(below(9), frames(), true));
      }
    }

    RealtimeGain gain(amplitude());
    float current = gain.current();
    bool heard = false;
    for (int cycle = 0; cycle < 3; ++cycle) {
      SCOPED_TRACE(::testing::Message() << "layout " << layout << ", cycle " << cycle);
      // Ramping, or steady: the target left where the last cycle ended.
      if (cycle == 0 || chance(0.5)) gain.setTarget(amplitude());
      const float goal = gain.target();
      Buffers in(input);
      Buffers actual(output);
      Buffers expected(output);
      gain.processBuffers(in.list(), firstTapBuffer, actual.list());
      heard = referenceCycle(current, goal, in.list(), firstTapBuffer, expected.list()) || heard;
      current = goal;
      expectSamples(actual.samples(), expected.samples());
      ASSERT_EQ(gain.heardSound(), heard);
      ASSERT_EQ(std::bit_cast<std::uint32_t>(gain.current()),
                std::bit_cast<std::uint32_t>(current));
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// Where the heap calls below go, so that the compiler cannot drop a pair of them as unused.
void* volatile heapSink = nullptr;

void escapeAndFree(void* memory) {
  heapSink = memory;
  std::free(heapSink);
}

TEST(RealtimeGainTests, TheHeapCounterSeesEveryKindOfAllocation) {
  const std::vector<std::pair<const char*, void (*)()>> kinds = {
      {"new and delete",
       [] {
         heapSink = new int(1);
         delete static_cast<int*>(heapSink);
       }},
      {"a vector", [] { heapSink = std::vector<float>(4).data(); }},
      {"malloc and free", [] { escapeAndFree(std::malloc(8)); }},
      {"calloc", [] { escapeAndFree(std::calloc(2, 8)); }},
      {"realloc", [] { escapeAndFree(std::realloc(nullptr, 8)); }},
      {"aligned_alloc", [] { escapeAndFree(std::aligned_alloc(64, 64)); }},
      {"posix_memalign",
       [] {
         void* memory = nullptr;
         if (::posix_memalign(&memory, 64, 64) == 0) escapeAndFree(memory);
       }},
  };
  for (const auto& [name, allocate] : kinds) {
    testing::HeapCallCounter counter;
    allocate();
    EXPECT_GT(counter.count(), 0) << name << " went unnoticed";
  }
}

// Cycles over every kind of layout, each ramping and then steady: the stereo and the other
// straight copies, the channel mapping with its silence, and buffers that are skipped.
TEST(RealtimeGainTests, ProcessingNeverTouchesTheHeap) {
  struct Case {
    const char* name;
    std::vector<TestBuffer> input;
    std::size_t firstTapBuffer;
    std::vector<TestBuffer> output;
  };
  const std::vector<Case> cases = {
      {"stereo tap onto a stereo stream",
       {buffer(2, std::vector<float>(1024, 0.5f))},
       0,
       {stale(2, 512)}},
      {"after the device's own input stream",
       {stale(1, 512), buffer(2, std::vector<float>(1024, 1))},
       1,
       {stale(2, 512)}},
      {"mono onto mono", {buffer(1, std::vector<float>(300, 1))}, 0, {stale(1, 300)}},
      {"mapped channels and silence",
       {buffer(2, std::vector<float>(6, 0)), withoutData(1, 3), buffer(2, {1, 2, 3, 4})},
       1,
       {stale(8, 3), withoutData(2, 3), stale(1, 3), withByteSize(2, 2, 4)}},
      {"no tap at all", {buffer(2, {1, 2, 3, 4})}, 9, {stale(2, 2)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RealtimeGain gain(1);
    Buffers input(c.input);
    Buffers output(c.output);
    testing::HeapCallCounter counter;
    gain.setTarget(0.5f);
    gain.processBuffers(input.list(), c.firstTapBuffer, output.list());
    gain.processBuffers(input.list(), c.firstTapBuffer, output.list());
    EXPECT_EQ(counter.count(), 0);
  }
}

// The block a route registers is what the I/O thread calls: it, and everything it calls, must not
// touch the heap either. Driven directly, on buffers of the test's own, so that only the block's
// own work is counted.
TEST(RealtimeGainTests, TheRoutesIOBlockNeverTouchesTheHeap) {
  testing::PristineAudioSystem audio;
  const auto speakers =
      AudioSystemScript::addDevice({.uid = "Speakers", .inputStreams = {1}, .outputStreams = {2}});
  auto gain = std::make_shared<RealtimeGain>(1.0f);
  const OutputRoute route("tap-uid", AudioObject{speakers}, gain);
  const AudioDeviceIOBlock block = AudioSystemScript::ioBlock(route.device().id, route.ioProc());
  ASSERT_TRUE(block);

  // The speakers' own input stream, then the tap.
  Buffers input({buffer(1, std::vector<float>(512, 0.5f)), buffer(2, std::vector<float>(1024, 1))});
  Buffers output({stale(2, 512)});
  const AudioTimeStamp time;
  {
    testing::HeapCallCounter counter;
    gain->setTarget(0.5f);
    block(time, input.list(), time, output.list(), time);
    block(time, input.list(), time, output.list(), time);
    EXPECT_EQ(counter.count(), 0);
  }
  // It did process the cycles: the second one played the tap at the steady gain.
  expectSamples(output.samples(), {std::vector<float>(1024, 0.5f)});
  EXPECT_TRUE(gain->heardSound());
}

TEST(RealtimeGainTests, EngineAndIOThreadShareTheCells) {
  // The engine keeps writing targets and reading the heard flag while the I/O thread runs
  // cycles; silent at first, then sound. Every cycle must start at an amplitude the engine wrote,
  // and the heard flag, once seen, must stay.
  constexpr std::array<float, 4> amplitudes = {0, 0.25f, 0.5f, 1};
  constexpr int cycles = 4000;
  auto gain = std::make_shared<RealtimeGain>(1.0f);
  std::atomic<bool> ioDone{false};
  int foreignStarts = 0;
  std::thread io([&, gain] {
    Buffers silence({buffer(2, std::vector<float>(64, 0))});
    Buffers sound({buffer(2, std::vector<float>(64, 1))});
    Buffers output({stale(2, 32)});
    const auto* played = static_cast<const float*>(output.list().mBuffers[0].mData);
    for (int cycle = 0; cycle < cycles; ++cycle) {
      const bool loud = cycle >= cycles / 2;
      gain->processBuffers(loud ? sound.list() : silence.list(), 0, output.list());
      // With samples of 1, the first frame plays the cycle's starting amplitude itself.
      if (loud && std::find(amplitudes.begin(), amplitudes.end(), played[0]) == amplitudes.end()) {
        ++foreignStarts;
      }
    }
    ioDone.store(true);
  });

  bool heardBeforeDone = false;
  int forgotten = 0;
  for (std::size_t write = 0; !ioDone.load(); ++write) {
    gain->setTarget(amplitudes[write % amplitudes.size()]);
    const bool heard = gain->heardSound();
    if (heardBeforeDone && !heard) ++forgotten;
    heardBeforeDone = heardBeforeDone || heard;
    EXPECT_NE(std::find(amplitudes.begin(), amplitudes.end(), gain->current()), amplitudes.end());
  }
  io.join();

  EXPECT_EQ(foreignStarts, 0);
  EXPECT_EQ(forgotten, 0);
  EXPECT_TRUE(gain->heardSound());
}

}  // namespace
}  // namespace velloran
