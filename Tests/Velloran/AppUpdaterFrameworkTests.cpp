/*
 * Runs AppUpdater over a real StandardUpdaterController inside the UpdateTest fixture, with a
 * loopback feed, a manual clock and a recording UI. launch builds an AppUpdaterEnvironment whose
 * closures read the fixture's build, clock and defaults and count activations. A relaunch
 * therefore sees whatever earlier drivers stored. The tests watch the lastCheck and foundUpdate
 * broadcasts, either as current values or through StreamFollower, which collects every value into
 * a shared vector. The last test drives the framework's real UpdateDialogs on Qt's offscreen
 * platform.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QPointer>
#include <QPushButton>

#include "Platform/UpdateFramework/StandardUpdaterController.hpp"
#include "Platform/UpdateFramework/UpdateDialogs.hpp"
#include "Tests/UpdateFramework/UpdateFixture.hpp"
#include "Tests/Velloran/StreamFollower.hpp"
#include "Velloran/AppUpdater.hpp"

namespace velloran {
namespace {

using namespace std::chrono_literals;
using testing::feedOf;
using testing::Release;
using Version = std::optional<std::string>;

// The driver over the real framework, its feed on loopback and its schedule on a manual clock.
class AppUpdaterFrameworkTest : public testing::UpdateTest {
 protected:
  void TearDown() override {
    // The followers stop before the driver whose streams they read is destroyed.
    streams.stop();
    updater.reset();
    UpdateTest::TearDown();
  }

  AppUpdater& launch() {
    // The previous driver and its controller are gone before a new one is built on the same
    // defaults.
    updater.reset();
    AppUpdaterEnvironment environment{
        .defaults = defaults,
        .currentBuild = [this] { return build; },
        .now = [this] { return now(); },
        .activateApplication = [this] { ++activations; },
        .makeController =
            [this](bool startingUpdater, UpdaterDelegate& checks, UserDriverDelegate& reminders) {
              // startingUpdater is passed through, so the driver decides whether scheduled checks
              // begin.
              return std::make_unique<StandardUpdaterController>(startingUpdater, checks, reminders,
                                                                 host());
            },
    };
    // The bool callback is ignored in these tests.
    updater = std::make_unique<AppUpdater>([](bool) {}, std::move(environment));
    return *updater;
  }

  template <class T>
  std::shared_ptr<std::vector<T>> follow(AsyncStream<T> stream) {
    return streams.follow(std::move(stream));
  }

  UpdateCheck lastCheck() { return updater->checks().lastCheck->value(); }
  void settleCheck() {
    // Waits until the check leaves the checking state, then drains work posted around that change.
    ASSERT_TRUE(settle([&] { return lastCheck() != UpdateCheck::checking(); }))
        << "the quiet check did not end";
    loop->drain();
  }

  // Returned by currentBuild at each launch; changing it makes the next launch see another build.
  std::optional<std::string> build = "34";
  // Counts activateApplication calls.
  int activations = 0;
  std::unique_ptr<AppUpdater> updater;
  testing::StreamFollower streams{loop};
};

TEST_F(AppUpdaterFrameworkTest, QuietUpToDateCheckIsRememberedForThisBuild) {
  server.serve("/feed.xml", feedOf({Release{"34", "1.2"}}));
  auto& driver = launch();
  EXPECT_EQ(lastCheck(), UpdateCheck::none());
  driver.checkQuietly();
  EXPECT_EQ(lastCheck(), UpdateCheck::checking());
  settleCheck();
  // The stored result carries now() in seconds since the reference date. It survives a relaunch on
  // build 34 but reads none on build 35.
  const auto upToDate = UpdateCheck::upToDate(now().timeIntervalSinceReferenceDate);
  EXPECT_EQ(lastCheck(), upToDate);
  EXPECT_TRUE(ui->shown.empty());

  advance(1h);
  launch();
  EXPECT_EQ(lastCheck(), upToDate);
  build = "35";
  launch();
  EXPECT_EQ(lastCheck(), UpdateCheck::none());
}

TEST_F(AppUpdaterFrameworkTest, QuietCheckFindingAnUpdateShowsItAtTheEndOfTheCycle) {
  server.serve("/feed.xml", feedOf({Release{"34", "1.2"}, Release{"35", "1.3"}}));
  auto& driver = launch();
  auto checks = follow(driver.client().lastCheck());
  auto versions = follow(driver.client().foundUpdate());
  driver.client().checkQuietly();
  loop->drain();
  settleCheck();
  // Two values: the initial nullopt, then the found "1.3".
  ASSERT_TRUE(settle([&] { return versions->size() == 2; }));
  EXPECT_EQ(*checks, (std::vector<UpdateCheck>{UpdateCheck::none(), UpdateCheck::checking(),
                                               UpdateCheck::none()}));
  EXPECT_EQ(*versions, (std::vector<Version>{std::nullopt, "1.3"}));
  EXPECT_TRUE(ui->shown.empty());

  // The banner's button: the framework shows the update and the reminder goes away.
  driver.client().checkForUpdates();
  ASSERT_TRUE(settle([&] { return !ui->shown.empty(); }));
  loop->drain();
  // The user's request activated the app once and cleared the found version.
  EXPECT_EQ(activations, 1);
  EXPECT_EQ(versions->back(), std::nullopt);
  ui->answer(UpdateUserInterface::Choice::remindLater);
  loop->drain();
}

TEST_F(AppUpdaterFrameworkTest, QuietCheckDuringAScheduledSessionNeverShowsChecking) {
  server.serve("/feed.xml", feedOf({Release{"35", "1.3"}}));
  auto& driver = launch();
  auto checks = follow(driver.client().lastCheck());
  auto versions = follow(driver.client().foundUpdate());
  // A scheduled cycle finds 1.3 and leaves it waiting, as the gentle reminder.
  driver.startOnce();
  advance(0s);
  ASSERT_TRUE(settle([&] { return versions->size() == 2; }));
  EXPECT_EQ(versions->back(), Version("1.3"));
  EXPECT_TRUE(ui->shown.empty());

  // A quiet check now shows the waiting update without a new request, and it never publishes
  // checking.
  driver.checkQuietly();
  loop->drain();
  EXPECT_EQ(*checks, std::vector<UpdateCheck>{UpdateCheck::none()});
  EXPECT_EQ(ui->shown.size(), 1u);
  EXPECT_EQ(versions->back(), std::nullopt);
  EXPECT_EQ(server.requests("/feed.xml"), 1);
  ui->answer(UpdateUserInterface::Choice::remindLater);
  loop->drain();
}

TEST_F(AppUpdaterFrameworkTest, QuietChecksWithoutAResultEndAsTheCycleEnds) {
  struct Case {
    const char* name;
    std::optional<std::string> feed;
    bool hasFeedURL;
    UpdateCheck result;
  };
  // With no find, the result is none or failed; foundUpdate stays empty and nothing is stored
  // under CheckResults::defaultsKey.
  const Case cases[] = {
      {"needs a newer system", feedOf({Release{"35", "1.3", "99"}}), true, UpdateCheck::none()},
      {"empty feed", feedOf({}), true, UpdateCheck::none()},
      {"feed not found", std::nullopt, true, UpdateCheck::failed()},
      {"malformed feed", "<rss", true, UpdateCheck::failed()},
      {"no feed address", feedOf({}), false, UpdateCheck::failed()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.serve("/feed.xml", c.feed.value_or(""));
    info.insert_or_assign(std::string(UpdaterSettings::feedURLKey),
                          server.url(c.feed ? "/feed.xml" : "/missing.xml"));
    if (!c.hasFeedURL) info.erase(std::string(UpdaterSettings::feedURLKey));
    auto& driver = launch();
    driver.checkQuietly();
    settleCheck();
    EXPECT_EQ(lastCheck(), c.result);
    EXPECT_EQ(driver.reminders().foundUpdate->value(), std::nullopt);
    EXPECT_FALSE(defaults->objectForKey(CheckResults::defaultsKey));
  }
  EXPECT_TRUE(ui->shown.empty());
}

TEST_F(AppUpdaterFrameworkTest, UserInitiatedAndScheduledCyclesChangeNeitherBroadcastAtTheirEnd) {
  server.serve("/feed.xml", feedOf({Release{"35", "1.3", "99"}}));
  auto& driver = launch();
  auto checks = follow(driver.client().lastCheck());
  auto versions = follow(driver.client().foundUpdate());
  // The scheduled cycle finds only a release that needs a newer system; a user check then shows an
  // alert. Neither broadcast changes from its initial value.
  driver.startOnce();
  advance(0s);
  ASSERT_TRUE(settle([&] { return server.requests("/feed.xml") == 1; }));
  driver.checkForUpdates();
  ASSERT_TRUE(settle([&] { return !ui->shown.empty(); }));
  ui->acknowledge();
  loop->drain();
  EXPECT_EQ(*checks, std::vector<UpdateCheck>{UpdateCheck::none()});
  EXPECT_EQ(*versions, std::vector<Version>{std::nullopt});
}

TEST_F(AppUpdaterFrameworkTest, BothChecksDuringAnInstallBringItsWindowForward) {
  // The framework's own windows, on Qt's offscreen platform.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  int argc = 1;
  char program[] = "AppUpdaterTests";
  char* argv[] = {program, nullptr};
  // QApplication has to exist before any widget; it lives for the rest of the test.
  QApplication application(argc, argv);
  auto dialogs = std::make_shared<UpdateDialogs>();
  // installingHost wires the controller to the shared dialogs, so the test can reach its windows.
  const auto installing = installingHost(dialogs);
  AppUpdaterEnvironment environment{
      .defaults = defaults,
      .currentBuild = [this] { return build; },
      .now = [this] { return now(); },
      .activateApplication = [] {},
      .makeController =
          [&](bool startingUpdater, UpdaterDelegate& checks, UserDriverDelegate& reminders) {
            return std::make_unique<StandardUpdaterController>(startingUpdater, checks, reminders,
                                                               installing);
          },
  };
  AppUpdater driver([](bool) {}, std::move(environment));
  const auto settleQt = [] {
    // Deferred deletes run first, so closed windows are gone before other pending events are
    // processed.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
  };
  driver.checkForUpdates();
  ASSERT_TRUE(settle([&] {
    return dialogs->currentWindow() != nullptr &&
           dialogs->currentWindow()->objectName() == "updateWindow";
  }));
  // Starting the install replaces the update window with the install window.
  dialogs->currentWindow()->findChild<QPushButton*>("installButton")->click();
  settleQt();
  loop->drain();
  // QPointer turns null when the window is deleted, which the final check relies on.
  QPointer<QWidget> window = dialogs->currentWindow();
  ASSERT_TRUE(window);
  ASSERT_EQ(window->objectName(), "installWindow");
  // Nothing is painted: Qt paints large areas on threads of its own, which ThreadSanitizer
  // can't see into.
  window->setUpdatesEnabled(false);

  // "Check for Updates…" and the version line, each with another window in front.
  const std::pair<const char*, void (AppUpdater::*)()> checks[] = {
      {"check for updates", &AppUpdater::checkForUpdates},
      {"version line", &AppUpdater::checkQuietly}};
  for (const auto& [name, check] : checks) {
    SCOPED_TRACE(name);
    // Another active window makes it visible whether the call raised the install window.
    QWidget other;
    other.setUpdatesEnabled(false);
    other.show();
    other.activateWindow();
    settleQt();
    ASSERT_EQ(QApplication::activeWindow(), &other);
    (driver.*check)();
    settleQt();
    EXPECT_EQ(QApplication::activeWindow(), window);
    EXPECT_EQ(dialogs->currentWindow(), window);
  }
  // Neither call started a check of its own.
  EXPECT_EQ(driver.checks().lastCheck->value(), UpdateCheck::none());

  // Cancelling closes the install window and deletes it once the events are processed.
  window->findChild<QPushButton*>("cancelButton")->click();
  settleQt();
  loop->drain();
  EXPECT_FALSE(window);
}

}  // namespace
}  // namespace velloran
