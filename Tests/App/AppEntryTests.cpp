/*
 * Tests the app's entry point and its menu-bar extra on the Qt main loop. VelloranAppTest launches
 * the app with mixer clients fed from the fixture's Feed values, an updater whose controller is a
 * counting fake caught in `fake`, and the window presentation. showScene shows the scene and
 * serves the main loop until the view model has run once more and the panel is visible. The
 * destructor hides the scene and waits for its tasks before releasing the scene and then the app.
 * The MenuBarExtra test drives the tray presentation directly, with a task that counts its own
 * cancellation.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTest>
#include <QWidget>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Concurrency/Clock.hpp"
#include "Concurrency/Executor.hpp"
#include "Tests/App/AppTestSupport.hpp"
#include "Tests/App/QtMainLoopTests.hpp"
#include "Tests/Foundation/LocaleEnvironment.hpp"
#include "Tests/MixerViews/ViewsHarness.hpp"
#include "Tests/Velloran/FakeUpdaterController.hpp"
#include "Velloran/MenuBarExtra.hpp"
#include "Velloran/VelloranApp.hpp"

namespace velloran {
namespace {

namespace fs = std::filesystem;
using apptest::RunFolders;
using apptest::serveQueuedJobs;
using apptest::serveUntil;
using testing::FakeUpdaterController;
using testsupport::Feed;

// The app with a mixer view model over clients of the test's own, an update framework that only
// counts, and the panel as a window.
class VelloranAppTest : public ::testing::Test {
 protected:
  // Each test starts with no Chromium manifest, so manifestBeforeViewModel shows whether it was
  // written before the view model was built.
  VelloranAppTest() { fs::remove(RunFolders::current().manifest("Chromium")); }
  ~VelloranAppTest() override {
    // Hiding cancels the scene's tasks, and they end only once the main loop is served; the scene,
    // made by app->body(), goes only after that and before the app.
    if (scene) {
      scene->hide();
      EXPECT_TRUE(serveUntil([&] { return scene->tasksHaveEnded(); }));
      scene.reset();
    }
    app.reset();
  }

  VelloranApp& launch() {
    VelloranApp::Options options{
        .makeMixerViewModel =
            [this] {
              // Recorded on every build: the tests use the count to check that one app builds one
              // view model, and the flag to check what order the manifest and view model came in.
              ++viewModelsMade;
              manifestBeforeViewModel = fs::exists(RunFolders::current().manifest("Chromium"));
              return std::make_unique<MixerViewModel>(
                  AudioProcessClient{.apps = apps.maker()},
                  AppVolumeClient{.setVolume = [](AppID, Volume) { return testsupport::noWork(); },
                                  .permissionDenied = permission.maker()},
                  BrowserLinkClient{.tabs = tabs.maker(),
                                    .setTabVolumes =
                                        [](AppID, BrowserLinkClient::TabVolumes) {
                                          return testsupport::noWork();
                                        },
                                    .extensionBrowsers = {}},
                  VolumeStoreClient{.load = [] { return VolumeStoreClient::Volumes(); },
                                    .save = [](const VolumeStoreClient::Volumes&) {}},
                  LaunchAtLoginClient{.isEnabled = [] { return false; }, .setEnabled = [](bool) {}},
                  kExtensionWait, std::make_shared<ManualClock>());
            },
        .updaterEnvironment = AppUpdaterEnvironment{
            .defaults = UserDefaults::suite("app.corbelwick.velloran.app-tests"),
            .currentBuild = [] { return std::optional<std::string>("7"); },
            .now = [] { return Date{800'000'000}; },
            .activateApplication = [] {},
            .makeController =
                [this](bool, UpdaterDelegate& checks, UserDriverDelegate& reminders) {
                  auto controller = std::make_unique<FakeUpdaterController>(checks, reminders);
                  // A non-owning pointer to the controller handed to the app; it is only
                  // meaningful while the app keeps that controller.
                  fake = controller.get();
                  return controller;
                }},
        .presentation = MenuBarExtra::Presentation::window,
    };
    app = std::make_unique<VelloranApp>(std::move(options));
    return *app;
  }

  // The scene shown, once both runs have started.
  MenuBarExtra& showScene() {
    if (!scene) scene = app->body();
    scene->show();
    // The run count before this showing. On a first showing no view model exists yet, so runs is 0
    // and the wait is for a count of 1; on a second showing after one run, the wait is for 2.
    const auto runs = app->hasBuiltViewModel() ? app->viewModel().runCount() : 0;
    EXPECT_TRUE(serveUntil([&] {
      return app->hasBuiltViewModel() && app->viewModel().runCount() == runs + 1 &&
             scene->panel() != nullptr && scene->panel()->isVisible();
    }));
    return *scene;
  }

  Feed<std::vector<AudioApp>> apps{std::vector<AudioApp>{}};
  Feed<bool> permission{false};
  Feed<BrowserLinkClient::Tabs> tabs{BrowserLinkClient::Tabs{}};
  int viewModelsMade = 0;
  std::optional<bool> manifestBeforeViewModel;
  FakeUpdaterController* fake = nullptr;
  std::unique_ptr<VelloranApp> app;
  std::unique_ptr<MenuBarExtra> scene;
};

// The initialiser builds the updater and its controller but starts neither, and leaves the mixer
// view model unbuilt until something asks for it.
TEST_F(VelloranAppTest, TheInitialiserBuildsTheDriverWithoutStartingItAndNoViewModel) {
  launch();
  ASSERT_NE(app->updater(), nullptr);
  EXPECT_FALSE(app->updater()->isStarted());
  ASSERT_NE(fake, nullptr);
  EXPECT_EQ(fake->starts, 0);
  EXPECT_FALSE(app->hasBuiltViewModel());
  EXPECT_EQ(viewModelsMade, 0);
  EXPECT_TRUE(app->support().isUpdaterAvailable());
}

TEST_F(VelloranAppTest, ASecondShowingRunsTheSupportViewModelAgainWithoutStartingTheUpdaterAgain) {
  launch();
  showScene();
  // The updater starts only once the scene has been shown, and counts one start on the fake.
  ASSERT_TRUE(serveUntil([&] { return fake->starts == 1; }));
  EXPECT_TRUE(app->updater()->isStarted());

  scene->hide();
  ASSERT_TRUE(serveUntil([&] { return scene->tasksHaveEnded(); }));
  EXPECT_FALSE(scene->panel()->isVisible());
  // An update found while the entry is away reaches no one.
  app->updater()->reminders().willShowUpdate(false, FakeUpdaterController::item("2.0"));
  // Lets any job queued by the report run before checking that the support view model still has no
  // found update.
  serveQueuedJobs();
  EXPECT_EQ(app->support().foundUpdate(), std::nullopt);

  showScene();
  EXPECT_TRUE(serveUntil([&] { return app->support().foundUpdate() == "2.0"; }))
      << "the support view model follows the updater again";
  // The second showing must not start the updater again or build a new view model; it only runs
  // the existing one a second time.
  EXPECT_EQ(fake->starts, 1);
  EXPECT_EQ(app->viewModel().runCount(), 2) << "the same mixer view model runs again";
  EXPECT_EQ(viewModelsMade, 1);
}

TEST_F(VelloranAppTest, TheManifestsAreWrittenBeforeTheViewModelIsBuiltUnlessTheWindowCameFirst) {
  launch();
  showScene();
  EXPECT_EQ(manifestBeforeViewModel, true);

  scene->hide();
  ASSERT_TRUE(serveUntil([&] { return scene->tasksHaveEnded(); }));
  scene.reset();
  app.reset();
  fs::remove(RunFolders::current().manifest("Chromium"));
  // The app is launched again after the manifest has been removed, so this half sees the case
  // where no manifest exists yet.
  launch();
  // Building the window's content builds the view model before any task has written the manifest;
  // the test owns the returned widget and deletes it.
  delete app->menuContent();
  EXPECT_EQ(manifestBeforeViewModel, false) << "the window's content built it";
  showScene();
  // Showing the scene reuses the view model the content built, so the total over both apps is two.
  EXPECT_EQ(viewModelsMade, 2) << "one per app: the first task found the window's";
  EXPECT_TRUE(fs::exists(RunFolders::current().manifest("Chromium")))
      << "every start of the mixer's task writes them";
}

TEST_F(VelloranAppTest, TheMenuBarItemIsTheAppsGlyphReadAsVelloranInEveryLanguage) {
  launch();
  // The label must read the same in every language set in the environment; the LocaleEnvironment
  // is scoped to each turn of the loop.
  for (const char* language : {"en", "de", "fr"}) {
    SCOPED_TRACE(language);
    const testsupport::LocaleEnvironment locale =
        testsupport::LocaleEnvironment::languages(language);
    const MenuBarLabel label = app->menuBarLabel();
    EXPECT_EQ(label.accessibilityLabel, QStringLiteral("Velloran"));
    EXPECT_FALSE(label.image.isNull()) << "MenuBarIcon of the app's resources";
    // The app's label carries two tasks that live while the item is shown.
    EXPECT_EQ(label.tasks.size(), 2u);
  }
}

// A task that lasts until it is cancelled, and says when it ended.
Task<void> waitForCancellation(std::shared_ptr<int> ended) {
  // The sleep outlasts any test, so the task ends only by an exception out of the sleep, such as
  // the one cancellation brings. It is counted and then rethrown so that the task still ends with
  // it.
  try {
    co_await sleep(std::chrono::hours(1));
  } catch (...) {
    ++*ended;
    throw;
  }
}

TEST(MenuBarExtraTest, TheTasksLiveWhileTheItemIsShownAndThePanelClosesLikeAMenu) {
  const auto ended = std::make_shared<int>(0);
  auto started = std::make_shared<int>(0);
  MenuBarExtra extra(
      MenuBarLabel{.image = QIcon(),
                   .accessibilityLabel = QStringLiteral("Velloran"),
                   .tasks = {[ended, started] {
                     ++*started;
                     return waitForCancellation(ended);
                   }}},
      [] {
        auto* content = new QWidget();
        content->setFixedSize(200, 150);
        return content;
      },
      MenuBarExtra::Presentation::tray);
  ASSERT_NE(extra.trayIcon(), nullptr);
  EXPECT_EQ(extra.trayIcon()->toolTip(), QStringLiteral("Velloran"));
  EXPECT_EQ(extra.panel(), nullptr) << "made when first opened";

  extra.show();
  // A second show while already shown must not start the tasks again, so started stays 1.
  extra.show();
  EXPECT_EQ(*started, 1);
  // Serving queued jobs lets the task reach its sleep; it must still be running afterwards.
  serveQueuedJobs();
  EXPECT_FALSE(extra.tasksHaveEnded());

  // This tray doesn't say where its icon is: the panel opens at the pointer that clicked it, here
  // in the lower right corner, so above it and inside the screen.
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  // Two pixels in from the bottom-right corner, so the panel cannot fit below or to the right of
  // the pointer and must be clamped.
  const QPoint click = screen.bottomRight() - QPoint(2, 2);
  QCursor::setPos(click);
  extra.togglePanel();
  QWidget* panel = extra.panel();
  ASSERT_NE(panel, nullptr);
  EXPECT_TRUE(panel->isVisible());
  // Frameless, no taskbar entry, above other windows; a window that assistive tools can browse,
  // which Qt's pop-ups are not.
  EXPECT_EQ(panel->windowType(), Qt::Tool);
  EXPECT_TRUE(panel->windowFlags().testFlag(Qt::FramelessWindowHint));
  EXPECT_TRUE(panel->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  EXPECT_TRUE(QAccessible::queryAccessibleInterface(qApp)->indexOfChild(
                  QAccessible::queryAccessibleInterface(panel)) >= 0);
  EXPECT_TRUE(screen.contains(panel->frameGeometry())) << "clamped to the screen";
  // The panel's bottom edge must be above the click's y, so it opened above the pointer.
  EXPECT_LT(panel->geometry().bottom(), click.y());
  EXPECT_TRUE(QTest::qWaitForWindowActive(panel)) << "it takes the keyboard";
  // A click anywhere else takes the keyboard away and closes it, like a menu; the click on the
  // icon that did so doesn't reopen it.
  QWidget elsewhere;
  elsewhere.show();
  QApplication::setActiveWindow(&elsewhere);
  EXPECT_TRUE(serveUntil([&] { return !panel->isVisible(); }));
  extra.togglePanel();
  EXPECT_FALSE(panel->isVisible());
  // Escape closes it too.
  extra.openPanel();
  ASSERT_TRUE(QTest::qWaitForWindowActive(panel));
  QTest::keyClick(panel, Qt::Key_Escape);
  EXPECT_FALSE(panel->isVisible());

  extra.hide();
  EXPECT_FALSE(extra.tasksHaveEnded()) << "cancelled, they end on the main executor";
  EXPECT_TRUE(serveUntil([&] { return extra.tasksHaveEnded(); }));
  EXPECT_EQ(*ended, 1);
  // After the tasks of the first showing have ended, showing again starts a fresh task.
  extra.show();
  EXPECT_EQ(*started, 2) << "a new showing starts them again";
  extra.hide();
  // The fixture-free test must leave no task running either, so it waits for them to end before
  // extra is destroyed.
  EXPECT_TRUE(serveUntil([&] { return extra.tasksHaveEnded(); }));
}

}  // namespace
}  // namespace velloran
