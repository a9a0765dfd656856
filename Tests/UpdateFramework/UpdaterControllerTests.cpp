/*
 * Exercises StandardUpdaterController against the UpdateTest fixture's loopback feed server,
 * manual clock, recording delegates and recording user interface. Each test serves a feed and
 * builds a controller with makeController. It then starts a cycle through startUpdater,
 * checkForUpdates or checkForUpdateInformation, and advances the clock or settles the loop until a
 * delegate call starting with "finished" is recorded. The assertions compare the delegate log
 * taken with delegates.take(), the texts the UI showed, the server's request count, and the
 * controller's session and schedule state.
 */
#include "Platform/UpdateFramework/StandardUpdaterController.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>

#include "Tests/UpdateFramework/UpdateFixture.hpp"

namespace velloran {
namespace {

using namespace std::chrono_literals;
using testing::feedOf;
using testing::Release;
using Strings = std::vector<std::string>;
using Choice = UpdateUserInterface::Choice;

// Releases are given as build then display version. kCurrent matches the installed 1.2 that the
// shown texts report, and kNewer is one build later.
const Release kCurrent{"34", "1.2"};
const Release kNewer{"35", "1.3"};

class UpdaterControllerTest : public testing::UpdateTest {
 protected:
  // The controller was given references to the fixture's delegates and host, so it is destroyed
  // before the fixture's own teardown runs.
  void TearDown() override {
    controller.reset();
    UpdateTest::TearDown();
  }

  // Serves the loop until the delegates heard the end of a cycle.
  void finishCycle() {
    // Waits until any recorded call starts with "finished", then drains the loop. Calls posted
    // after the end of the cycle, such as the framework's willShowUpdate when gentle reminders are
    // off, are then in the log too.
    ASSERT_TRUE(settle([&] {
      for (const auto& call : delegates.calls) {
        if (call.starts_with("finished")) return true;
      }
      return false;
    })) << "no update cycle ended";
    loop->drain();
  }

  // Reassigned for each case or relaunch; the old controller is destroyed when the new one takes
  // its place.
  std::unique_ptr<StandardUpdaterController> controller;
};

TEST_F(UpdaterControllerTest, ChecksOneIntervalAfterTheLastRecordedCheckOnceStarted) {
  server.serve("/feed.xml", feedOf({kCurrent}));
  // The record is seconds since the reference date, set 2 * 3600 = 7200 s before now.
  defaults->set(Date{now().timeIntervalSinceReferenceDate - 2 * 3600},
                "VelloranUpdateLastCheckTime");
  controller = makeController();
  // Until startUpdater runs, nothing is scheduled, and 48 hours pass without a request.
  EXPECT_FALSE(controller->nextScheduledCheck());
  advance(48h);
  EXPECT_EQ(server.requests("/feed.xml"), 0);

  controller->startUpdater();
  // A second startUpdater call still leads to only one request, as asserted below.
  controller->startUpdater();
  ASSERT_TRUE(controller->nextScheduledCheck());
  // The record is now two days and two hours old: due at once.
  EXPECT_EQ(*controller->nextScheduledCheck(), uptime());
  advance(0s);
  finishCycle();
  EXPECT_EQ(server.requests("/feed.xml"), 1);
  EXPECT_EQ(delegates.take(), (Strings{"foundNoUpdate 1", "finished 1 1001"}));
  EXPECT_TRUE(ui->shown.empty());
  EXPECT_FALSE(controller->sessionInProgress());
  // After a cycle, the next check is one default interval away: 24 h from the current uptime.
  EXPECT_EQ(*controller->nextScheduledCheck(), uptime() + 24h);

  // A relaunch soon after does not check again at once.
  controller = makeController();
  // The new controller reads the time stored by the first cycle, 2 h ago, so 24 h - 2 h = 22 h
  // remain.
  advance(2h);
  controller->startUpdater();
  EXPECT_EQ(*controller->nextScheduledCheck(), uptime() + 22h);
  // One second before the check is due there is still no request; at the due time the second one
  // is made.
  advance(22h - 1s);
  EXPECT_EQ(server.requests("/feed.xml"), 1);
  advance(1s);
  finishCycle();
  EXPECT_EQ(server.requests("/feed.xml"), 2);
}

TEST_F(UpdaterControllerTest, TheIntervalComesFromTheInformationDictionary) {
  struct Case {
    const char* name;
    std::optional<PlistValue> interval;
    std::chrono::seconds expected;
  };
  // Each case erases the key and stamps the last check as now, so the expected value is the whole
  // interval. Here 7200.5 gives 7200 s, 5 s is raised to 1 h, and a string counts as absent.
  const Case cases[] = {
      {"absent", std::nullopt, 24h},
      {"two days", PlistValue(172800), 48h},
      {"real", PlistValue(7200.5), 7200s},
      {"too short", PlistValue(5), 1h},
      {"not a number", PlistValue("3600"), 24h},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    info.erase(std::string(UpdaterSettings::checkIntervalKey));
    if (c.interval) info.emplace(std::string(UpdaterSettings::checkIntervalKey), *c.interval);
    defaults->set(now(), "VelloranUpdateLastCheckTime");
    controller = makeController();
    controller->startUpdater();
    EXPECT_EQ(*controller->nextScheduledCheck(), uptime() + c.expected);
  }
}

// With the fixture's default gentle reminders, a scheduled find is handed to the app
// ("willShowUpdate app"). The UI shows nothing, and the session stays open.
TEST_F(UpdaterControllerTest, ScheduledFindIsLeftToTheAppUntilTheUserAsks) {
  server.serve("/feed.xml", feedOf({kCurrent, kNewer}));
  controller = makeController();
  controller->startUpdater();
  advance(0s);
  finishCycle();
  EXPECT_EQ(delegates.take(),
            (Strings{"foundValidUpdate 1.3", "willShowUpdate app 1.3", "finished 1 ok"}));
  EXPECT_TRUE(ui->shown.empty());
  EXPECT_TRUE(controller->sessionInProgress());
  // No scheduled check while the update waits.
  EXPECT_FALSE(controller->nextScheduledCheck());
  // A quiet check while the update waits makes no new request.
  controller->checkForUpdateInformation();
  loop->drain();
  EXPECT_EQ(server.requests("/feed.xml"), 1);

  // checkForUpdates hands the waiting update to the framework UI without fetching again. A second
  // call only brings its window forward.
  controller->checkForUpdates();
  EXPECT_EQ(delegates.take(), (Strings{"willShowUpdate framework 1.3", "userAttentionReceived"}));
  EXPECT_EQ(ui->shown, Strings{"update Velloran 1.3 over 1.2: Fixes and improvements."});
  controller->checkForUpdates();
  EXPECT_EQ(ui->broughtForward, 1);
  // Remind later ends the session, and a check is scheduled again.
  ui->answer(Choice::remindLater);
  loop->drain();
  EXPECT_EQ(delegates.take(), Strings{"sessionWillFinish"});
  EXPECT_FALSE(controller->sessionInProgress());
  EXPECT_TRUE(controller->nextScheduledCheck());
}

TEST_F(UpdaterControllerTest, WithoutGentleRemindersTheFrameworkShowsScheduledFinds) {
  // Without gentle reminders, the framework shows the find itself, after the finished call.
  delegates.gentle = false;
  server.serve("/feed.xml", feedOf({kNewer}));
  controller = makeController();
  controller->startUpdater();
  advance(0s);
  finishCycle();
  EXPECT_EQ(delegates.take(),
            (Strings{"foundValidUpdate 1.3", "finished 1 ok", "willShowUpdate framework 1.3"}));
  EXPECT_EQ(ui->shown.size(), 1u);
}

TEST_F(UpdaterControllerTest, SkippedVersionsAreShownOnlyWhenTheUserAsks) {
  server.serve("/feed.xml", feedOf({kNewer}));
  controller = makeController();
  controller->checkForUpdates();
  finishCycle();
  EXPECT_EQ(delegates.take(), (Strings{"foundValidUpdate 1.3", "finished 0 ok",
                                       "willShowUpdate framework 1.3", "userAttentionReceived"}));
  // Skipping stores build "35" as the skipped version.
  ui->answer(Choice::skip);
  loop->drain();
  EXPECT_EQ(delegates.take(), Strings{"sessionWillFinish"});
  EXPECT_EQ(defaults->stringForKey("VelloranUpdateSkippedVersion"), "35");

  // A quiet check now reports no update, with its own reason number. A user check, below, still
  // shows the skipped release.
  controller->checkForUpdateInformation();
  finishCycle();
  EXPECT_EQ(delegates.take(), (Strings{"foundNoUpdate 4", "finished 2 1001"}));

  controller->checkForUpdates();
  finishCycle();
  EXPECT_EQ(delegates.take(), (Strings{"foundValidUpdate 1.3", "finished 0 ok",
                                       "willShowUpdate framework 1.3", "userAttentionReceived"}));
  EXPECT_EQ(ui->shown.size(), 2u);
}

TEST_F(UpdaterControllerTest, UserInitiatedResultsAreShownInModalAlerts) {
  struct Case {
    const char* name;
    std::optional<std::string> feed;
    bool hasFeedURL;
    Strings calls;
    std::string shown;
  };
  // In "newer than published", the feed's latest release is older than the installed one. "missing
  // feed" points at a path the server does not serve.
  const Case cases[] = {
      {"up to date",
       feedOf({kCurrent}),
       true,
       {"foundNoUpdate 1", "finished 0 1001", "modalAlertWillShow"},
       "up to date 1.2 reason 1 latest 1.2"},
      {"newer than published",
       feedOf({Release{"30", "1.0"}}),
       true,
       {"foundNoUpdate 2", "finished 0 1001", "modalAlertWillShow"},
       "up to date 1.2 reason 2 latest 1.0"},
      {"malformed feed",
       "<rss><channel><item>",
       true,
       {"finished 0 3", "modalAlertWillShow"},
       "error Update Error! code 3"},
      {"missing feed",
       std::nullopt,
       true,
       {"finished 0 2", "modalAlertWillShow"},
       "error Update Error! code 2"},
      {"no feed address",
       feedOf({kNewer}),
       false,
       {"finished 0 1", "modalAlertWillShow"},
       "error Update Error! code 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.serve("/feed.xml", c.feed.value_or(""));
    const std::string path = c.feed ? "/feed.xml" : "/missing.xml";
    // The address is set first and then erased for the no-address case, so every case starts from
    // the same dictionary.
    info.insert_or_assign(std::string(UpdaterSettings::feedURLKey), server.url(path));
    if (!c.hasFeedURL) info.erase(std::string(UpdaterSettings::feedURLKey));
    ui->shown.clear();
    controller = makeController();
    controller->checkForUpdates();
    // A user check keeps its session open until the modal alert is acknowledged; acknowledging
    // ends it with modalAlertDidShow.
    EXPECT_TRUE(controller->sessionInProgress());
    finishCycle();
    EXPECT_EQ(delegates.take(), c.calls);
    EXPECT_EQ(ui->shown, Strings{c.shown});
    EXPECT_TRUE(controller->sessionInProgress());
    ui->acknowledge();
    loop->drain();
    EXPECT_EQ(delegates.take(), (Strings{"modalAlertDidShow", "sessionWillFinish"}));
    EXPECT_FALSE(controller->sessionInProgress());
  }
}

TEST_F(UpdaterControllerTest, InformationOnlyChecksShowNothing) {
  struct Case {
    const char* name;
    std::string feed;
    Strings calls;
  };
  // A quiet check never reaches the UI and ends its session whatever the outcome. A malformed feed
  // records only the finished call.
  const Case cases[] = {
      {"found", feedOf({kNewer}), {"foundValidUpdate 1.3", "finished 2 ok"}},
      {"up to date", feedOf({kCurrent}), {"foundNoUpdate 1", "finished 2 1001"}},
      {"system too old",
       feedOf({Release{"35", "1.3", "99"}}),
       {"foundNoUpdate 3", "finished 2 1001"}},
      {"empty feed", feedOf({}), {"foundNoUpdate 0", "finished 2 1001"}},
      {"malformed", "<rss/>", {"finished 2 3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.serve("/feed.xml", c.feed);
    controller = makeController();
    controller->checkForUpdateInformation();
    EXPECT_TRUE(controller->sessionInProgress());
    finishCycle();
    EXPECT_EQ(delegates.take(), c.calls);
    EXPECT_FALSE(controller->sessionInProgress());
  }
  EXPECT_TRUE(ui->shown.empty());
}

TEST_F(UpdaterControllerTest, FeedTransfersAreBounded) {
  testsupport::writeFile(folder.path() / "feed.xml", feedOf({kNewer}));
  // The body is one byte over UpdateFeed::maxSize, and "/stalled.xml" never answers. Together with
  // another scheme and a bare name, each of these ends with the same failure code, while a file
  // URL succeeds.
  server.serve("/large.xml", std::string(UpdateFeed::maxSize + 1, ' '));
  server.stall("/stalled.xml");
  struct Case {
    const char* name;
    std::string url;
    std::string end;
  };
  const Case cases[] = {
      {"a local file", "file://" + (folder.path() / "feed.xml").string(), "finished 2 ok"},
      {"larger than a feed may be", server.url("/large.xml"), "finished 2 2"},
      {"a server that sends nothing", server.url("/stalled.xml"), "finished 2 2"},
      {"another scheme", "ftp://127.0.0.1/feed.xml", "finished 2 2"},
      {"no scheme", "feed.xml", "finished 2 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    info.insert_or_assign(std::string(UpdaterSettings::feedURLKey), c.url);
    // The fixture's host with a 300 ms feed timeout, so the stalled case ends quickly. false is
    // passed as startingUpdater.
    auto stalling = host();
    stalling.limits.feedTimeout = 300ms;
    controller = std::make_unique<StandardUpdaterController>(false, delegates, delegates, stalling);
    controller->checkForUpdateInformation();
    finishCycle();
    EXPECT_EQ(delegates.take().back(), c.end);
  }
}

TEST_F(UpdaterControllerTest, QuittingWaitsForNoWorkerForGood) {
  // A feed on a local pipe that nobody writes to: the check's read waits for good, and no stop
  // request reaches it.
  const auto pipe = folder.path() / "feed.xml";
  // A FIFO that no process writes to, so the check's read blocks.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  info.insert_or_assign(std::string(UpdaterSettings::feedURLKey), "file://" + pipe.string());
  controller = makeController();
  controller->checkForUpdateInformation();
  // The controller is destroyed on another thread, so a hang shows as a 20 s timeout instead of a
  // stuck test.
  auto quitting = std::async(std::launch::async, [&] { controller.reset(); });
  const bool quit = quitting.wait_for(20s) == std::future_status::ready;
  // The read still waits once the controller is gone: its worker was left to it.
  EXPECT_TRUE(testing::releasePipeReader(pipe)) << "nothing read the feed";
  EXPECT_TRUE(quit) << "quitting waited for the worker";
}

TEST_F(UpdaterControllerTest, AUserRequestDuringAQuietCheckShowsItsResult) {
  server.serve("/feed.xml", feedOf({kCurrent}));
  controller = makeController();
  controller->checkForUpdateInformation();
  // Both calls share one request. The user's call turns the quiet result into a modal alert.
  controller->checkForUpdates();
  finishCycle();
  EXPECT_EQ(server.requests("/feed.xml"), 1);
  EXPECT_EQ(delegates.take(),
            (Strings{"foundNoUpdate 1", "finished 2 1001", "modalAlertWillShow"}));
  EXPECT_EQ(ui->shown, Strings{"up to date 1.2 reason 1 latest 1.2"});
  // Acknowledging lets the session end before teardown.
  ui->acknowledge();
  loop->drain();
}

TEST_F(UpdaterControllerTest, EndingTheControllerDuringACheckReportsNothing) {
  server.serve("/feed.xml", feedOf({kNewer}));
  controller = makeController();
  controller->checkForUpdates();
  // The controller is destroyed before the loop runs any posted work, and no delegate call is
  // recorded afterwards.
  controller.reset();
  loop->drain();
  EXPECT_TRUE(delegates.calls.empty());
}

}  // namespace
}  // namespace velloran
