#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/CoreAudio/AudioSystem.hpp"
#include "Platform/CoreAudio/AudioSystemScript.hpp"
#include "Platform/CoreAudio/TapDescription.hpp"
#include "SystemAudio/OutputRoute.hpp"
#include "Tests/CoreAudio/AudioSystemFixture.hpp"

namespace velloran::testing {

// What a block saw of one buffer.
struct SeenBuffer {
  std::uint32_t channels = 0;
  std::uint32_t byteSize = 0;
  bool hasData = false;
  // Its first sample; 0 without data.
  float first = 0;

  friend bool operator==(const SeenBuffer&, const SeenBuffer&) = default;
};

inline std::vector<SeenBuffer> seen(const AudioBufferList& list) {
  std::vector<SeenBuffer> buffers;
  for (std::uint32_t index = 0; index < list.mNumberBuffers; ++index) {
    const auto& buffer = list.mBuffers[index];
    const bool hasData = buffer.mData != nullptr && buffer.mDataByteSize >= sizeof(float);
    buffers.push_back({buffer.mNumberChannels, buffer.mDataByteSize, buffer.mData != nullptr,
                       hasData ? *static_cast<const float*>(buffer.mData) : 0.0f});
  }
  return buffers;
}

// I/O blocks that write down what each cycle handed them and play one input buffer on the output
// buffers, channel by channel and frame by frame, times a fixed factor (silence on channels and
// frames the input buffer does not have), as a route does.
class BlockLog {
 public:
  struct Cycle {
    std::vector<SeenBuffer> input;
    std::vector<SeenBuffer> output;
    // Whether every output sample held the emulation's stale data when the block was called.
    bool outputWasStale = true;
  };

  AudioDeviceIOBlock block(std::size_t playedBuffer, float factor) {
    return [this, playedBuffer, factor](const AudioTimeStamp&, const AudioBufferList& input,
                                        const AudioTimeStamp&, AudioBufferList& output,
                                        const AudioTimeStamp&) {
      Cycle cycle{seen(input), seen(output), true};
      const AudioBuffer* played =
          playedBuffer < input.mNumberBuffers ? &input.mBuffers[playedBuffer] : nullptr;
      if (played != nullptr && (played->mData == nullptr || played->mNumberChannels == 0)) {
        played = nullptr;
      }
      for (std::uint32_t index = 0; index < output.mNumberBuffers; ++index) {
        auto& buffer = output.mBuffers[index];
        auto* samples = static_cast<float*>(buffer.mData);
        if (samples == nullptr || buffer.mNumberChannels == 0) continue;
        const std::size_t width = buffer.mNumberChannels;
        const std::size_t count = buffer.mDataByteSize / sizeof(float);
        for (std::size_t i = 0; i < count; ++i) {
          if (samples[i] != AudioSystemScript::staleSample) cycle.outputWasStale = false;
          const std::size_t frame = i / width;
          const std::size_t channel = i % width;
          float sample = 0;
          if (played != nullptr && channel < played->mNumberChannels) {
            const std::size_t at = frame * played->mNumberChannels + channel;
            if (at < played->mDataByteSize / sizeof(float)) {
              sample = static_cast<const float*>(played->mData)[at];
            }
          }
          samples[i] = factor * sample;
        }
      }
      std::lock_guard lock(mutex_);
      cycles_.push_back(std::move(cycle));
    };
  }

  std::vector<Cycle> cycles() const {
    std::lock_guard lock(mutex_);
    return cycles_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Cycle> cycles_;
};

// Speakers with one mono input stream and one stereo output stream, the default output; a
// process "music" playing 0.25 and a process "voice" playing 0.125 (on the left channel; half of
// that on the right); a private tap of music that mutes it while tapped, an aggregate device of
// the speakers and the tap, and one I/O procedure on it, not started, that plays the tap at twice
// its level.
class TapScene : public ::testing::Test {
 protected:
  static constexpr float musicLevel = 0.25f;
  static constexpr float voiceLevel = 0.125f;
  // The aggregate device's input buffers: the speakers' own, then the tap's.
  static constexpr std::size_t tapBuffer = 1;

  void SetUp() override { build(); }

  // Builds the scene in a system that must be pristine.
  void build() {
    speakers = AudioSystemScript::addDevice(
        {.uid = "Speakers", .inputStreams = {1}, .outputStreams = {2}});
    AudioSystemScript::setDefaultOutputDevice(speakers);
    music = AudioSystemScript::addProcess(
        {.pid = 10, .isRunningOutput = true, .signal = AudioSignal::constant(musicLevel)});
    voice = AudioSystemScript::addProcess(
        {.pid = 11, .isRunningOutput = true, .signal = AudioSignal::constant(voiceLevel)});
    description = CATapDescription::stereoMixdown({music});
    description->setName("Velloran");
    description->setPrivate(true);
    description->setMuteBehavior(CATapMuteBehavior::mutedWhenTapped);
    ASSERT_EQ(AudioSystem::createProcessTap(*description, tap), AudioStatus::noError);
    ASSERT_EQ(
        AudioSystem::createAggregateDevice(
            OutputRoute::aggregateDescription("Speakers", description->uuidString()), aggregate),
        AudioStatus::noError);
    ASSERT_EQ(
        AudioSystem::createIOProcIDWithBlock(proc, aggregate, nullptr, log.block(tapBuffer, 2.0f)),
        AudioStatus::noError);
    ASSERT_NE(proc, nullptr);
  }

  // What the speakers' left channel plays in a cycle of 4 frames, checking that every frame
  // plays the same and that the right channel plays half of it (as it does for every signal of
  // the scene, heard directly or through the block).
  float played() {
    const auto buffers = AudioSystemScript::runIOCycle(speakers, 4);
    EXPECT_EQ(buffers.size(), 1u);
    if (buffers.empty() || buffers[0].size() != 8) {
      ADD_FAILURE() << "expected one stereo buffer of 4 frames";
      return -1;
    }
    const float left = buffers[0][0];
    for (std::size_t frame = 0; frame < 4; ++frame) {
      EXPECT_EQ(buffers[0][2 * frame], left) << "frame " << frame;
      EXPECT_EQ(buffers[0][2 * frame + 1], left / 2) << "frame " << frame;
    }
    return left;
  }

  BlockLog log;
  PristineAudioSystem audio;
  AudioObjectID speakers = 0;
  AudioObjectID music = 0;
  AudioObjectID voice = 0;
  std::shared_ptr<CATapDescription> description;
  AudioObjectID tap = 0;
  AudioObjectID aggregate = 0;
  AudioDeviceIOProcID proc = nullptr;
};

}  // namespace velloran::testing
