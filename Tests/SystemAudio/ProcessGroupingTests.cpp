/*
 * Tests how ProcessGrouping folds a snapshot of process entries into applications. Each entry
 * pairs an audio process with an optional resolved identity. apps yields one AudioApp per
 * identity, playing when any of its processes plays, and leaves out unattributed processes.
 * processesByApp maps each identity to its processes in snapshot order. The tables pin down which
 * entry supplies an application's name and bundle URL.
 */
#include "SystemAudio/ProcessGrouping.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace velloran {
namespace {

using ProcessGrouping::Entry;

// The bundle URL is built from the name, so entries sharing an id but not a name differ in URL
// too, and the expected app shows which entry named it.
AppResolver::Identity app(const std::string& id, const std::string& name) {
  return {AppID(id), name, URL::fileURL("/Applications/" + name + ".app", true)};
}

// The pid is the object id plus 1000, so object 10 gets pid 1010. Playing sets isRunningOutput.
Entry entry(AudioObjectID object, bool playing, std::optional<AppResolver::Identity> identity) {
  return {AudioProcess{AudioObject{object}, static_cast<std::int32_t>(object) + 1000, "", playing},
          std::move(identity)};
}

// The application the grouping should yield for an identity: its id, name and bundle URL, with the
// given playing state.
AudioApp audioApp(const AppResolver::Identity& identity, bool playing) {
  return {identity.id, identity.name, identity.bundleURL, playing};
}

// The applications in a fixed order: their order carries no meaning.
std::vector<AudioApp> sortedApps(const std::vector<Entry>& snapshot) {
  auto apps = ProcessGrouping::apps(snapshot);
  // Sorted by raw id, so "com.example.browser" comes before "com.example.music". This is why the
  // last case lists the browser first.
  std::sort(apps.begin(), apps.end(),
            [](const AudioApp& a, const AudioApp& b) { return a.id.rawValue() < b.id.rawValue(); });
  return apps;
}

// The name comes from the first playing entry, or from the first entry when none plays.
TEST(ProcessGroupingTests, OneApplicationPerIdentityPlayingWhenAnyProcessPlays) {
  // Entries of one application may disagree on name and folder (a helper resolved through
  // another bundle, say); which entry names the application is part of the rule.
  const auto first = app("com.example.music", "Music");
  const auto second = app("com.example.music", "Music Helper");
  const auto third = app("com.example.music", "Music Agent");
  const auto other = app("com.example.browser", "Browser");
  struct Case {
    const char* name;
    std::vector<Entry> snapshot;
    std::vector<AudioApp> expected;
  };
  const std::vector<Case> cases = {
      {"empty snapshot", {}, {}},
      {"no entry has an application",
       {entry(10, true, std::nullopt), entry(11, false, std::nullopt)},
       {}},
      {"silent, then playing: the playing one names it",
       {entry(10, false, first), entry(11, true, second)},
       {audioApp(second, true)}},
      {"two playing: the first names it, a later silent one changes nothing",
       {entry(10, true, first), entry(11, true, second), entry(12, false, third)},
       {audioApp(first, true)}},
      {"all silent: the first names it",
       {entry(10, false, first), entry(11, false, second), entry(12, false, third)},
       {audioApp(first, false)}},
      {"applications apart, unattributed processes left out",
       {entry(10, false, first), entry(11, true, std::nullopt), entry(12, true, other)},
       {audioApp(other, true), audioApp(first, false)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sortedApps(c.snapshot), c.expected);
  }
}

TEST(ProcessGroupingTests, ProcessesByAppKeepsSnapshotOrderAndOnlyAttributedProcesses) {
  const auto music = app("com.example.music", "Music");
  const auto browser = app("com.example.browser", "Browser");
  // Both an empty snapshot and one with only unattributed processes give an empty map.
  EXPECT_TRUE(ProcessGrouping::processesByApp({}).empty());
  EXPECT_TRUE(ProcessGrouping::processesByApp({entry(1, true, std::nullopt)}).empty());

  // Music's processes are interleaved with the browser's and an unattributed one, and they mix
  // playing and silent.
  const std::vector<Entry> snapshot = {
      entry(10, false, music), entry(11, true, browser), entry(12, true, std::nullopt),
      entry(13, true, music),  entry(14, false, music),
  };
  const auto grouped = ProcessGrouping::processesByApp(snapshot);
  ASSERT_EQ(grouped.size(), 2u);
  // Music keeps objects 10, 13 and 14 in snapshot order, whatever their playing state. The
  // unattributed object 12 appears nowhere.
  EXPECT_EQ(
      grouped.at(music.id),
      (std::vector<AudioProcess>{snapshot[0].process, snapshot[3].process, snapshot[4].process}));
  EXPECT_EQ(grouped.at(browser.id), std::vector<AudioProcess>{snapshot[1].process});
}

}  // namespace
}  // namespace velloran
