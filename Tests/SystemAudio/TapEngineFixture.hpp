#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "Concurrency/AsyncStream.hpp"
#include "Concurrency/Clock.hpp"
#include "Concurrency/Task.hpp"
#include "Platform/CoreAudio/AudioSystemScript.hpp"
#include "SystemAudio/ProcessMonitor.hpp"
#include "SystemAudio/TapEngine.hpp"
#include "Tests/Concurrency/ConcurrencyFixture.hpp"
#include "Tests/CoreAudio/AudioSystemFixture.hpp"
#include "Tests/SystemAudio/ResolverTable.hpp"

namespace velloran::testing {

// A tap engine of its own on a pristine emulated audio system, with a process monitor that
// attributes processes from a ResolverTable and a clock that moves only when the test says so. At
// the end every adjusted volume goes back to unity and the test waits until the engine's and the
// monitor's tasks are gone, so that none of them reaches into the next test's audio system.
class TapEngineTest : public ConcurrencyTest {
 protected:
  static constexpr std::int32_t ownPID = 4242;

  void TearDown() override {
    apps->release();
    if (engine) {
      const auto adjusted = inspect().volumes;
      for (const auto& entry : adjusted) setVolume(entry.first, Volume::unity);
    }
    const std::weak_ptr<TapEngine> engineGone = engine;
    const std::weak_ptr<ProcessMonitor> monitorGone = monitor;
    engine.reset();
    monitor.reset();
    EXPECT_TRUE(eventually([&] { return engineGone.expired() && monitorGone.expired(); }))
        << "a monitoring or watch task never ended";
    ConcurrencyTest::TearDown();
  }

  // Runs `step` with the engine on the engine's executor and gives back its result.
  template <class Step>
  std::invoke_result_t<Step&, TapEngine&> onEngine(Step step) {
    using Result = std::invoke_result_t<Step&, TapEngine&>;
    auto body = [](std::shared_ptr<TapEngine> target, Step work) -> Task<Result> {
      co_await hopTo(target->executor());
      co_return work(*target);
    };
    return run(body(engine, std::move(step)));
  }

  void setVolume(const AppID& app, const Volume& volume) {
    onEngine([app, volume](TapEngine& target) { target.setVolume(volume, app); });
  }
  TapEngine::Inspection inspect() {
    return onEngine([](TapEngine& target) { return target.inspect(); });
  }

  // Serves the loop until `condition` holds. It gives up after a bound far beyond any run of the
  // suite, so that a lost update fails the test instead of hanging it; the bound is no timing
  // expectation.
  bool eventually(const std::function<bool()>& condition) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > giveUp) return false;
      loop->drain();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // One second of the engine's timer: waits until the timer sleeps, moves the clock, and waits
  // until the timer sleeps again, which it does only once its tick has run.
  [[nodiscard]] bool tick() {
    if (!eventually([&] { return clock->pendingTimers() == 1; })) return false;
    clock->advance(std::chrono::seconds(1));
    return eventually([&] { return clock->pendingTimers() == 1; });
  }

  // The stream's next value, or none when none came within the bound of `eventually`.
  template <class T>
  std::optional<T> next(AsyncStream<T>& stream) {
    auto read = [](AsyncStream<T>& source) -> Task<std::optional<T>> {
      co_return co_await source.next();
    };
    auto reader = spawn(loop, read(stream));
    if (!eventually([&] { return reader.isDone(); })) {
      reader.cancel();
      loop->runUntil([&] { return reader.isDone(); });
    }
    return reader.result();
  }

  // Waits until the engine holds a tap for exactly these applications.
  [[nodiscard]] bool tapsFor(const std::vector<AppID>& expected) {
    return eventually([&] {
      const auto taps = inspect().taps;
      if (taps.size() != expected.size()) return false;
      for (const auto& app : expected) {
        if (!taps.contains(app)) return false;
      }
      return true;
    });
  }

  // An output device with one stereo output stream.
  static AudioObjectID addSpeakers(const std::string& uid,
                                   std::vector<std::uint32_t> inputStreams = {}) {
    return AudioSystemScript::addDevice(
        {.uid = uid, .inputStreams = std::move(inputStreams), .outputStreams = {2}});
  }

  // A process of `app` playing a constant 1.0 (on the left channel; half of it on the right).
  AudioObjectID addPlayer(std::int32_t pid, const AppID& app, bool isPlaying = true) {
    apps->attribute(
        pid, {app, app.rawValue(), URL::fileURL("/Applications/" + app.rawValue() + ".app", true)});
    return AudioSystemScript::addProcess({.pid = pid,
                                          .bundleID = app.rawValue(),
                                          .isRunningOutput = isPlaying,
                                          .signal = AudioSignal::constant(1.0f)});
  }

  // What the device plays once any ramp towards a new gain is over: the second of two cycles.
  static std::vector<float> settledOutput(AudioObjectID device) {
    AudioSystemScript::runIOCycle(device, 16);
    const auto buffers = AudioSystemScript::runIOCycle(device, 16);
    return buffers.empty() ? std::vector<float>{} : buffers.front();
  }

  PristineAudioSystem audio;
  std::shared_ptr<ResolverTable> apps = std::make_shared<ResolverTable>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<ProcessMonitor> monitor =
      ProcessMonitor::make(ResolverTable::function(apps), ownPID);
  std::shared_ptr<TapEngine> engine = TapEngine::make(monitor, clock);
};

// Every frame of a stereo buffer plays `left` on the left channel and half of it on the right, as
// a signal at that level does: a swap of the channels, or one channel played on both, fails.
// Readable when a comparison fails.
inline ::testing::AssertionResult playsStereo(const std::vector<float>& samples, float left) {
  if (samples.empty() || samples.size() % 2 != 0) {
    return ::testing::AssertionFailure() << samples.size() << " samples, not stereo frames";
  }
  for (std::size_t index = 0; index < samples.size(); ++index) {
    const float expected = index % 2 == 0 ? left : left / 2;
    if (samples[index] != expected) {
      return ::testing::AssertionFailure()
             << (index % 2 == 0 ? "left" : "right") << " sample of frame " << index / 2 << " is "
             << samples[index] << ", not " << expected;
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace velloran::testing
