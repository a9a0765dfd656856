/*
 * Tests PermissionWatch::isDenied against a table of cases. Each watch is built from a map of the
 * instant each app started playing, plus a granted flag. It must report denied only when not
 * granted and some app has played for strictly more than three seconds.
 */
#include "SystemAudio/PermissionWatch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace velloran {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(PermissionWatchTests, DeniedAfterMoreThanThreeSecondsOfPlayingWithNothingHeard) {
  // A fixed instant that every case measures from, so each age below is exact.
  const Instant now = Instant(std::chrono::hours(5));
  const AppID music("com.example.music");
  const AppID browser("com.example.browser");
  struct Case {
    const char* name;
    std::unordered_map<AppID, Instant> playingSince;
    bool isGranted;
    bool denied;
  };
  // Three seconds is allowed and one nanosecond more is denied. One app over the limit is enough,
  // and granted overrides any length.
  const std::vector<Case> cases = {
      {"nobody playing", {}, false, false},
      {"exactly three seconds", {{music, now - seconds(3)}}, false, false},
      {"three seconds and a nanosecond", {{music, now - seconds(3) - nanoseconds(1)}}, false, true},
      {"one of several over the limit",
       {{music, now - seconds(1)}, {browser, now - seconds(4)}},
       false,
       true},
      {"just started", {{music, now}}, false, false},
      {"granted, however long", {{music, now - seconds(60)}}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh watch for each row; SCOPED_TRACE names the row in any failure.
    const PermissionWatch watch{c.playingSince, c.isGranted};
    EXPECT_EQ(watch.isDenied(now), c.denied);
  }
}

}  // namespace
}  // namespace velloran
