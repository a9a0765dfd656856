/*
 * Tests the client records: structs of std::function members plus plain values, and their
 * unimplemented and unavailable factories. Death tests expect any member of an unimplemented
 * record to stop the process with a message naming the record and member. They also expect
 * replacing one member to leave the others as they were. Plain tests check that copying an
 * unimplemented record calls nothing and leaves its plain values empty. They also check that the
 * unavailable updater's streams each yield one value, then wait until cancelled.
 */
#include "Domain/ClientRecords.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Tests/Concurrency/ConcurrencyFixture.hpp"

namespace velloran {
namespace {

// Builds the regex for EXPECT_DEATH by putting a backslash before each dot.
// "UpdaterClient.lastCheck" then matches only a literal dot, not any character.
std::string escapedDots(const std::string& text) {
  std::string pattern;
  for (const char c : text) {
    if (c == '.') pattern += '\\';
    pattern += c;
  }
  return pattern;
}

// Pairs the name expected in the death message with a call that invokes exactly that member on a
// fresh unimplemented record.
struct UnimplementedCase {
  std::string member;
  std::function<void()> call;
};

// Every operation and stream maker of every record: a typo in any message fails here.
const std::vector<UnimplementedCase>& unimplementedCases() {
  // Built once as a function-local static. The void casts drop returned values, since only the
  // call matters and each call must die before it returns.
  static const std::vector<UnimplementedCase> cases = {
      {"AppVolumeClient.setVolume",
       [] { (void)AppVolumeClient::unimplemented().setVolume(AppID("a"), Volume::unity); }},
      {"AppVolumeClient.permissionDenied",
       [] { AppVolumeClient::unimplemented().permissionDenied(); }},
      {"AudioProcessClient.apps", [] { AudioProcessClient::unimplemented().apps(); }},
      {"BrowserLinkClient.tabs", [] { BrowserLinkClient::unimplemented().tabs(); }},
      {"BrowserLinkClient.setTabVolumes",
       [] { (void)BrowserLinkClient::unimplemented().setTabVolumes(AppID("b"), {}); }},
      {"CrashReportsClient.isEnabled", [] { CrashReportsClient::unimplemented().isEnabled(); }},
      {"CrashReportsClient.setEnabled",
       [] { CrashReportsClient::unimplemented().setEnabled(true); }},
      {"LaunchAtLoginClient.isEnabled", [] { LaunchAtLoginClient::unimplemented().isEnabled(); }},
      {"LaunchAtLoginClient.setEnabled",
       [] { LaunchAtLoginClient::unimplemented().setEnabled(false); }},
      {"UpdaterClient.foundUpdate", [] { UpdaterClient::unimplemented().foundUpdate(); }},
      {"UpdaterClient.lastCheck", [] { UpdaterClient::unimplemented().lastCheck(); }},
      {"UpdaterClient.checkForUpdates", [] { UpdaterClient::unimplemented().checkForUpdates(); }},
      {"UpdaterClient.checkQuietly", [] { UpdaterClient::unimplemented().checkQuietly(); }},
      {"VolumeStoreClient.load", [] { VolumeStoreClient::unimplemented().load(); }},
      {"VolumeStoreClient.save", [] { VolumeStoreClient::unimplemented().save({}); }},
  };
  return cases;
}

class ClientRecordsDeathTest : public ::testing::Test {
 protected:
  // The test runner may have threads of its own; re-running the test in the child is safe.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ClientRecordsDeathTest, EveryUnimplementedMemberStopsWithItsName) {
  // An asynchronous operation stops when it is called, not when its task is awaited.
  for (const auto& unimplemented : unimplementedCases()) {
    // The message must contain the escaped dotted name followed by " is not implemented"; the
    // streamed member name labels whichever case fails.
    EXPECT_DEATH(unimplemented.call(), escapedDots(unimplemented.member) + " is not implemented")
        << unimplemented.member;
  }
}

TEST_F(ClientRecordsDeathTest, ReplacingOneMemberLeavesTheOthers) {
  auto updater = UpdaterClient::unimplemented();
  int quietChecks = 0;
  // The lambda captures quietChecks by reference. Only checkQuietly changes; checkForUpdates keeps
  // its unimplemented body and must still die below.
  updater.checkQuietly = [&] { ++quietChecks; };
  updater.checkQuietly();
  EXPECT_EQ(quietChecks, 1);
  // isAvailable is a plain bool, true even for the unimplemented updater, so reading it stops
  // nothing.
  EXPECT_TRUE(updater.isAvailable);
  EXPECT_DEATH(updater.checkForUpdates(), "UpdaterClient\\.checkForUpdates is not implemented");
}

TEST(ClientRecordsTests, UnimplementedPlainValuesAreEmptyAndCopyingStopsNothing) {
  const auto link = BrowserLinkClient::unimplemented();
  const BrowserLinkClient copy = link;
  EXPECT_TRUE(copy.extensionBrowsers.empty());
  EXPECT_FALSE(copy.extensionPage.has_value());
  // Copying std::function members does not invoke them; both remain non-empty callables that die
  // only when called.
  EXPECT_TRUE(copy.tabs && copy.setTabVolumes);
  EXPECT_TRUE(UpdaterClient::unimplemented().isAvailable);

  // Made from its members, a link has no store page unless one is given.
  const BrowserLinkClient made{.tabs = copy.tabs,
                               .setTabVolumes = copy.setTabVolumes,
                               .extensionBrowsers = {AppID("com.google.Chrome")}};
  EXPECT_FALSE(made.extensionPage.has_value());
}

using UnavailableUpdaterTest = testing::ConcurrencyTest;

// Appends values until next yields an empty optional. The stream is taken by value so the task
// owns it, while received must outlive the task.
template <class T>
Task<void> readAll(AsyncStream<T> stream, std::vector<T>& received) {
  while (auto value = co_await stream.next()) {
    received.push_back(std::move(*value));
  }
}

TEST_F(UnavailableUpdaterTest, EachStreamHoldsItsOneValueAndNeverFinishes) {
  const auto updater = UpdaterClient::unavailable();
  EXPECT_FALSE(updater.isAvailable);
  updater.checkForUpdates();
  updater.checkQuietly();

  std::vector<UpdateCheck> firstChecks;
  std::vector<UpdateCheck> secondChecks;
  std::vector<std::optional<std::string>> versions;
  // Two calls give two independent streams.
  const TaskHandle<void> readers[] = {
      spawn(loop, readAll(updater.lastCheck(), firstChecks)),
      spawn(loop, readAll(updater.lastCheck(), secondChecks)),
      spawn(loop, readAll(updater.foundUpdate(), versions)),
  };
  loop->drain();
  // Each stream delivers its one value at once: none for the checks, and an empty version for
  // foundUpdate.
  EXPECT_EQ(firstChecks, std::vector{UpdateCheck::none()});
  EXPECT_EQ(secondChecks, std::vector{UpdateCheck::none()});
  EXPECT_EQ(versions, std::vector<std::optional<std::string>>{std::nullopt});
  // After draining, every reader is still waiting, because none of the streams ends on its own.
  for (const auto& reader : readers) EXPECT_FALSE(reader.isDone());

  // Only its own cancellation ends a consumer's wait.
  for (const auto& reader : readers) reader.cancel();
  loop->runUntil([&] {
    for (const auto& reader : readers) {
      if (!reader.isDone()) return false;
    }
    return true;
  });
  // Cancelling added nothing; each vector still holds just its single value.
  EXPECT_EQ(firstChecks.size(), 1u);
  EXPECT_EQ(secondChecks.size(), 1u);
  EXPECT_EQ(versions.size(), 1u);
}

}  // namespace
}  // namespace velloran
