/*
 * Tests of AppUpdater, driven by a FakeUpdaterController that the tests use to play the updater's
 * delegate callbacks by hand. launch() builds a fresh AppUpdater each time over the same defaults
 * suite, with lambdas that read the fixture's build and clock and count app activations, so a
 * later launch sees what an earlier one stored. The client's last-check and found-update streams
 * are followed into shared vectors, which fill as the test's loop is drained. The tests cover
 * which stored up-to-date records survive a relaunch, when quiet-check results are published, how
 * other cycle kinds leave the broadcasts alone, and the reporting of modal alerts.
 */
#include "Velloran/AppUpdater.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Tests/Concurrency/ConcurrencyFixture.hpp"
#include "Tests/Support/TestSupport.hpp"
#include "Tests/Velloran/FakeUpdaterController.hpp"
#include "Tests/Velloran/StreamFollower.hpp"

namespace velloran {
namespace {

using testing::FakeUpdaterController;
using Version = std::optional<std::string>;

// Every launch of the driver reads the same defaults, with the build and the time the test sets.
class AppUpdaterTest : public testing::ConcurrencyTest {
 protected:
  // Members are initialised before SetUp runs, so XDG_CONFIG_HOME already points into the
  // temporary home when the suite is opened.
  void SetUp() override {
    ConcurrencyTest::SetUp();
    defaults = UserDefaults::suite("app.corbelwick.velloran.updater-tests");
  }
  void TearDown() override {
    // Followers stop before the updater that feeds their streams is destroyed, and both go before
    // the base class tears down the fixture that owns `loop`.
    streams.stop();
    updater.reset();
    ConcurrencyTest::TearDown();
  }

  AppUpdater& launch() {
    // Cleared first because the reset below destroys the controller this raw pointer refers to;
    // only makeController sets it again.
    fake = nullptr;
    // The old updater is gone before the new one reads the defaults, so two updaters never share
    // the suite at once.
    updater.reset();
    AppUpdaterEnvironment environment{
        .defaults = defaults,
        .currentBuild = [this] { return build; },
        .now = [this] { return now; },
        .activateApplication = [this] { ++activations; },
        .makeController =
            [this](bool startingUpdater, UpdaterDelegate& checks, UserDriverDelegate& reminders) {
              // Every launch builds the controller unstarted; the first test expects starts to
              // stay 0 until startOnce.
              EXPECT_FALSE(startingUpdater);
              auto controller = std::make_unique<FakeUpdaterController>(checks, reminders);
              fake = controller.get();
              return controller;
            },
    };
    // Each modal-alert change is appended in order: an alert shown and then dismissed gives {true,
    // false}.
    updater = std::make_unique<AppUpdater>([this](bool showing) { modalAlerts.push_back(showing); },
                                           std::move(environment));
    return *updater;
  }

  // The returned vector receives the stream's values in order, starting with its current one, as
  // the loop is drained.
  template <class T>
  std::shared_ptr<std::vector<T>> follow(AsyncStream<T> stream) {
    return streams.follow(std::move(stream));
  }

  // Reads the current values directly, with no loop drain needed, unlike the followed streams.
  UpdateCheck lastCheck() { return updater->checks().lastCheck->value(); }
  Version foundUpdate() { return updater->reminders().foundUpdate->value(); }

  testsupport::TemporaryFolder home;
  // Declared after `home`, so the temporary folder exists when its path is taken.
  testsupport::ScopedEnvironment config{"XDG_CONFIG_HOME", home.path().string()};
  std::shared_ptr<UserDefaults> defaults;
  // Matches the build "34" in the records the tests store, so those records count as current.
  std::optional<std::string> build = "34";
  Date now{800'000'000};
  int activations = 0;
  std::vector<bool> modalAlerts;
  std::unique_ptr<AppUpdater> updater;
  FakeUpdaterController* fake = nullptr;
  testing::StreamFollower streams{loop};
};

// A fresh suite holds no record: the state is none, no update is known, and starting happens once
// however often it is asked for.
TEST_F(AppUpdaterTest, FirstLaunchIsNotStartedAndStartsAtNone) {
  auto& driver = launch();
  EXPECT_EQ(lastCheck(), UpdateCheck::none());
  EXPECT_EQ(foundUpdate(), std::nullopt);
  EXPECT_FALSE(driver.isStarted());
  EXPECT_EQ(fake->starts, 0);

  driver.startOnce();
  // The second call does nothing: starts stays at 1.
  driver.startOnce();
  EXPECT_TRUE(driver.isStarted());
  EXPECT_EQ(fake->starts, 1);

  const auto client = driver.client();
  EXPECT_TRUE(client.isAvailable);
  auto checks = follow(client.lastCheck());
  auto versions = follow(client.foundUpdate());
  // Each follower gets the current value at once, one element before any change.
  EXPECT_EQ(*checks, std::vector<UpdateCheck>{UpdateCheck::none()});
  EXPECT_EQ(*versions, std::vector<Version>{std::nullopt});
  // A check asked for through the client is a user check, not an information check.
  client.checkForUpdates();
  EXPECT_EQ(fake->userChecks, 1);
}

TEST_F(AppUpdaterTest, UpToDateIsRememberedForTheSameBuildOnly) {
  struct Case {
    const char* name;
    std::optional<std::string> checkedBuild;
    std::optional<std::string> nextBuild;
    bool remembered;
  };
  const Case cases[] = {
      {"same build", "34", "34", true},
      {"new build", "34", "35", false},
      {"no build when checked", std::nullopt, std::nullopt, false},
      {"no build at the next launch", "34", std::nullopt, false},
  };
  // Reasons 1 and 2 both end a quiet check as up to date; every case runs under each.
  for (const auto& reason : {PlistValue(1), PlistValue(2)}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // Each case starts with no stored record, so the first launch starts at none.
      defaults->removeObjectForKey(CheckResults::defaultsKey);
      build = c.checkedBuild;
      auto& driver = launch();
      driver.checkQuietly();
      EXPECT_EQ(fake->informationChecks, 1);
      EXPECT_EQ(lastCheck(), UpdateCheck::checking());
      fake->cycleWithoutUpdate(UpdateCheckKind::updateInformation, reason);
      const UpdateCheck upToDate = UpdateCheck::upToDate(now.timeIntervalSinceReferenceDate);
      EXPECT_EQ(lastCheck(), upToDate);
      const auto stored = defaults->dictionaryForKey(CheckResults::defaultsKey);
      ASSERT_TRUE(stored);
      // A missing build is stored as "", e.g. the "no build when checked" case stores {"build":
      // "", "date": now}; with no build at the next launch that record is still not taken.
      EXPECT_EQ(*stored,
                (PlistValue::Dictionary{{"build", c.checkedBuild.value_or("")}, {"date", now}}));

      build = c.nextBuild;
      // The new updater reads the record the previous one wrote; it counts only when both builds
      // are present and equal.
      launch();
      EXPECT_EQ(lastCheck(), c.remembered ? upToDate : UpdateCheck::none());
    }
  }
}

// Each record below lacks a field, has the wrong type or names build 33, so a launch at build 34
// ignores it; `set` overwrites the record each round.
TEST_F(AppUpdaterTest, StoredRecordsThatDoNotMatchStartAtNone) {
  const std::pair<const char*, std::optional<PlistValue>> records[] = {
      {"empty dictionary", PlistValue(PlistValue::Dictionary{})},
      {"not a dictionary", PlistValue("34")},
      {"build is a number", PlistValue(PlistValue::Dictionary{{"build", 34}, {"date", now}})},
      {"no build", PlistValue(PlistValue::Dictionary{{"date", now}})},
      {"date is a number", PlistValue(PlistValue::Dictionary{{"build", "34"}, {"date", 1.5}})},
      {"no date", PlistValue(PlistValue::Dictionary{{"build", "34"}})},
      {"other build", PlistValue(PlistValue::Dictionary{{"build", "33"}, {"date", now}})},
  };
  for (const auto& [name, record] : records) {
    SCOPED_TRACE(name);
    defaults->set(*record, CheckResults::defaultsKey);
    launch();
    EXPECT_EQ(lastCheck(), UpdateCheck::none());
  }
  // The well-formed record for the running build is taken, with its stored date.
  defaults->set(PlistValue::Dictionary{{"build", "34"}, {"date", now}}, CheckResults::defaultsKey);
  launch();
  EXPECT_EQ(lastCheck(), UpdateCheck::upToDate(now.timeIntervalSinceReferenceDate));
}

TEST_F(AppUpdaterTest, QuietCheckThatFindsAnUpdateShowsItAtTheEndOfTheCycle) {
  // The stored record makes upToDate the first value the checks follower sees.
  defaults->set(PlistValue::Dictionary{{"build", "34"}, {"date", now}}, CheckResults::defaultsKey);
  auto& driver = launch();
  auto checks = follow(driver.client().lastCheck());
  auto versions = follow(driver.client().foundUpdate());

  driver.checkQuietly();
  loop->drain();
  EXPECT_EQ(checks->back(), UpdateCheck::checking());
  // Finding an update sets the check to none and removes the stored record at once, but keeps the
  // version in checks().foundVersion.
  fake->updaterDelegate.foundValidUpdate(FakeUpdaterController::item("1.3"));
  loop->drain();
  EXPECT_EQ(checks->back(), UpdateCheck::none());
  EXPECT_FALSE(defaults->objectForKey(CheckResults::defaultsKey));
  // Not yet: the version waits for the end of the cycle.
  EXPECT_EQ(*versions, std::vector<Version>{std::nullopt});
  EXPECT_EQ(driver.checks().foundVersion, Version("1.3"));

  // Only the end of the information cycle publishes the held version and clears foundVersion.
  fake->updaterDelegate.finishedUpdateCycle(UpdateCheckKind::updateInformation, std::nullopt);
  loop->drain();
  EXPECT_EQ(*versions, (std::vector<Version>{std::nullopt, "1.3"}));
  EXPECT_EQ(driver.checks().foundVersion, std::nullopt);
  // The cycle's end adds nothing to the checks stream; none was already its last value.
  EXPECT_EQ(*checks,
            (std::vector<UpdateCheck>{UpdateCheck::upToDate(now.timeIntervalSinceReferenceDate),
                                      UpdateCheck::checking(), UpdateCheck::none()}));

  // The user turns to the update: the reminder goes away.
  fake->userDriverDelegate.willShowUpdate(true, FakeUpdaterController::item("1.3"));
  // Showing the update brings the app forward once; the user's attention then clears the found
  // version.
  EXPECT_EQ(activations, 1);
  fake->userDriverDelegate.userAttentionReceived();
  loop->drain();
  EXPECT_EQ(versions->back(), std::nullopt);
}

// With a session open, a quiet check is turned into a user check, and no checking state is
// broadcast.
TEST_F(AppUpdaterTest, QuietCheckDuringASessionBringsTheSessionForwardWithoutChecking) {
  auto& driver = launch();
  auto checks = follow(driver.client().lastCheck());
  fake->inSession = true;
  driver.client().checkQuietly();
  loop->drain();
  EXPECT_EQ(fake->userChecks, 1);
  EXPECT_EQ(fake->informationChecks, 0);
  EXPECT_EQ(*checks, std::vector<UpdateCheck>{UpdateCheck::none()});
}

TEST_F(AppUpdaterTest, OtherNoUpdateReasonsWaitForTheEndOfTheCycle) {
  // Reason 3 alone decides nothing: the result waits for the cycle's end.
  const auto noUpdate = FakeUpdaterController::noUpdate(PlistValue(3));
  const auto otherCode = UpdateError::make(UpdateError::feedDownload, "Offline.");
  auto otherDomain = noUpdate;
  // Same code as the no-update error but another domain, so it is not taken as that error.
  otherDomain.domain = "SomeOtherDomain";
  struct Case {
    const char* name;
    std::optional<PlistValue> reason;
    std::optional<UpdateError> end;
    UpdateCheck result;
  };
  const Case cases[] = {
      {"reason 3, ended by the no-update error", PlistValue(3), noUpdate, UpdateCheck::none()},
      {"reason 0, ended by another error", PlistValue(0), otherCode, UpdateCheck::failed()},
      {"no reason, ended without an error", std::nullopt, std::nullopt, UpdateCheck::failed()},
      {"reason is text, code 1001 of another domain", PlistValue("1"), otherDomain,
       UpdateCheck::failed()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    defaults->removeObjectForKey(CheckResults::defaultsKey);
    auto& driver = launch();
    driver.checkQuietly();
    fake->updaterDelegate.foundNoUpdate(FakeUpdaterController::noUpdate(c.reason));
    // Until the cycle ends the state stays checking and nothing is stored.
    EXPECT_EQ(lastCheck(), UpdateCheck::checking());
    EXPECT_FALSE(defaults->objectForKey(CheckResults::defaultsKey));
    // Only the no-update error itself ends the check as none; any other error, or none at all,
    // ends it as failed.
    fake->updaterDelegate.finishedUpdateCycle(UpdateCheckKind::updateInformation, c.end);
    EXPECT_EQ(lastCheck(), c.result);
    EXPECT_EQ(foundUpdate(), std::nullopt);
  }
}

// User and background cycles clear a held version when they finish but publish nothing on either
// stream.
TEST_F(AppUpdaterTest, UserInitiatedAndScheduledCyclesChangeNeitherBroadcast) {
  auto& driver = launch();
  driver.startOnce();
  auto checks = follow(driver.client().lastCheck());
  auto versions = follow(driver.client().foundUpdate());
  for (const auto kind : {UpdateCheckKind::updates, UpdateCheckKind::updatesInBackground}) {
    driver.checks().foundVersion = "9.9";
    fake->updaterDelegate.finishedUpdateCycle(kind, FakeUpdaterController::noUpdate(PlistValue(3)));
    EXPECT_EQ(driver.checks().foundVersion, std::nullopt);
    fake->updaterDelegate.finishedUpdateCycle(kind, std::nullopt);
  }
  loop->drain();
  EXPECT_EQ(*checks, std::vector<UpdateCheck>{UpdateCheck::none()});
  EXPECT_EQ(*versions, std::vector<Version>{std::nullopt});

  // A quiet check still checking is not ended by the cycle of another kind.
  driver.checkQuietly();
  // A background cycle's end leaves a running quiet check untouched.
  fake->updaterDelegate.finishedUpdateCycle(UpdateCheckKind::updatesInBackground, std::nullopt);
  EXPECT_EQ(lastCheck(), UpdateCheck::checking());
}

// A version found by a scheduled cycle is published directly, without bringing the app forward or
// holding it, and is withdrawn when the session finishes.
TEST_F(AppUpdaterTest, ScheduledFindIsLeftToTheAppUntilTheSessionEnds) {
  auto& driver = launch();
  driver.startOnce();
  auto versions = follow(driver.client().foundUpdate());
  fake->scheduledCycleFinding("1.4");
  loop->drain();
  EXPECT_EQ(activations, 0);
  EXPECT_EQ(*versions, (std::vector<Version>{std::nullopt, "1.4"}));
  EXPECT_EQ(driver.checks().foundVersion, std::nullopt);
  fake->userDriverDelegate.sessionWillFinish();
  loop->drain();
  EXPECT_EQ(*versions, (std::vector<Version>{std::nullopt, "1.4", std::nullopt}));
}

// The same version arriving three ways is published once to each follower.
TEST_F(AppUpdaterTest, TheSameVersionSentTwiceNotifiesOnce) {
  auto& driver = launch();
  auto versions = follow(driver.client().foundUpdate());
  auto again = follow(driver.client().foundUpdate());
  fake->userDriverDelegate.willShowUpdate(false, FakeUpdaterController::item("2.0"));
  loop->drain();
  fake->informationCycleFinding("2.0");
  fake->userDriverDelegate.willShowUpdate(false, FakeUpdaterController::item("2.0"));
  loop->drain();
  EXPECT_EQ(*versions, (std::vector<Version>{std::nullopt, "2.0"}));
  EXPECT_EQ(*again, (std::vector<Version>{std::nullopt, "2.0"}));
}

// Both calls are reported synchronously, with no loop drain.
TEST_F(AppUpdaterTest, ModalAlertsAreReportedAroundEachAlert) {
  launch();
  fake->userDriverDelegate.modalAlertWillShow();
  fake->userDriverDelegate.modalAlertDidShow();
  EXPECT_EQ(modalAlerts, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace velloran
