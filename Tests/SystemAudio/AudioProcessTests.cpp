/*
 * Checks AudioProcess::all, which reads the audio system's process list and builds one entry per
 * process from its PID, bundle ID and running-output flag. A failure of the list itself is logged
 * once to the SystemAudio category and yields nothing. A failed read on one process is handled for
 * that process alone and logs nothing.
 */
#include "SystemAudio/AudioProcess.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/CoreAudio/AudioSystemScript.hpp"
#include "Platform/Foundation/LogCapture.hpp"
#include "Tests/CoreAudio/AudioSystemFixture.hpp"
#include "Tests/Support/LogMessages.hpp"

namespace velloran {
namespace {

// The scripted audio system is the only fixture state; each test adds its processes itself.
class AudioProcessTest : public ::testing::Test {
 protected:
  testing::PristineAudioSystem audio;
};

TEST_F(AudioProcessTest, ListsEveryProcessInTheAudioSystemsOrder) {
  const AudioObject player{AudioSystemScript::addProcess(
      {.pid = 11, .bundleID = "com.example.player", .isRunningOutput = true})};
  const AudioObject anonymous{AudioSystemScript::addProcess({.pid = 12})};
  const AudioObject recorder{AudioSystemScript::addProcess(
      {.pid = 13, .bundleID = "com.example.recorder", .isRunningInput = true})};
  LogCapture capture;
  // Entries compare by object, PID, bundle ID and running-output flag. The recorder only runs
  // input, so its flag is false, and a process without a bundle ID gets the empty string.
  EXPECT_EQ(AudioProcess::all(), (std::vector<AudioProcess>{
                                     {player, 11, "com.example.player", true},
                                     {anonymous, 12, "", false},
                                     {recorder, 13, "com.example.recorder", false},
                                 }));
  // A successful listing logs nothing.
  EXPECT_EQ(testsupport::messages(capture.records()), std::vector<std::string>{});

  // After the player is removed, the next call lists only what remains, in the same order.
  AudioSystemScript::removeProcess(player.id);
  EXPECT_EQ(AudioProcess::all(), (std::vector<AudioProcess>{
                                     {anonymous, 12, "", false},
                                     {recorder, 13, "com.example.recorder", false},
                                 }));
}

TEST_F(AudioProcessTest, AFailedListingIsLoggedOnceAndGivesNoProcesses) {
  AudioSystemScript::addProcess({.pid = 11, .isRunningOutput = true});
  struct Case {
    AudioCall call;
    OSStatus status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {AudioCall::getPropertyDataSize, -50,
       "Can't list the audio processes: Sizing prs# failed with OSStatus -50"},
      {AudioCall::getPropertyData, AudioStatus::badObject,
       "Can't list the audio processes: Reading prs# failed with OSStatus 560947818"},
  };
  for (const auto& [call, status, message] : cases) {
    // Each fault hits only the system object's process list, once at the size query and once at
    // the data read, and both cases must end in the same empty result.
    AudioSystemScript::inject({.call = call,
                               .object = audioSystemObject,
                               .selector = AudioSelector::processObjectList,
                               .status = status,
                               .times = 1});
    // The capture starts inside the loop after the fault is set, so each case sees only its own
    // record.
    LogCapture capture;
    EXPECT_TRUE(AudioProcess::all().empty()) << message;
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u) << message << " "
                                  << ::testing::PrintToString(testsupport::messages(records));
    EXPECT_EQ(records[0].message, message);
    EXPECT_EQ(records[0].level, LogLevel::error);
    EXPECT_EQ(records[0].category, "SystemAudio");
  }
}

TEST_F(AudioProcessTest, AnUnreadableProcessIsLeftOutSilentlyButAnUnreadableBundleIDIsEmpty) {
  const AudioObject first{AudioSystemScript::addProcess({.pid = 11, .bundleID = "com.example.a"})};
  const AudioObject middle{AudioSystemScript::addProcess(
      {.pid = 12, .bundleID = "com.example.b", .isRunningOutput = true})};
  const AudioObject last{AudioSystemScript::addProcess({.pid = 13, .bundleID = "com.example.c"})};
  const AudioProcess firstProcess{first, 11, "com.example.a", false};
  const AudioProcess lastProcess{last, 13, "com.example.c", false};
  struct Case {
    AudioPropertySelector selector;
    std::vector<AudioProcess> expected;
  };
  const std::vector<Case> cases = {
      {AudioSelector::processPID, {firstProcess, lastProcess}},
      {AudioSelector::processIsRunningOutput, {firstProcess, lastProcess}},
      {AudioSelector::processBundleID, {firstProcess, {middle, 12, "", true}, lastProcess}},
  };
  // The fault targets the middle process and one selector. A failed PID or running-output read
  // drops that process and keeps its neighbours, while a failed bundle ID read keeps it with an
  // empty ID and its running-output flag still read.
  for (const auto& [selector, expected] : cases) {
    AudioSystemScript::inject({.call = AudioCall::getPropertyData,
                               .object = middle.id,
                               .selector = selector,
                               .status = AudioStatus::badObject,
                               .times = 1});
    LogCapture capture;
    EXPECT_EQ(AudioProcess::all(), expected) << selector;
    EXPECT_EQ(testsupport::messages(capture.records()), std::vector<std::string>{}) << selector;
  }
}

}  // namespace
}  // namespace velloran
