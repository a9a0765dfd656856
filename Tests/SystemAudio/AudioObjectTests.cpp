/*
 * Checks the low-level CoreAudio property layer against the scripted audio system: how
 * four-character codes and failed statuses become text, how the shared log is set up, and how
 * AudioObject reads values, strings and UInt32 lists and writes raw bytes. The fixture adds one
 * device and two processes before each test. Faults injected through AudioSystemScript then make
 * single calls fail, so each operation can be checked against the message of the CoreAudioError it
 * throws.
 */
#include "SystemAudio/AudioObject.hpp"

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/CoreAudio/AudioString.hpp"
#include "Platform/CoreAudio/AudioSystemScript.hpp"
#include "Platform/Foundation/Bundle.hpp"
#include "Platform/Foundation/LogCapture.hpp"
#include "SystemAudio/AudioLog.hpp"
#include "SystemAudio/CoreAudioError.hpp"
#include "SystemAudio/FourCharCode.hpp"
#include "Tests/CoreAudio/AudioSystemFixture.hpp"
#include "Tests/Support/LogMessages.hpp"

namespace velloran {
namespace {

// A code is spelled only when each of its four bytes is below 0x80, control and null bytes
// included, so 0x7F000000 gives four characters. A single byte at 0x80 or above turns the whole
// code into its unsigned decimal value, so 0x70728023 reads as 1886552099.
TEST(FourCharCodeTests, SpellsASCIICodesAndNumbersTheRest) {
  const std::vector<std::pair<std::uint32_t, std::string>> cases = {
      {0x70727323, "prs#"},
      {AudioSelector::deviceUID, "uid "},
      {AudioSelector::processIsRunning, "pir?"},
      {0x20202020, "    "},
      {0x7F000000, std::string("\x7F\0\0\0", 4)},
      {0x80000000, "2147483648"},
      {0x70728023, "1886552099"},
      {0x707273FF, "1886548991"},
      {0xFFFFFFFF, "4294967295"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(fourCharCode(code), text) << code;
}

// The status is printed in signed decimal even when its bits could spell a code, so INT32_MIN
// gives -2147483648. what() carries the same text as description().
TEST(CoreAudioErrorTests, DescribesTheOperationAndTheStatusInSignedDecimal) {
  const std::vector<std::pair<CoreAudioError, std::string>> cases = {
      {{"Reading prs#", -50}, "Reading prs# failed with OSStatus -50"},
      {{"Creating the IOProc", 0}, "Creating the IOProc failed with OSStatus 0"},
      // A status that spells a four-character code stays a number.
      {{"Reading ppid", AudioStatus::badObject}, "Reading ppid failed with OSStatus 560947818"},
      {{"Writing suse", INT32_MIN}, "Writing suse failed with OSStatus -2147483648"},
  };
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(error.description(), text);
    EXPECT_EQ(std::string(error.what()), text);
  }
}

// audioLog() hands back one Logger object whichever thread asks first. Its subsystem is the main
// bundle's identifier, with a fixed fallback when the bundle has none, and %@ formats a
// CoreAudioError as its description.
TEST(AudioLogTests, LogsAsTheMainBundleUnderSystemAudio) {
  LogCapture capture;
  const Logger* fromAnotherThread = nullptr;
  std::thread([&] { fromAnotherThread = &audioLog(); }).join();
  EXPECT_EQ(fromAnotherThread, &audioLog());
  audioLog().error("Can't list the audio processes: %@", CoreAudioError("Reading prs#", -50));
  const auto records = capture.records();
  // Printing the captured messages on failure shows what else was logged.
  ASSERT_EQ(records.size(), 1u) << ::testing::PrintToString(testsupport::messages(records));
  EXPECT_EQ(records[0].subsystem,
            Bundle::main().bundleIdentifier().value_or("app.corbelwick.velloran"));
  EXPECT_EQ(records[0].category, "SystemAudio");
  EXPECT_EQ(records[0].level, LogLevel::error);
  EXPECT_EQ(records[0].message,
            "Can't list the audio processes: Reading prs# failed with OSStatus -50");
}

// Each test gets speakers with two input streams as the default output, a player process with a
// bundle ID that runs output, and a bare helper process.
class AudioObjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    speakers =
        AudioObject{AudioSystemScript::addDevice({.uid = "Speakers", .inputStreams = {2, 1}})};
    player = AudioObject{AudioSystemScript::addProcess(
        {.pid = 501, .bundleID = "com.example.player", .isRunningOutput = true})};
    helper = AudioObject{AudioSystemScript::addProcess({.pid = 502})};
    AudioSystemScript::setDefaultOutputDevice(speakers.id);
  }

  // The description of the error `read` throws, or "no error".
  static std::string failure(const std::function<void()>& read) {
    try {
      read();
    } catch (const CoreAudioError& error) {
      return error.description();
    }
    return "no error";
  }

  testing::PristineAudioSystem audio;
  AudioObject speakers;
  AudioObject player;
  AudioObject helper;
};

TEST_F(AudioObjectTest, ReadsValuesStringsAndLists) {
  const std::size_t strings = AudioString::liveCount();
  EXPECT_EQ(player.read<std::int32_t>(AudioSelector::processPID), 501);
  EXPECT_EQ(player.read<std::uint32_t>(AudioSelector::processIsRunningOutput), 1u);
  EXPECT_EQ(helper.read<std::uint32_t>(AudioSelector::processIsRunningOutput), 0u);
  EXPECT_EQ(AudioObject::system.read<AudioObjectID>(AudioSelector::defaultOutputDevice),
            speakers.id);
  EXPECT_EQ(player.readString(AudioSelector::processBundleID), "com.example.player");
  // A null reference is the empty string, not a failure.
  EXPECT_EQ(helper.readString(AudioSelector::processBundleID), "");
  EXPECT_EQ(speakers.readString(AudioSelector::deviceUID), "Speakers");
  // The process list comes back in the order the processes were added.
  EXPECT_EQ(AudioObject::system.readUInt32Array(AudioSelector::processObjectList),
            (std::vector<std::uint32_t>{player.id, helper.id}));
  // The input scope holds the two streams SetUp gave the speakers, which shows the scope reaches
  // the query.
  EXPECT_EQ(speakers.readUInt32Array(AudioSelector::deviceStreams, AudioScope::input).size(), 2u);
  // Every string reference read was released.
  EXPECT_EQ(AudioString::liveCount(), strings);
}

TEST_F(AudioObjectTest, FailuresNameTheOperationAndTheStatus) {
  struct Case {
    const char* name;
    AudioFault fault;
    std::function<void()> read;
    std::string description;
  };
  // Each fault fails one call of the given kind on the given selector.
  const auto fault = [](AudioCall call, AudioPropertySelector selector, OSStatus status) {
    return AudioFault{.call = call, .selector = selector, .status = status, .times = 1};
  };
  // The verb follows the failing call: Sizing for the size query, Reading for the data and Writing
  // for a set. The selector is spelled by fourCharCode, so deviceUID's trailing space leaves two
  // spaces before "failed".
  const std::vector<Case> cases = {
      {"value", fault(AudioCall::getPropertyData, AudioSelector::processPID, -50),
       [&] { player.read<std::int32_t>(AudioSelector::processPID); },
       "Reading ppid failed with OSStatus -50"},
      {"string", fault(AudioCall::getPropertyData, AudioSelector::processBundleID, -50),
       [&] { player.readString(AudioSelector::processBundleID); },
       "Reading pbid failed with OSStatus -50"},
      {"code with a space",
       fault(AudioCall::getPropertyData, AudioSelector::deviceUID, AudioStatus::unknownProperty),
       [&] { speakers.readString(AudioSelector::deviceUID); },
       "Reading uid  failed with OSStatus 2003332927"},
      {"list size", fault(AudioCall::getPropertyDataSize, AudioSelector::processObjectList, -50),
       [] { AudioObject::system.readUInt32Array(AudioSelector::processObjectList); },
       "Sizing prs# failed with OSStatus -50"},
      {"list data", fault(AudioCall::getPropertyData, AudioSelector::processObjectList, -50),
       [] { AudioObject::system.readUInt32Array(AudioSelector::processObjectList); },
       "Reading prs# failed with OSStatus -50"},
      {"write",
       fault(AudioCall::setPropertyData, AudioSelector::defaultOutputDevice,
             AudioStatus::illegalOperation),
       [&] { AudioObject::system.writeValue(AudioSelector::defaultOutputDevice, speakers.id); },
       "Writing dOut failed with OSStatus 1852797029"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AudioSystemScript::inject(c.fault);
    EXPECT_EQ(failure(c.read), c.description);
    EXPECT_EQ(failure(c.read), "no error");  // the fault was used up
  }

  // Statuses of the audio system itself take the same way.
  EXPECT_EQ(failure([] { AudioObject{999}.read<std::int32_t>(AudioSelector::processPID); }),
            "Reading ppid failed with OSStatus 560947818");
  // Asking for the speakers' streams in the global scope fails at the size query, so the message
  // starts with Sizing.
  EXPECT_EQ(
      failure([&] { speakers.readUInt32Array(AudioSelector::deviceStreams, AudioScope::global); }),
      "Sizing stm# failed with OSStatus 2003332927");
}

// Any reported size under four bytes, the size of one UInt32, yields an empty vector without a
// data read. The call count checked after the loop stays zero across all four sizes.
TEST_F(AudioObjectTest, AListSmallerThanOneElementIsEmptyAndItsDataIsNeverRead) {
  for (const std::uint32_t size : {0u, 1u, 2u, 3u}) {
    SCOPED_TRACE(size);
    AudioSystemScript::inject({.call = AudioCall::getPropertyDataSize,
                               .status = AudioStatus::noError,
                               .dataSize = size,
                               .times = 1});
    EXPECT_EQ(AudioObject::system.readUInt32Array(AudioSelector::processObjectList),
              std::vector<std::uint32_t>{});
  }
  EXPECT_EQ(AudioSystemScript::callCount(AudioCall::getPropertyData), 0u);
}

// The buffer holds reportedSize / 4 whole elements, and the result keeps only as many as the
// system filled. A size of 16 leaves room for four but two come back, 11 rounds down to room for
// two, and 4 or 7 leave room for one, so only the first process is returned.
TEST_F(AudioObjectTest, AListReadsAsManyElementsAsTheSizeAndTheSystemGive) {
  const std::vector<std::uint32_t> both{player.id, helper.id};
  struct Case {
    std::uint32_t reportedSize;
    std::vector<std::uint32_t> expected;
  };
  const std::vector<Case> cases = {
      // The list shrank between the size query and the read: only what came back.
      {16, both},
      {40, both},
      // It grew: only what the buffer holds.
      {4, {player.id}},
      // A size that is no whole number of elements reads the whole elements only.
      {7, {player.id}},
      {11, both},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reportedSize);
    AudioSystemScript::inject({.call = AudioCall::getPropertyDataSize,
                               .status = AudioStatus::noError,
                               .dataSize = c.reportedSize,
                               .times = 1});
    EXPECT_EQ(AudioObject::system.readUInt32Array(AudioSelector::processObjectList), c.expected);
  }
}

// writeValue sends the value's bytes, so the new default output reads back. writeProperty passes a
// span's length as it is, and the system's own status for the wrong size reaches the message
// unchanged.
TEST_F(AudioObjectTest, WritesTheBytesAsTheyAre) {
  const AudioObject headphones{AudioSystemScript::addDevice({.uid = "Headphones"})};
  AudioObject::system.writeValue(AudioSelector::defaultOutputDevice, headphones.id);
  EXPECT_EQ(AudioObject::system.read<AudioObjectID>(AudioSelector::defaultOutputDevice),
            headphones.id);

  // The byte count goes through unchanged, so the system can judge it.
  const std::array<std::byte, 2> twoBytes{};
  EXPECT_EQ(failure([&] {
              AudioObject::system.writeProperty(AudioSelector::defaultOutputDevice,
                                                AudioScope::global, twoBytes);
            }),
            "Writing dOut failed with OSStatus 561211770");
  // A property the system does not let a client set fails with the system's status, named as
  // Writing piro.
  EXPECT_EQ(
      failure([&] { player.writeValue(AudioSelector::processIsRunningOutput, std::uint32_t{0}); }),
      "Writing piro failed with OSStatus 1852797029");
}

}  // namespace
}  // namespace velloran
