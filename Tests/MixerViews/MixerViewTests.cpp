/*
 * Tests the mixer window end to end through ViewsHarness, which builds a MixerView over fake
 * clients. Tests send application lists, browser tab reports, a found update and a permission
 * flag, call settle so the window applies them, then look at named parts, the harness's log of
 * requested operations, or the pixels on screen. Rows are made, kept by identity, reordered and
 * deleted as reports change, and the window's height follows its content. Keyboard and
 * accessibility order, painting under very many tabs, the animation clock, link colours in several
 * palettes and quitting by shortcut are covered as well.
 */
#include "MixerFeature/Views/MixerView.hpp"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QFrame>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollArea>
#include <QSlider>
#include <QStyle>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "MixerFeature/Views/AnimationClock.hpp"
#include "MixerFeature/Views/FooterView.hpp"
#include "Platform/Foundation/LogCapture.hpp"
#include "Platform/Foundation/PlistValue.hpp"
#include "Platform/Foundation/UserDefaults.hpp"
#include "Tests/MixerViews/ViewParts.hpp"
#include "Tests/MixerViews/ViewsHarness.hpp"
#include "Tests/Support/LogMessages.hpp"

namespace velloran {
namespace {

using testsupport::appRow;
using testsupport::audioApp;
using testsupport::browserTab;
using testsupport::invitation;
using testsupport::muteButtonOf;
using testsupport::part;
using testsupport::sliderOf;
using testsupport::tabRow;
using testsupport::TemporaryFolder;
using testsupport::ViewsHarness;
using testsupport::ViewsHarnessOptions;
using testsupport::ViewsLocale;

// Two browser identities, one with and one without tab reports in most tests, and a plain
// application.
const AppID kChrome("com.google.Chrome");
const AppID kBrave("com.brave.Browser");
const AppID kMusic("com.apple.Music");

// The parts of the window from top to bottom, by name.
std::vector<std::string> describeParts(MixerView& view) {
  // Each shown part is matched first against the single named parts, then by row type; an
  // unmatched widget becomes "?" so a stray part makes the comparison fail visibly.
  std::vector<std::string> names;
  for (QWidget* shown : view.shownParts()) {
    if (shown == part(view, "updateBanner")) {
      names.push_back("update");
    } else if (shown == part(view, "welcomeCard")) {
      names.push_back("welcome");
    } else if (shown == part(view, "permissionBanner")) {
      names.push_back("permission");
    } else if (shown == part(view, "emptyState")) {
      names.push_back("empty");
    } else if (shown == part(view, "divider")) {
      names.push_back("divider");
    } else if (shown == part(view, "footer")) {
      names.push_back("footer");
    } else if (auto* tab = dynamic_cast<TabRow*>(shown)) {
      names.push_back("tab " + tab->state().name);
    } else if (auto* app = dynamic_cast<AppRow*>(shown)) {
      names.push_back("app " + app->state().name);
    } else if (dynamic_cast<ExtensionInvitation*>(shown) != nullptr) {
      names.push_back("invitation");
    } else {
      names.push_back("?");
    }
  }
  return names;
}

class MixerViewTest : public ::testing::Test {
 protected:
  // Lists the two browsers as extension browsers, the ones the window may invite once the
  // extension wait has passed.
  static ViewsHarnessOptions browsers() {
    ViewsHarnessOptions options;
    options.extensionBrowsers = {kChrome, kBrave};
    return options;
  }

  // English texts and US formats for every test of this fixture.
  ViewsLocale locale_{"en", "en_US"};
};

TEST_F(MixerViewTest, NothingToShowGivesTheEmptyLabelTheDividerAndTheFooter) {
  ViewsHarness harness;
  EXPECT_EQ(describeParts(harness.view()),
            (std::vector<std::string>{"welcome", "empty", "divider", "footer"}));
  harness.log().welcomeDismissed = true;
  // A harness whose flag is set before its view is made starts without the welcome card.
  ViewsHarness dismissed;
  dismissed.log().welcomeDismissed = true;
  EXPECT_EQ(describeParts(dismissed.view()),
            (std::vector<std::string>{"empty", "divider", "footer"}));
  // Nothing scrolls: the window has no scroll area.
  EXPECT_TRUE(dismissed.view().findChildren<QAbstractScrollArea*>().empty());
}

TEST_F(MixerViewTest, BannersRowsInvitationAndFooterInTheirOrder) {
  ViewsHarness harness(browsers());
  MixerView& view = harness.view();
  // Applications arrive unsorted; the expected order has app rows sorted by name, each browser's
  // tab rows under its app row in the order reported, and banners above them.
  harness.apps.send({audioApp(kChrome.rawValue(), "Chrome", true),
                     audioApp(kBrave.rawValue(), "Brave", true),
                     audioApp(kMusic.rawValue(), "Music", true)});
  harness.tabs.send(
      {{kChrome, {browserTab(kChrome, 2, "Two", true), browserTab(kChrome, 1, "One", true)}}});
  harness.foundUpdate.send("2.0");
  harness.permission.send(true);
  harness.settle();
  EXPECT_EQ(describeParts(view),
            (std::vector<std::string>{"update", "welcome", "permission", "app Brave", "app Chrome",
                                      "tab Two", "tab One", "app Music", "divider", "footer"}));
  EXPECT_EQ(part<QLabel>(part(view, "updateBanner"), "title")->text().toStdString(),
            "Velloran 2.0 is available");

  // Once the wait has passed, the browser without a tab report is invited.
  harness.passExtensionWait();
  // The invitation sits right below the app row of the browser that sent no tab report.
  EXPECT_EQ(describeParts(view),
            (std::vector<std::string>{"update", "welcome", "permission", "app Brave", "invitation",
                                      "app Chrome", "tab Two", "tab One", "app Music", "divider",
                                      "footer"}));
  EXPECT_EQ(part<QAbstractButton>(invitation(view, kBrave), "link")->accessibleName().toStdString(),
            "Add the Velloran extension to Brave");

  // A tab report of that browser takes the invitation's place; the banners go with their values.
  harness.tabs.send({{kChrome, {browserTab(kChrome, 1, "One", true)}},
                     {kBrave, {browserTab(kBrave, 7, "Seven", true)}}});
  harness.foundUpdate.send(std::nullopt);
  harness.permission.send(false);
  harness.settle();
  EXPECT_EQ(describeParts(view),
            (std::vector<std::string>{"welcome", "app Brave", "tab Seven", "app Chrome", "tab One",
                                      "app Music", "divider", "footer"}));
  EXPECT_EQ(invitation(view, kBrave), nullptr);
}

TEST_F(MixerViewTest, AMutedBrowserSilencesEveryOneOfItsTabs) {
  ViewsHarness harness;
  MixerView& view = harness.view();
  harness.apps.send({audioApp(kChrome.rawValue(), "Chrome", true)});
  harness.tabs.send(
      {{kChrome, {browserTab(kChrome, 1, "One", true), browserTab(kChrome, 2, "Two", true)}}});
  harness.settle();
  // Tab 2 is set to half level first, so under the app's mute the tab rows still show their own
  // levels: 100% and 50%.
  harness.mixer().setLevel(0.5, BrowserTab::ID{kChrome, 2});
  muteButtonOf(appRow(view, kChrome))->click();
  harness.settle();
  // Tabs are silenced by the app's mute without being muted themselves: half opacity, mute button
  // off, level text prefixed with "Muted".
  for (const std::int64_t tab : {1, 2}) {
    TabRow* row = tabRow(view, {kChrome, tab});
    ASSERT_NE(row, nullptr);
    EXPECT_TRUE(row->state().isSilencedAbove);
    EXPECT_DOUBLE_EQ(row->rowOpacity(), 0.5);
    EXPECT_FALSE(muteButtonOf(row)->isMuted());
    EXPECT_EQ(testsupport::accessibleValue(sliderOf(row)), tab == 1 ? "Muted, 100%" : "Muted, 50%");
  }
  EXPECT_TRUE(muteButtonOf(appRow(view, kChrome))->isMuted());
  EXPECT_DOUBLE_EQ(appRow(view, kChrome)->rowOpacity(), 1.0);
  muteButtonOf(appRow(view, kChrome))->click();
  harness.settle();
  // Unmuting the app lifts the silencing from its tabs.
  EXPECT_FALSE(tabRow(view, {kChrome, 1})->state().isSilencedAbove);
}

TEST_F(MixerViewTest, EachControlReachesExactlyItsOperationOnce) {
  ViewsHarness harness;
  MixerView& view = harness.view();
  harness.apps.send({audioApp(kChrome.rawValue(), "Chrome", true)});
  harness.tabs.send({{kChrome, {browserTab(kChrome, 1, "One", true)}}});
  harness.foundUpdate.send("2.0");
  harness.permission.send(true);
  harness.settle();
  auto& log = harness.log();
  // Finds a menu action by its shown text; a missing title records a failure and yields null.
  const auto menuItem = [&](const std::string& title) {
    for (QAction* action : part<QMenu>(view, "moreMenu")->actions()) {
      if (action->text().toStdString() == title) return action;
    }
    ADD_FAILURE() << "no menu item " << title;
    return static_cast<QAction*>(nullptr);
  };
  const std::string feedback = harness.support().feedbackURL().absoluteString();
  const std::string privacy = harness.support().privacyPolicyURL().absoluteString();

  // The slider runs to 1000 here: 300 is logged as "300", and the mute click logs the same level
  // with an "m" after it.
  sliderOf(appRow(view, kChrome))->setValue(300);
  harness.settle();
  muteButtonOf(appRow(view, kChrome))->click();
  harness.settle();
  sliderOf(tabRow(view, {kChrome, 1}))->setValue(700);
  harness.settle();
  muteButtonOf(tabRow(view, {kChrome, 1}))->click();
  harness.settle();
  EXPECT_EQ(log.appVolumes,
            (std::vector<std::string>{"com.google.Chrome 300", "com.google.Chrome 300m"}));
  EXPECT_EQ(log.tabVolumes,
            (std::vector<std::string>{"com.google.Chrome 1=700", "com.google.Chrome 1=700m"}));

  // The banner's button and the menu item each ask for a normal check; the version button asks for
  // a quiet one.
  part<QPushButton>(view, "showButton")->click();
  EXPECT_EQ(log.checksForUpdates, 1);
  menuItem("Check for Updates…")->trigger();
  EXPECT_EQ(log.checksForUpdates, 2);
  part<QAbstractButton>(view, "versionButton")->click();
  EXPECT_EQ(log.quietChecks, 1);

  // Links and the settings button go through the harness's URL opener, logged in click order; the
  // privacy link and the menu item open the same address.
  part<QPushButton>(view, "openSettingsButton")->click();
  part<QAbstractButton>(view, "privacyLink")->click();
  menuItem("Send Feedback…")->trigger();
  menuItem("Privacy Policy")->trigger();
  EXPECT_EQ(log.openedURLs,
            (std::vector<std::string>{
                "x-apple.systempreferences:com.apple.preference.security?Privacy_AudioCapture",
                privacy, feedback, privacy}));

  // The check box and the menu item share one state: switching from either updates both and
  // reaches the client once.
  part<QCheckBox>(view, "crashReportsCheckBox")->click();
  harness.settle();
  EXPECT_EQ(log.crashSwitches, (std::vector<bool>{true}));
  EXPECT_TRUE(part<QCheckBox>(view, "crashReportsCheckBox")->isChecked());
  menuItem("Send Crash Reports")->trigger();
  harness.settle();
  EXPECT_EQ(log.crashSwitches, (std::vector<bool>{true, false}));
  EXPECT_FALSE(menuItem("Send Crash Reports")->isChecked());
  EXPECT_FALSE(part<QCheckBox>(view, "crashReportsCheckBox")->isChecked());

  // The login check box shows the state the request reached, here on.
  part<QCheckBox>(view, "launchAtLoginCheckBox")->click();
  harness.settle();
  EXPECT_EQ(log.loginRequests, (std::vector<bool>{true}));
  EXPECT_TRUE(part<QCheckBox>(view, "launchAtLoginCheckBox")->isChecked());

  part<QPushButton>(view, "dismissButton")->click();
  harness.settle();
  EXPECT_TRUE(log.welcomeDismissed);
  EXPECT_TRUE(part(view, "welcomeCard")->isHidden());
  // Nothing else was asked along the way.
  EXPECT_EQ(log.appVolumes.size(), 2u);
  EXPECT_EQ(log.tabVolumes.size(), 2u);
  EXPECT_EQ(log.checksForUpdates, 2);
  EXPECT_EQ(log.quietChecks, 1);
}

TEST_F(MixerViewTest, TheLoginItemShowsTheStateItReachedAndIsReadEachTimeTheWindowIsShown) {
  ViewsHarness harness;
  MixerView& view = harness.view();
  EXPECT_EQ(harness.log().loginReads, 0);
  // Set before the first show, so the read made on showing sees true.
  harness.log().loginEnabled = true;
  view.show();
  harness.settle();
  EXPECT_EQ(harness.log().loginReads, 1);
  EXPECT_TRUE(part<QCheckBox>(view, "launchAtLoginCheckBox")->isChecked());
  view.hide();
  harness.log().loginEnabled = false;  // removed in the system's settings meanwhile
  view.show();
  harness.settle();
  EXPECT_EQ(harness.log().loginReads, 2);
  EXPECT_FALSE(part<QCheckBox>(view, "launchAtLoginCheckBox")->isChecked());
}

TEST_F(MixerViewTest, TheWelcomeCardDismissedOnceStaysAwayInLaterLaunches) {
  TemporaryFolder folder;
  // Points the user defaults at a fresh temporary folder, so the stored flag starts unset and
  // stays out of the real configuration.
  testsupport::ScopedEnvironment config("XDG_CONFIG_HOME", folder.path().string());
  {
    ViewsHarness harness;
    auto defaults = UserDefaults::suite("app.corbelwick.velloran.views-test");
    // storedFlag binds the card's dismissed state to this key in the suite instead of the
    // harness's log.
    MixerView& view = harness.view(storedFlag(defaults, std::string(kWelcomeDismissedKey)));
    EXPECT_FALSE(part(view, "welcomeCard")->isHidden());
    part<QPushButton>(view, "dismissButton")->click();
    harness.settle();
    EXPECT_TRUE(part(view, "welcomeCard")->isHidden());
  }
  // A later launch reads the file anew.
  auto defaults = UserDefaults::suite("app.corbelwick.velloran.views-test");
  EXPECT_TRUE(defaults->boolForKey(kWelcomeDismissedKey));
  ViewsHarness later;
  MixerView& view = later.view(storedFlag(defaults, std::string(kWelcomeDismissedKey)));
  EXPECT_TRUE(part(view, "welcomeCard")->isHidden());
}

TEST_F(MixerViewTest, ADragSurvivesTheUpdatesItCauses) {
  ViewsHarness harness;
  MixerView& view = harness.view();
  harness.apps.send({audioApp(kMusic.rawValue(), "Music", true)});
  harness.settle();
  AppRow* row = appRow(view, kMusic);
  QSlider* slider = sliderOf(row);
  // Holding the slider down marks a drag; each position reaches the mixer as it moves, and the
  // settle that follows must not rebuild the row or reset the slider.
  slider->setSliderDown(true);
  for (const int position : {900, 700, 450}) {
    slider->setSliderPosition(position);
    harness.settle();
    // The same row and slider, still held, where the pointer put it.
    EXPECT_EQ(appRow(view, kMusic), row);
    EXPECT_EQ(sliderOf(row), slider);
    EXPECT_TRUE(slider->isSliderDown());
    EXPECT_EQ(slider->value(), position);
    // A position of 450 becomes a volume of 0.45, unmuted.
    EXPECT_EQ(harness.mixer().volume(kMusic), Volume(position / 1000.0, false));
  }
  // An application list that changes under the drag keeps the row too.
  harness.apps.send(
      {audioApp("com.example.aaa", "Aaa", true), audioApp(kMusic.rawValue(), "Music", false)});
  harness.settle();
  EXPECT_EQ(appRow(view, kMusic), row);
  EXPECT_TRUE(slider->isSliderDown());
  slider->setSliderDown(false);
  harness.settle();
  // Releasing keeps the last dragged value, and the log holds exactly the three positions, so the
  // reordered list sent no extra level.
  EXPECT_EQ(slider->value(), 450);
  EXPECT_EQ(harness.log().appVolumes,
            (std::vector<std::string>{"com.apple.Music 900", "com.apple.Music 700",
                                      "com.apple.Music 450"}));
}

// What the window put on screen, as the screen holds it.
QImage onScreen(MixerView& view) {
  // Converted to one pixel format so it can compare equal with the widget's own rendering.
  return view.screen()->grabWindow(view.winId()).toImage().convertToFormat(QImage::Format_RGB32);
}

// Whether the screen comes to show what the window draws now, within ten seconds. The playing
// marks go on to their next frame on every tick of their clock, and after a tick the screen shows
// the frame before until the window has painted again.
bool showsWhatItDraws(MixerView& view) {
  return QTest::qWaitFor(
      [&] { return onScreen(view) == view.grab().toImage().convertToFormat(QImage::Format_RGB32); },
      10000);
}

TEST_F(MixerViewTest, TheScreenShowsTheRowsAsTheyAreAfterFewOrManyChange) {
  struct Case {
    std::string name;
    std::int64_t count;
    std::int64_t firstID;
    // Tabs from this index on keep the title "Tab <index>".
    std::int64_t retitledBelow;
  };
  // From 30 tabs titled "Tab <index>": a few rows painted each by itself, many painted at once.
  const std::vector<Case> cases = {
      {"one retitled", 30, 1, 1},
      {"all retitled", 30, 1, 30},
      {"all replaced", 30, 100, 30},
      {"most gone", 3, 1, 0},
  };
  // Example: (30, 1, 1) gives IDs 1 to 30 with ID 1 titled "Other 0" and the rest "Tab 1" to "Tab
  // 29"; (30, 100, 30) gives IDs 100 to 129 all titled "Other …"; (3, 1, 0) keeps the first three
  // as they were.
  const auto tabs = [](std::int64_t count, std::int64_t firstID, std::int64_t retitledBelow) {
    std::vector<BrowserTab> list;
    for (std::int64_t index = 0; index < count; ++index) {
      list.push_back(browserTab(kChrome, firstID + index,
                                (index < retitledBelow ? "Other " : "Tab ") + std::to_string(index),
                                true));
    }
    return BrowserLinkClient::Tabs{{kChrome, std::move(list)}};
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    ViewsHarness harness;
    harness.log().welcomeDismissed = true;
    MixerView& view = harness.view();
    harness.apps.send({audioApp(kChrome.rawValue(), "Chrome", true)});
    // Every case starts from the same 30 tabs, IDs 1 to 30 titled "Tab 0" to "Tab 29".
    harness.tabs.send(tabs(30, 1, 0));
    view.show();
    harness.settle();
    // The first comparison makes sure the starting rows reached the screen, so the second tests
    // only the change.
    ASSERT_TRUE(showsWhatItDraws(view)) << "the screen shows other rows than the window draws";
    harness.tabs.send(tabs(testCase.count, testCase.firstID, testCase.retitledBelow));
    harness.settle();
    EXPECT_TRUE(showsWhatItDraws(view)) << "the screen shows other rows than the window draws";
  }
}

TEST_F(MixerViewTest, TensOfThousandsOfTabsInOneMessageArePaintedAndTheWindowCarriesOn) {
  ViewsHarness harness;
  harness.log().welcomeDismissed = true;
  MixerView& view = harness.view();
  harness.apps.send(
      {audioApp(kChrome.rawValue(), "Chrome", true), audioApp(kMusic.rawValue(), "Music", true)});
  view.show();
  harness.settle();
  const auto tabs = [](std::int64_t count) {
    std::vector<BrowserTab> list;
    list.reserve(static_cast<std::size_t>(count));
    for (std::int64_t index = 1; index <= count; ++index) {
      list.push_back(browserTab(kChrome, index, "Tab " + std::to_string(index), true));
    }
    return BrowserLinkClient::Tabs{{kChrome, std::move(list)}};
  };
  const auto shownTabRows = [&view] {
    return part(view, "rows")
        ->findChildren<QWidget*>(QRegularExpression(QStringLiteral("^tabRow:")))
        .size();
  };

  LogCapture capture;

  // 50,000 tabs in one report: the window makes rows for only part of them, logs one message
  // naming the count, and still shows the other application.
  constexpr std::int64_t kMany = 50000;
  harness.tabs.send(tabs(kMany));
  harness.settle();
  // The whole window painted at once, every row in it: what the screen asks of a new window.
  view.repaint();
  QCoreApplication::processEvents();

  ASSERT_NE(tabRow(view, {kChrome, 1}), nullptr);
  // The last tab has no row.
  EXPECT_EQ(tabRow(view, {kChrome, kMany}), nullptr);
  EXPECT_LT(shownTabRows(), kMany);
  EXPECT_NE(appRow(view, kMusic), nullptr);
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u) << ::testing::PrintToString(testsupport::messages(records));
  EXPECT_NE(records[0].message.find(std::to_string(kMany)), std::string::npos)
      << records[0].message;

  // The same many again say nothing more; a real number of tabs is shown whole.
  harness.tabs.send(tabs(kMany));
  harness.settle();
  EXPECT_EQ(capture.records().size(), 1u)
      << ::testing::PrintToString(testsupport::messages(capture.records()));
  harness.tabs.send(tabs(40));
  harness.settle();
  view.repaint();
  // After repaint, 40 tabs give exactly 40 rows, and no further message is logged.
  EXPECT_EQ(shownTabRows(), 40);
  EXPECT_NE(tabRow(view, {kChrome, 40}), nullptr);
  EXPECT_EQ(capture.records().size(), 1u)
      << ::testing::PrintToString(testsupport::messages(capture.records()));
}

// Counts the paint events of the widgets it watches.
class PaintCounter : public QObject {
 public:
  int count = 0;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++count;
    // Returning false lets the event reach the widget, so counting does not stop it from painting.
    return false;
  }
};

TEST_F(MixerViewTest, TheAnimationLooksOnlyAtThePlayingMarksOnScreenHoweverManyPlay) {
  ViewsHarness harness;
  harness.log().welcomeDismissed = true;
  MixerView& view = harness.view();
  harness.apps.send({audioApp(kChrome.rawValue(), "Chrome", true)});
  std::vector<BrowserTab> tabs;
  for (std::int64_t index = 1; index <= 10000; ++index) {
    tabs.push_back(browserTab(kChrome, index, "Tab " + std::to_string(index), true));
  }
  harness.tabs.send({{kChrome, std::move(tabs)}});
  view.show();
  harness.settle();
  QCoreApplication::processEvents();

  // The marks that lie on the screen, as the window places them: the window is far taller.
  const QRect screen = view.screen()->virtualGeometry();
  const auto marks = view.findChildren<QWidget*>(QStringLiteral("playingMark"));
  const auto isOnScreen = [&screen](QWidget* mark) {
    return mark->isVisible() && QRect(mark->mapToGlobal(QPoint()), mark->size()).intersects(screen);
  };
  const auto shownMarks = std::count_if(marks.begin(), marks.end(), isOnScreen);
  ASSERT_GT(shownMarks, 0);
  // More than ten times as many marks exist as lie on screen, so visiting all of them on a tick
  // would differ clearly from visiting the shown ones.
  ASSERT_GT(std::ssize(marks), 10 * shownMarks);
  PaintCounter first;
  PaintCounter last;
  // Tab 1's mark is at the top of the window, tab 10000's far below the screen.
  part(tabRow(view, {kChrome, 1}), "playingMark")->installEventFilter(&first);
  part(tabRow(view, {kChrome, 10000}), "playingMark")->installEventFilter(&last);

  AnimationClock& clock = AnimationClock::shared();
  const int frame = clock.frame();
  ASSERT_TRUE(QTest::qWaitFor([&] { return clock.frame() != frame; }, 10000))
      << "the animation did not tick";
  // One tick visits exactly the marks on screen, none of the rest.
  EXPECT_EQ(clock.lastTickVisits(), shownMarks);
  // The marks on screen still move.
  EXPECT_TRUE(QTest::qWaitFor([&] { return first.count > 0; }, 10000));
  EXPECT_EQ(last.count, 0);
}

TEST_F(MixerViewTest, RowsAreKeptByIdentityAndGoneRowsAreDeleted) {
  ViewsHarness harness;
  MixerView& view = harness.view();
  harness.apps.send(
      {audioApp("com.example.b", "Bee", true), audioApp("com.example.c", "Sea", true)});
  harness.settle();
  // A QPointer turns null when its row is deleted, which is how the test tells a destroyed row
  // from a hidden one.
  QPointer<AppRow> bee = appRow(view, AppID("com.example.b"));
  QPointer<AppRow> sea = appRow(view, AppID("com.example.c"));
  harness.apps.send(
      {audioApp("com.example.a", "Ant", true), audioApp("com.example.c", "Sea", true)});
  harness.settle();
  EXPECT_TRUE(bee.isNull());
  // The surviving row is the same object, now below the new first row.
  EXPECT_EQ(appRow(view, AppID("com.example.c")), sea.data());
  EXPECT_EQ(describeParts(view),
            (std::vector<std::string>{"welcome", "app Ant", "app Sea", "divider", "footer"}));
}

TEST_F(MixerViewTest, ARepeatedIdentityGetsOneRowWhereAndAsItWasFirstMet) {
  struct Case {
    std::string name;
    std::vector<AudioApp> apps;
    std::vector<std::int64_t> tabs;
    std::vector<std::string> parts;
  };
  const AudioApp chrome = audioApp(kChrome.rawValue(), "Chrome", true);
  const AudioApp music = audioApp(kMusic.rawValue(), "Music", true);
  const std::vector<Case> cases = {
      // Two instances of one browser number their tabs independently.
      {"two connections of one browser",
       {chrome, music},
       {1, 2, 2, 3},
       {"app Chrome", "tab 1", "tab 2", "tab 3", "app Music"}},
      {"one message", {chrome, music}, {7, 7, 8, 7}, {"app Chrome", "tab 7", "tab 8", "app Music"}},
      {"an application twice", {music, chrome, music}, {5}, {"app Chrome", "tab 5", "app Music"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ViewsHarness harness;
    harness.log().welcomeDismissed = true;
    MixerView& view = harness.view();
    view.show();
    harness.apps.send(c.apps);
    std::vector<BrowserTab> tabs;
    for (size_t index = 0; index < c.tabs.size(); ++index) {
      // A repeat's title differs from the first's: only the first's may show.
      const auto repeats = std::count(c.tabs.begin(), c.tabs.begin() + index, c.tabs[index]);
      // Tabs {1, 2, 2, 3} get titles "1", "2", "2'" and "3", so a row titled "2'" would mean a
      // repeat took the first's place.
      const std::string title =
          std::to_string(c.tabs[index]) + std::string(static_cast<size_t>(repeats), '\'');
      tabs.push_back(browserTab(kChrome, c.tabs[index], title, true));
    }
    harness.tabs.send({{kChrome, tabs}});
    harness.settle();
    std::vector<std::string> expected = c.parts;
    expected.insert(expected.end(), {"divider", "footer"});
    EXPECT_EQ(describeParts(view), expected);
    // Rows come and go again around the repeated ones.
    harness.tabs.send({{kChrome, {browserTab(kChrome, 9, "9", true)}}});
    harness.apps.send({chrome});
    harness.settle();
    EXPECT_EQ(describeParts(view),
              (std::vector<std::string>{"app Chrome", "tab 9", "divider", "footer"}));
    // Empty reports remove every row and bring back the empty label.
    harness.tabs.send({});
    harness.apps.send({});
    harness.settle();
    EXPECT_EQ(describeParts(view), (std::vector<std::string>{"empty", "divider", "footer"}));
  }
}

TEST_F(MixerViewTest, TheWindowIsAsTallAsItsContent) {
  ViewsHarness harness;
  harness.log().welcomeDismissed = true;
  MixerView& view = harness.view();
  view.show();
  harness.settle();
  EXPECT_EQ(view.width(), MixerView::kWidth);
  const int empty = view.height();
  // Many rows: taller than the screen allows a window by default, still all shown.
  std::vector<AudioApp> many;
  // Sixteen applications, A to P.
  for (char name = 'A'; name <= 'P'; ++name) {
    many.push_back(audioApp(std::string("com.example.") + name, std::string(1, name), true));
  }
  harness.apps.send(many);
  harness.settle();
  const int tall = view.height();
  EXPECT_GT(tall, empty);
  // Taller than the screen's available area: the window is not capped to it.
  EXPECT_GT(tall, view.screen()->availableGeometry().height());
  harness.foundUpdate.send("3.0");
  harness.settle();
  EXPECT_GT(view.height(), tall);
  // contentHeight is the height the parts need; the window takes exactly that.
  EXPECT_EQ(view.height(), view.contentHeight());
  // Every part lies inside the window.
  for (QWidget* part : view.shownParts()) {
    // Each part's bottom edge, mapped into window coordinates, lies within the window's height.
    EXPECT_LE(part->mapTo(&view, QPoint(0, part->height())).y(), view.height());
  }
}

TEST_F(MixerViewTest, TheWindowShrinksAsPartsLeaveAsItGrowsWhenTheyCome) {
  struct Case {
    std::string name;
    std::function<void(ViewsHarness&)> base;
    std::function<void(ViewsHarness&)> grow;
    std::function<void(ViewsHarness&)> shrink;
  };
  // Each name becomes an application with the ID "com.example." plus that name.
  const auto apps = [](std::vector<std::string> names) {
    return [names](ViewsHarness& harness) {
      std::vector<AudioApp> list;
      for (const auto& name : names) list.push_back(audioApp("com.example." + name, name, true));
      harness.apps.send(list);
    };
  };
  const auto chromeTabs = [](std::vector<std::int64_t> numbers) {
    return [numbers](ViewsHarness& harness) {
      harness.apps.send({audioApp(kChrome.rawValue(), "Chrome", true)});
      std::vector<BrowserTab> tabs;
      for (const auto number : numbers) {
        tabs.push_back(browserTab(kChrome, number, "Tab " + std::to_string(number), true));
      }
      // No tab numbers send an empty report, with no entry for the browser at all.
      harness.tabs.send(tabs.empty() ? BrowserLinkClient::Tabs{}
                                     : BrowserLinkClient::Tabs{{kChrome, tabs}});
    };
  };
  const auto nothing = [](ViewsHarness&) {};
  const std::vector<Case> cases = {
      {"an application ends", apps({"Music"}), apps({"Music", "Radio", "Zoom"}), apps({"Music"})},
      {"the last application ends", nothing, apps({"Music", "Radio"}), apps({})},
      {"tabs close", chromeTabs({1}), chromeTabs({1, 2, 3}), chromeTabs({1})},
      {"a browser disconnects", chromeTabs({}), chromeTabs({1, 2}), chromeTabs({})},
      {"the banners go", nothing,
       [](ViewsHarness& harness) {
         harness.foundUpdate.send("2.0");
         harness.permission.send(true);
       },
       [](ViewsHarness& harness) {
         harness.foundUpdate.send(std::nullopt);
         harness.permission.send(false);
       }},
      {"the welcome card is dismissed", apps({"Music"}),
       [](ViewsHarness& harness) {
         // Clearing the flag and switching crash reports causes a redraw, which reads the flag
         // anew and shows the card.
         harness.log().welcomeDismissed = false;
         harness.support().setSendsCrashReports(true);
       },
       [](ViewsHarness& harness) { part<QPushButton>(harness.view(), "dismissButton")->click(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ViewsHarness harness;
    // Each case starts with the welcome card dismissed, so only the case's own parts change the
    // height.
    harness.log().welcomeDismissed = true;
    MixerView& view = harness.view();
    view.show();
    c.base(harness);
    harness.settle();
    const int base = view.height();
    c.grow(harness);
    harness.settle();
    EXPECT_GT(view.height(), base);
    c.shrink(harness);
    harness.settle();
    // No band is left where the parts were.
    EXPECT_EQ(view.height(), base);
    // bottom() is the footer's last pixel row, so adding 1 and a 16-pixel margin must give the
    // height: a footer at y 400 and 50 tall ends at 449, and 449 + 1 + 16 = 466.
    EXPECT_EQ(part(view, "footer")->geometry().bottom() + 1 + 16, view.height());
  }
}

TEST_F(MixerViewTest, TheWelcomeFlagIsReadOnEveryRedrawAndWatchedInTheDefaults) {
  {
    // A binding that can't be watched is still read at the next redraw, whatever caused it.
    ViewsHarness harness;
    MixerView& view = harness.view();
    ASSERT_FALSE(part(view, "welcomeCard")->isHidden());
    // The log's flag can't signal a change; it takes effect at the redraw the new application list
    // causes.
    harness.log().welcomeDismissed = true;
    harness.apps.send({audioApp(kMusic.rawValue(), "Music", true)});
    harness.settle();
    EXPECT_TRUE(part(view, "welcomeCard")->isHidden());
  }
  TemporaryFolder folder;
  testsupport::ScopedEnvironment config("XDG_CONFIG_HOME", folder.path().string());
  const std::string suite = "app.corbelwick.velloran.views-test";
  ViewsHarness harness;
  MixerView& view =
      harness.view(storedFlag(UserDefaults::suite(suite), std::string(kWelcomeDismissedKey)));
  ASSERT_FALSE(part(view, "welcomeCard")->isHidden());
  // Another write to the user defaults, and nothing else.
  UserDefaults::suite(suite)->set(PlistValue(true), kWelcomeDismissedKey);
  harness.settle();
  EXPECT_TRUE(part(view, "welcomeCard")->isHidden());
}

TEST_F(MixerViewTest, CardsSpanTheWidthAndALongUpdateTitleWrapsBesideAWholeButton) {
  ViewsHarness harness;
  MixerView& view = harness.view();
  harness.foundUpdate.send("2.0 (a build whose name is much longer than any version should be)");
  harness.permission.send(true);
  harness.settle();
  view.show();
  harness.settle();
  QPushButton* button = part<QPushButton>(view, "showButton");
  // The button keeps its preferred size: the title, not the button, gives way.
  EXPECT_EQ(button->size(), button->sizeHint());
  QLabel* title = part<QLabel>(part(view, "updateBanner"), "title");
  // More than two lines tall, so the long title wrapped.
  EXPECT_GT(title->height(), 2 * title->fontMetrics().height());
  // Every wrapping text is exactly as tall as its lines: neither cut off nor padded out.
  for (QLabel* label : view.findChildren<QLabel*>()) {
    if (!label->isVisible() || !label->wordWrap()) continue;
    SCOPED_TRACE(label->text().toStdString());
    // heightForWidth gives the height the text needs at its current width.
    EXPECT_EQ(label->height(), label->heightForWidth(label->width()));
  }
  // Cards are inset 16 pixels on each side, so a window width of, say, 360 gives cards 328 wide.
  const int cardWidth = MixerView::kWidth - 2 * 16;
  for (QWidget* card : std::vector<QWidget*>{part(view, "updateBanner"), part(view, "welcomeCard"),
                                             part(view, "permissionBanner")}) {
    EXPECT_EQ(card->width(), cardWidth);
    EXPECT_EQ(card->x(), 16);
  }
}

// The window with one playing application, shown and holding the keyboard.
MixerView& activeWindowWithMusic(ViewsHarness& harness) {
  MixerView& view = harness.view();
  harness.apps.send({audioApp(kMusic.rawValue(), "Music", true)});
  harness.settle();
  view.show();
  QApplication::setActiveWindow(&view);
  // Waits up to two seconds for activation, since key events reach only the active window.
  EXPECT_TRUE(QTest::qWaitForWindowActive(&view, 2000));
  return view;
}

TEST_F(MixerViewTest, SlidersAndButtonsWorkFromTheKeyboard) {
  ViewsHarness harness;
  harness.log().welcomeDismissed = true;
  MixerView& view = activeWindowWithMusic(harness);
  AppRow* row = appRow(view, kMusic);
  muteButtonOf(row)->setFocus();
  // Space on the mute button mutes at full level; Tab then reaches the slider, and Left lowers it
  // by a hundredth and unmutes.
  QTest::keyClick(muteButtonOf(row), Qt::Key_Space);
  harness.settle();
  EXPECT_EQ(harness.mixer().volume(kMusic), Volume(1.0, true));
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), sliderOf(row));
  QTest::keyClick(sliderOf(row), Qt::Key_Left);
  harness.settle();
  EXPECT_EQ(harness.mixer().volume(kMusic), Volume(0.99, false));
}

TEST_F(MixerViewTest, TheKeyboardVisitsTheControlsInTheirOrderOnScreen) {
  ViewsHarness harness(browsers());
  MixerView& view = harness.view();
  harness.apps.send(
      {audioApp(kChrome.rawValue(), "Chrome", true), audioApp(kMusic.rawValue(), "Music", true)});
  harness.tabs.send({{kChrome, {browserTab(kChrome, 1, "One", true)}}});
  harness.settle();
  view.show();
  QApplication::setActiveWindow(&view);
  ASSERT_TRUE(QTest::qWaitForWindowActive(&view, 2000));
  // Parts that appear after the window was made: banners, rows, an invitation, tabs.
  harness.foundUpdate.send("2.0");
  harness.permission.send(true);
  harness.apps.send({audioApp(kBrave.rawValue(), "Brave", true),
                     audioApp(kChrome.rawValue(), "Chrome", true),
                     audioApp(kMusic.rawValue(), "Music", true)});
  harness.tabs.send(
      {{kChrome, {browserTab(kChrome, 2, "Two", true), browserTab(kChrome, 1, "One", true)}}});
  harness.passExtensionWait();

  const auto row = [](SourceRow* source) {
    return std::vector<QWidget*>{muteButtonOf(source), sliderOf(source)};
  };
  // The widgets that Tab visits from the first one round to it again.
  const auto tabCycle = [&] {
    std::vector<QWidget*> visited;
    // Starts on the banner's button while it is shown, otherwise on the Music row's mute button,
    // the first row then.
    QWidget* first = part(view, "updateBanner")->isHidden()
                         ? static_cast<QWidget*>(muteButtonOf(appRow(view, kMusic)))
                         : part<QPushButton>(view, "showButton");
    first->setFocus(Qt::TabFocusReason);
    // At most 40 steps, so a focus chain that never comes back to the start ends the loop instead
    // of hanging.
    for (int step = 0; step < 40; ++step) {
      visited.push_back(QApplication::focusWidget());
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      if (QApplication::focusWidget() == first) break;
    }
    return visited;
  };
  const std::vector<QWidget*> footer = {
      part<QCheckBox>(view, "launchAtLoginCheckBox"), part<QAbstractButton>(view, "versionButton"),
      part<QToolButton>(view, "moreButton"), part<QPushButton>(view, "quitButton")};
  // The banner's button, then the welcome card's check box, link and button, then the permission
  // banner's button, then the rows and the footer.
  std::vector<QWidget*> expected = {
      part<QPushButton>(view, "showButton"), part<QCheckBox>(view, "crashReportsCheckBox"),
      part<QAbstractButton>(view, "privacyLink"), part<QPushButton>(view, "dismissButton"),
      part<QPushButton>(view, "openSettingsButton")};
  for (const auto& group :
       {row(appRow(view, kBrave)),
        std::vector<QWidget*>{part<QAbstractButton>(invitation(view, kBrave), "link")},
        row(appRow(view, kChrome)), row(tabRow(view, {kChrome, 2})),
        row(tabRow(view, {kChrome, 1})), row(appRow(view, kMusic)), footer}) {
    expected.insert(expected.end(), group.begin(), group.end());
  }
  EXPECT_EQ(tabCycle(), expected);

  // Rows that move, come and go keep the order of the screen.
  harness.foundUpdate.send(std::nullopt);
  harness.permission.send(false);
  part<QPushButton>(view, "dismissButton")->click();
  // Renamed, Music now sorts first.
  harness.apps.send({audioApp(kChrome.rawValue(), "Chrome", true),
                     audioApp(kMusic.rawValue(), "Apple Music", true)});
  harness.tabs.send(
      {{kChrome, {browserTab(kChrome, 1, "One", true), browserTab(kChrome, 3, "Three", true)}}});
  harness.settle();
  expected.clear();
  for (const auto& group :
       {row(appRow(view, kMusic)), row(appRow(view, kChrome)), row(tabRow(view, {kChrome, 1})),
        row(tabRow(view, {kChrome, 3})), footer}) {
    expected.insert(expected.end(), group.begin(), group.end());
  }
  EXPECT_EQ(tabCycle(), expected);
}

TEST_F(MixerViewTest, CtrlQQuitsWhileTheWindowIsOpen) {
  ViewsHarness harness;
  MixerView& view = harness.view();
  view.show();
  QApplication::setActiveWindow(&view);
  ASSERT_TRUE(QTest::qWaitForWindowActive(&view, 2000));
  EXPECT_EQ(part<QPushButton>(view, "quitButton")->text().toStdString(), "Quit");
  // Queued so the key press is sent once the event loop that exec starts is running.
  QTimer::singleShot(0, &view, [&] { QTest::keyClick(&view, Qt::Key_Q, Qt::ControlModifier); });
  // Bounded: a shortcut that doesn't quit fails here instead of hanging.
  QTimer::singleShot(5000, [] { QCoreApplication::exit(99); });
  // exec returns 0 only if the shortcut quit; the fallback timer exits with 99.
  EXPECT_EQ(QApplication::exec(), 0);
}

TEST_F(MixerViewTest, TheInvitationOpensTheStorePageInItsOwnBrowser) {
  TemporaryFolder folder;
  const std::filesystem::path bundle = folder.path() / "Brave.app";
  const std::filesystem::path record = folder.path() / "opened";
  // A fake application bundle whose Info.plist names its executable.
  testsupport::writeFile(bundle / "Contents" / "Info.plist",
                         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                         "<key>CFBundleExecutable</key><string>brave</string></dict></plist>\n");
  const auto executable = bundle / "Contents" / "MacOS" / "brave";
  // The script writes its arguments to a ".part" file and then renames it, so the test never reads
  // a half-written record.
  testsupport::writeFile(executable, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + record.string() +
                                         ".part\"\nmv \"" + record.string() + ".part\" \"" +
                                         record.string() + "\"\n");
  std::filesystem::permissions(executable, std::filesystem::perms::owner_all);

  ViewsHarness harness(browsers());
  MixerView& view = harness.view();
  // The app's bundle path points at the fake bundle, so the store page is opened with that
  // program.
  harness.apps.send({audioApp(kBrave.rawValue(), "Brave", true, bundle.string() + "/")});
  harness.passExtensionWait();
  ASSERT_NE(invitation(view, kBrave), nullptr);
  part<QAbstractButton>(invitation(view, kBrave), "link")->click();
  // The program starts detached; wait for what it wrote, with a bound.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!std::filesystem::exists(record) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(std::filesystem::exists(record)) << "the browser's program did not start";
  EXPECT_EQ(testsupport::readFile(record), "https://store.example/velloran\n");
  // The URL went to the browser's own program, not through the harness's opener.
  EXPECT_TRUE(harness.log().openedURLs.empty());
}

// Rows are made as applications and tabs arrive; assistive tools meet them in their order on
// screen, whenever they came and however they moved.
TEST_F(MixerViewTest, AssistiveToolsMeetTheRowsInTheirOrderOnScreen) {
  ViewsHarness harness(browsers());
  harness.log().welcomeDismissed = true;
  MixerView& view = harness.view();
  view.show();
  QWidget* rowsArea = part(view, "rows");
  const auto rowsOnScreen = [&] {
    std::vector<QWidget*> rows = view.shownParts();
    // Keeps only the shown parts inside the rows' area, dropping banners, the divider and the
    // footer.
    std::erase_if(rows, [&](QWidget* shown) { return !rowsArea->isAncestorOf(shown); });
    return rows;
  };
  // The rows as a screen reader walks the tree under the rows' area (through any groups that
  // hold them), each child found again at its index.
  const auto rowsMet = [&] {
    const std::vector<QWidget*> shown = rowsOnScreen();
    std::vector<QWidget*> rows;
    std::function<void(QAccessibleInterface*)> walk = [&](QAccessibleInterface* node) {
      for (int index = 0; index < node->childCount(); ++index) {
        QAccessibleInterface* child = node->child(index);
        // The index a child reports must match the index it was fetched at.
        EXPECT_EQ(node->indexOfChild(child), index);
        if (child->state().invisible) continue;
        auto* widget = qobject_cast<QWidget*>(child->object());
        if (std::find(shown.begin(), shown.end(), widget) != shown.end()) {
          rows.push_back(widget);
        } else {
          // Not a row itself: descend, since rows may sit inside grouping widgets.
          walk(child);
        }
      }
    };
    walk(QAccessible::queryAccessibleInterface(rowsArea));
    return rows;
  };
  harness.apps.send(
      {audioApp(kChrome.rawValue(), "Chrome", true), audioApp(kMusic.rawValue(), "Music", true)});
  harness.settle();
  harness.tabs.send({{kChrome, {browserTab(kChrome, 1, "One", true)}}});
  harness.settle();
  EXPECT_EQ(describeParts(view),
            (std::vector<std::string>{"app Chrome", "tab One", "app Music", "divider", "footer"}));
  EXPECT_EQ(rowsMet(), rowsOnScreen());
  harness.apps.send({audioApp(kBrave.rawValue(), "Brave", true),
                     audioApp(kMusic.rawValue(), "Music", true),
                     audioApp(kChrome.rawValue(), "Chrome", true)});
  harness.tabs.send(
      {{kChrome, {browserTab(kChrome, 2, "Two", true), browserTab(kChrome, 1, "One", true)}}});
  harness.passExtensionWait();
  EXPECT_EQ(describeParts(view),
            (std::vector<std::string>{"app Brave", "invitation", "app Chrome", "tab Two", "tab One",
                                      "app Music", "divider", "footer"}));
  EXPECT_EQ(rowsMet(), rowsOnScreen());
}

// On a first run the keyboard starts where a Space pressed before reading changes no setting: on
// the welcome card's button, not on the crash-report opt-in above it.
TEST_F(MixerViewTest, OnAFirstRunTheKeyboardStartsOnTheWelcomeCardsButton) {
  ViewsHarness harness;
  MixerView& view = activeWindowWithMusic(harness);
  // Focus starts on the welcome card's button without any key press.
  EXPECT_EQ(QApplication::focusWidget(), part(view, "dismissButton"));
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
  harness.settle();
  // Space dismissed the card and did not switch crash reports.
  EXPECT_TRUE(harness.log().crashSwitches.empty());
  EXPECT_TRUE(harness.log().welcomeDismissed);
}

// The contrast ratio of two opaque colours, from 1:1 to 21:1, by WCAG's relative luminance.
double contrast(QColor a, QColor b) {
  // Each channel is made linear, weighted into relative luminance, and the ratio is (lighter +
  // 0.05) / (darker + 0.05): white on black gives 1.05 / 0.05 = 21.
  const auto luminance = [](QColor color) {
    const auto linear = [](double channel) {
      return channel <= 0.04045 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(color.redF()) + 0.7152 * linear(color.greenF()) +
           0.0722 * linear(color.blueF());
  };
  const double first = luminance(a);
  const double second = luminance(b);
  return (std::max(first, second) + 0.05) / (std::min(first, second) + 0.05);
}

// The colour a link's text is drawn in, and the colour around it: the pixel of its box that
// stands out most from the colour most of the box has.
std::pair<QColor, QColor> drawnColours(MixerView& view, QWidget* link) {
  const QImage image = view.grab().toImage();
  const QRect box(link->mapTo(&view, QPoint(0, 0)), link->size());
  std::map<QRgb, int> counts;
  for (int y = box.top(); y <= box.bottom(); ++y) {
    for (int x = box.left(); x <= box.right(); ++x) counts[image.pixel(x, y)] += 1;
  }
  // The most frequent pixel colour in the link's box is taken as the background.
  const QColor background(
      std::max_element(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
        return a.second < b.second;
      })->first);
  QColor text = background;
  // The text colour is the pixel with the greatest contrast to the background; if every pixel
  // matches it, the text equals the background.
  for (const auto& [pixel, count] : counts) {
    if (contrast(QColor(pixel), background) > contrast(text, background)) {
      text = QColor(pixel);
    }
  }
  return {text, background};
}

// Three background roles share one colour and three text roles another, so the window draws on a
// known background.
QPalette paletteOf(QColor window, QColor text, QColor highlight, QColor link) {
  QPalette palette = QApplication::style()->standardPalette();
  for (const auto role : {QPalette::Window, QPalette::Button, QPalette::Base}) {
    palette.setColor(role, window);
  }
  for (const auto role : {QPalette::WindowText, QPalette::ButtonText, QPalette::Text}) {
    palette.setColor(role, text);
  }
  palette.setColor(QPalette::Highlight, highlight);
  palette.setColor(QPalette::Link, link);
  return palette;
}

// "Privacy Policy" on the welcome card and the extension invitation under its browser, in the
// palette's link colour, and legible: a contrast of 4.5:1 at least against what they are drawn
// on, in a light palette and in dark ones, whose own link colour falls short or far short.
TEST_F(MixerViewTest, LinksReadInTheLinkColourInLightAndDarkPalettes) {
  struct Case {
    const char* name;
    QPalette palette;
  };
  const Case cases[] = {
      {"light", QApplication::style()->standardPalette()},
      {"dark", paletteOf(QColor(0x35, 0x35, 0x35), QColor(0xee, 0xee, 0xec),
                         QColor(0x15, 0x53, 0x9e), QColor(0x35, 0x84, 0xe4))},
      {"dark with the default link colour",
       paletteOf(QColor(0x24, 0x24, 0x24), Qt::white, QColor(0x30, 0x8c, 0xc6), Qt::blue)},
  };
  // Restored after each case so later tests see the original palette.
  const QPalette saved = QApplication::palette();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QApplication::setPalette(c.palette);
    {
      // The harness lives in an inner scope so the window is gone before the palette is restored.
      ViewsHarness harness(browsers());
      MixerView& view = harness.view();
      harness.apps.send({audioApp(kChrome.rawValue(), "Chrome", true)});
      harness.settle();
      harness.passExtensionWait();
      view.show();
      harness.settle();
      for (QWidget* link :
           {part(view, "privacyLink"), static_cast<QWidget*>(invitation(view, kChrome))}) {
        SCOPED_TRACE(link->objectName().toStdString());
        const auto [text, background] = drawnColours(view, link);
        EXPECT_GE(contrast(text, background), 4.5)
            << text.name().toStdString() << " on " << background.name().toStdString();
        // Of the link colour's hue, wherever its shade had to go.
        const QColor own = c.palette.color(QPalette::Link);
        // The shade may move to reach the contrast, but the hue must stay within 12 degrees of the
        // palette's link colour.
        EXPECT_LE(std::abs(text.hslHue() - own.hslHue()), 12)
            << text.name().toStdString() << " for " << own.name().toStdString();
      }
    }
    QApplication::setPalette(saved);
  }
}

}  // namespace
}  // namespace velloran
