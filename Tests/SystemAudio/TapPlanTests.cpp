/*
 * Checks TapPlan::targets, which turns per-application volumes and process lists, plus an optional
 * output device, into a map of targets keyed by application. One test runs a table of named cases,
 * built with the `process` and `target` helpers, and compares the whole resulting map. A second
 * test pins down how the amplitude is rounded from the level. Every expected target names
 * `speakers`, the device each case passes as output.
 */
#include "SystemAudio/TapPlan.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace velloran::tapplantests {
namespace {

using TapPlan::Target;

const AppID music("com.example.music");
const AppID browser("com.example.browser");
const AppID editor("com.example.editor");
constexpr AudioObject speakers{70};

// The second field is derived from the object number so each process differs, e.g. object 10 gives
// 1010; the string stays empty.
AudioProcess process(AudioObjectID object, bool isRunningOutput) {
  return {AudioObject{object}, static_cast<std::int32_t>(object) + 1000, "", isRunningOutput};
}

// Expected targets always carry `speakers`, matching the output given in every case that expects
// any target.
Target target(std::unordered_set<AudioObject> processes, float amplitude, bool isPlaying) {
  return {std::move(processes), speakers, amplitude, isPlaying};
}

TEST(TapPlanTests, OneTargetPerAdjustedApplicationWithProcesses) {
  struct Case {
    const char* name;
    std::unordered_map<AppID, Volume> volumes;
    std::unordered_map<AppID, std::vector<AudioProcess>> processes;
    std::optional<AudioObject> output;
    std::unordered_map<AppID, Target> expected;
  };
  // Only apps with both a non-unity volume and a non-empty process list get a target; gain is
  // level squared (0.5 gives 0.25), muted gives 0, and the repeated object 10 appears once in the
  // set.
  const std::vector<Case> cases = {
      {"no volumes", {}, {{music, {process(10, true)}}}, speakers, {}},
      {"no output device",
       {{music, Volume(0.5, false)}},
       {{music, {process(10, true)}}},
       std::nullopt,
       {}},
      {"no processes, or an empty list",
       {{music, Volume(0.5, false)}, {browser, Volume(0.5, false)}},
       {{browser, {}}, {editor, {process(10, true)}}},
       speakers,
       {}},
      {"unity is skipped; muted at level 1 is not",
       {{music, Volume::unity}, {browser, Volume(1, true)}},
       {{music, {process(10, true)}}, {browser, {process(20, true)}}},
       speakers,
       {{browser, target({AudioObject{20}}, 0, true)}}},
      {"gain is the effective level squared",
       {{music, Volume(0.5, false)}, {browser, Volume(0, false)}, {editor, Volume(0.5, true)}},
       {{music, {process(10, true)}},
        {browser, {process(20, true)}},
        {editor, {process(30, true)}}},
       speakers,
       {{music, target({AudioObject{10}}, 0.25f, true)},
        {browser, target({AudioObject{20}}, 0, true)},
        {editor, target({AudioObject{30}}, 0, true)}}},
      {"playing as soon as one process runs output; shared objects collapse",
       {{music, Volume(0.5, false)}, {browser, Volume(0.5, false)}},
       {{music, {process(10, false), process(11, true), process(10, false)}},
        {browser, {process(20, false), process(21, false)}}},
       speakers,
       {{music, target({AudioObject{10}, AudioObject{11}}, 0.25f, true)},
        {browser, target({AudioObject{20}, AudioObject{21}}, 0.25f, false)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole map is compared, so a missing or extra target fails alike.
    EXPECT_EQ(TapPlan::targets(c.volumes, c.processes, c.output), c.expected);
  }
}

TEST(TapPlanTests, AmplitudeIsTheDoublePrecisionGainRoundedOnce) {
  // Squaring in single precision rounds twice and lands elsewhere for this level.
  const double level = 0.7;
  // 0.7 is rounded to float first and the product is rounded again, while `once` rounds the exact
  // double product only at the end.
  const float twice = static_cast<float>(level) * static_cast<float>(level);
  const auto once = static_cast<float>(level * level);
  // Guards the test itself: if both roundings agreed, the expectation below could not tell them
  // apart.
  ASSERT_NE(twice, once) << "the level no longer tells the two roundings apart";

  const auto targets =
      TapPlan::targets({{music, Volume(level, false)}}, {{music, {process(10, true)}}}, speakers);
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets.at(music).amplitude, once);
}

}  // namespace
}  // namespace velloran::tapplantests
