#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Platform/CoreAudio/AudioSystem.hpp"
#include "Platform/CoreAudio/AudioSystemScript.hpp"
#include "Tests/CoreAudio/TapSceneFixture.hpp"

namespace velloran {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t frames = 64;

bool anyAggregateRuns() {
  const auto aggregates = AudioSystemScript::aggregateDevices();
  return std::any_of(aggregates.begin(), aggregates.end(),
                     [](const auto& aggregate) { return aggregate.isRunning; });
}

class IOThread : public testing::TapScene {
 protected:
  void TearDown() override { AudioSystemScript::stopIOThread(); }

  // Waits until the I/O thread has played `cycles` more cycles on the speakers (the voice plays
  // a tone, so no two cycles are alike).
  [[nodiscard]] bool waitForCycles(int cycles) {
    for (int cycle = 0; cycle < cycles; ++cycle) {
      const auto before = AudioSystemScript::lastOutput(speakers);
      if (!testing::eventually([&] { return AudioSystemScript::lastOutput(speakers) != before; })) {
        return false;
      }
    }
    return true;
  }
};

TEST_F(IOThread, PlaysWhatTheBlocksWriteWhileTheScriptChangesTheSystem) {
  ASSERT_EQ(AudioSystem::deviceStart(aggregate, proc), AudioStatus::noError);
  EXPECT_TRUE(AudioSystemScript::lastOutput(speakers).empty());
  AudioSystemScript::startIOThread(frames, 1ms);
  EXPECT_THROW(AudioSystemScript::runIOCycle(speakers, frames), std::logic_error);

  // Whether the last cycle played `left` on the left channel, and half of it on the right.
  const auto plays = [&](float left) {
    return [&, left] {
      const auto output = AudioSystemScript::lastOutput(speakers);
      if (output.size() != 1 || output[0].size() != 2 * frames) return false;
      for (std::size_t frame = 0; frame < frames; ++frame) {
        if (output[0][2 * frame] != left || output[0][2 * frame + 1] != left / 2) return false;
      }
      return true;
    };
  };
  EXPECT_TRUE(testing::eventually(plays(voiceLevel + 2 * musicLevel)));
  AudioSystemScript::setSignal(music, AudioSignal::constant(0.0625f));
  EXPECT_TRUE(testing::eventually(plays(voiceLevel + 2 * 0.0625f)));
  AudioSystemScript::setCapturePermission(false);
  EXPECT_TRUE(testing::eventually(plays(voiceLevel)));
  ASSERT_EQ(AudioSystem::deviceStop(aggregate, proc), AudioStatus::noError);
  EXPECT_TRUE(testing::eventually(plays(voiceLevel + 0.0625f)));

  // A reset stops the thread before it clears the system.
  AudioSystemScript::reset();
  const auto device = AudioSystemScript::addDevice({.outputStreams = {1}});
  EXPECT_EQ(AudioSystemScript::runIOCycle(device, 2), (std::vector<std::vector<float>>{{0, 0}}));
}

// Stopping, destroying the procedure and destroying the device, each from another thread while
// the I/O thread is inside the block: the call returns only after the block has, and the block
// is not called again.
TEST_F(IOThread, EndingARouteFromAnotherThreadWaitsForTheBlockUnderWay) {
  const std::vector<std::pair<const char*, std::function<OSStatus()>>> endings = {
      {"stop", [&] { return AudioSystem::deviceStop(aggregate, proc); }},
      {"destroy the procedure", [&] { return AudioSystem::destroyIOProcID(aggregate, proc); }},
      {"destroy the device", [&] { return AudioSystem::destroyAggregateDevice(aggregate); }},
  };
  for (const auto& ending : endings) {
    SCOPED_TRACE(ending.first);
    AudioSystemScript::reset();
    build();
    AudioSystemScript::setSignal(voice, AudioSignal::tone(voiceLevel, 440));
    ASSERT_EQ(AudioSystem::destroyIOProcID(aggregate, proc), AudioStatus::noError);

    std::atomic<bool> ended{false};
    std::atomic<bool> first{true};
    std::atomic<bool> endedWhileInside{false};
    std::atomic<int> callsAfterEnd{0};
    std::promise<void> entered;
    ASSERT_EQ(AudioSystem::createIOProcIDWithBlock(
                  proc, aggregate, nullptr,
                  [&](const AudioTimeStamp&, const AudioBufferList&, const AudioTimeStamp&,
                      AudioBufferList&, const AudioTimeStamp&) {
                    if (ended.load()) callsAfterEnd += 1;
                    if (!first.exchange(false)) return;
                    entered.set_value();
                    // Stay inside until the other thread has ended the route and is waiting.
                    EXPECT_TRUE(testing::eventually([] { return !anyAggregateRuns(); }))
                        << "the route never ended";
                    endedWhileInside = ended.load();
                  }),
              AudioStatus::noError);
    ASSERT_EQ(AudioSystem::deviceStart(aggregate, proc), AudioStatus::noError);
    AudioSystemScript::startIOThread(frames, 100us);
    if (!testing::readyInTime(entered.get_future())) {
      AudioSystemScript::stopIOThread();
      FAIL() << "the block was never called";
    }

    std::thread ender([&] {
      EXPECT_EQ(ending.second(), AudioStatus::noError);
      ended = true;
    });
    ender.join();
    EXPECT_TRUE(waitForCycles(3)) << "the speakers stopped playing";
    AudioSystemScript::stopIOThread();
    EXPECT_FALSE(endedWhileInside);
    EXPECT_EQ(callsAfterEnd, 0);
  }
}

}  // namespace
}  // namespace velloran
