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
#include <thread>
#include <utility>
#include <vector>

// The real-time path must never touch the heap. Every allocation and release of this program goes
// through these replacements, which count the calls a thread makes while it has asked them to.
namespace {
thread_local bool countingHeapCalls = false;
thread_local int heapCalls = 0;

void noteHeapCall() noexcept {
  if (countingHeapCalls) ++heapCalls;
}

void* allocate(std::size_t size, std::size_t alignment) {
  noteHeapCall();
  const std::size_t rounded =
      (std::max<std::size_t>(size, 1) + alignment - 1) / alignment * alignment;
  void* memory = alignment <= alignof(std::max_align_t) ? std::malloc(rounded)
                                                        : std::aligned_alloc(alignment, rounded);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}

void release(void* memory) noexcept {
  if (memory == nullptr) return;
  noteHeapCall();
  std::free(memory);
}
}  // namespace

void* operator new(std::size_t size) {
  return allocate(size, alignof(std::max_align_t));
}
void* operator new[](std::size_t size) {
  return allocate(size, alignof(std::max_align_t));
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  return allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size, alignof(std::max_align_t));
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return ::operator new(size, tag);
}
void operator delete(void* memory) noexcept {
  release(memory);
}
void operator delete[](void* memory) noexcept {
  release(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
  release(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
  release(memory);
}
void operator delete(void* memory, std::align_val_t) noexcept {
  release(memory);
}
void operator delete[](void* memory, std::align_val_t) noexcept {
  release(memory);
}
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept {
  release(memory);
}
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept {
  release(memory);
}
void operator delete(void* memory, const std::nothrow_t&) noexcept {
  release(memory);
}
void operator delete[](void* memory, const std::nothrow_t&) noexcept {
  release(memory);
}

namespace velloran {
namespace {

// What output samples hold before a cycle, to show which ones it wrote.
constexpr float kStale = 9.0f;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Counts this thread's heap calls while it lives.
class HeapCallCounter {
 public:
  HeapCallCounter() {
    heapCalls = 0;
    countingHeapCalls = true;
  }
  ~HeapCallCounter() { countingHeapCalls = false; }
  HeapCallCounter(const HeapCallCounter&) = delete;
  HeapCallCounter& operator=(const HeapCallCounter&) = delete;

  int count() const { return heapCalls; }
};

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
    SCOPED_TRACE(testing::Message() << "output buffer " << index);
    EXPECT_THAT(actual[index], testing::Pointwise(SameFloat(), expected[index]));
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

TEST(RealtimeGainTests, ProcessingNeverTouchesTheHeap) {
  {
    HeapCallCounter counter;
    delete new int(1);
    ASSERT_EQ(counter.count(), 2) << "the replaced operators no longer count";
  }
  RealtimeGain gain(1);
  gain.setTarget(0.5f);
  Buffers input({buffer(2, std::vector<float>(6, 0)), withoutData(1, 3), buffer(2, {1, 2, 3, 4})});
  Buffers output({stale(8, 3), withoutData(2, 3), stale(1, 3), withByteSize(2, 2, 4)});
  HeapCallCounter counter;
  gain.processBuffers(input.list(), 1, output.list());
  gain.processBuffers(input.list(), 9, output.list());
  EXPECT_EQ(counter.count(), 0);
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
