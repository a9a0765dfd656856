/*
 * Tests the footer of the mixer window through a ViewsHarness, which builds the view over fake
 * clients whose values tests send and then settle. The version line has a fixed label, an
 * indicator chosen by the last update check, and a button whose tooltip and enabled state follow
 * that check; without an updater the button and the menu's check item are absent. A pinned locale
 * and, through ScopedTimeZone, a pinned ICU time zone keep the formatted check date stable.
 */
#include "MixerFeature/Views/FooterView.hpp"

#include <gtest/gtest.h>

#include <unicode/timezone.h>

#include <QAbstractButton>
#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QPushButton>

#include <memory>
#include <string>
#include <vector>

#include "MixerFeature/Views/MixerView.hpp"
#include "MixerFeature/Views/ProgressSpinner.hpp"
#include "MixerFeature/Views/Styles.hpp"
#include "MixerFeature/Views/SymbolView.hpp"
#include "Tests/MixerViews/ViewParts.hpp"
#include "Tests/MixerViews/ViewsHarness.hpp"

namespace velloran {
namespace {

using testsupport::part;
using testsupport::ViewsHarness;
using testsupport::ViewsHarnessOptions;
using testsupport::ViewsLocale;

// 2025-01-01 15:04 UTC, in seconds since 2001-01-01 UTC.
constexpr double kCheckDate = 757436640;

// ICU's time zone for the scope's lifetime.
class ScopedTimeZone {
 public:
  // createDefault returns a copy owned by the caller; adoptDefault takes ownership of the zone it
  // is given, and the destructor hands the saved copy back the same way.
  explicit ScopedTimeZone(const char* id) : saved_(icu::TimeZone::createDefault()) {
    icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone(id));
  }
  ~ScopedTimeZone() { icu::TimeZone::adoptDefault(saved_); }
  // A copy would hand the same saved zone to ICU twice.
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  icu::TimeZone* saved_;
};

std::vector<std::string> menuTitles(const FooterView& footer) {
  std::vector<std::string> titles;
  for (QAction* action : part<QMenu>(footer, "moreMenu")->actions()) {
    // Separators have no text, so a dash stands for each to keep its place in the expected list.
    titles.push_back(action->isSeparator() ? "—" : action->text().toStdString());
  }
  return titles;
}

// The widget that shows the state of the last update check, or null for none.
QWidget* checkIndicator(const FooterView& footer) {
  // Looks at the three named indicators in this order and returns the first one not hidden.
  for (const char* name : {"checkingSpinner", "failedMark", "upToDateMark"}) {
    if (QWidget* indicator = part(footer, name); !indicator->isHidden()) return indicator;
  }
  return nullptr;
}

TEST(FooterViewTest, TheVersionLineFollowsTheLastCheck) {
  ViewsLocale locale("en", "en_US");
  ScopedTimeZone zone("UTC");
  struct Case {
    std::string name;
    UpdateCheck check;
    std::string indicator;  // the accessible name of the indicator, or "" for none
    std::string help;
    bool enabled;
  };
  // In UTC with en_US formats, the up-to-date tooltip shows the check time as 3:04 with a narrow
  // no-break space before PM.
  const std::vector<Case> cases = {
      {"none", UpdateCheck::none(), "", "Click to check for updates", true},
      {"checking", UpdateCheck::checking(), "Checking for updates…", "Checking for updates…",
       false},
      {"failed", UpdateCheck::failed(), "Update check failed",
       "The last check for updates failed. Click to try again.", true},
      {"up to date", UpdateCheck::upToDate(kCheckDate), "Up to date",
       "Velloran is up to date. Last checked Jan 1, 2025, 3:04\u202fPM.", true},
  };
  ViewsHarness harness;
  MixerView& view = harness.view();
  view.show();
  FooterView& footer = *part<FooterView>(view, "footer");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one harness, so each check replaces the previous one's indicator and
    // tooltip.
    harness.lastCheck.send(c.check);
    harness.settle();
    ASSERT_NE(part<QAbstractButton>(footer, "versionButton"), nullptr);
    EXPECT_EQ(part<QLabel>(footer, "versionLabel")->text().toStdString(), "Velloran 1.4.2");
    QWidget* indicator = checkIndicator(footer);
    EXPECT_EQ(indicator == nullptr ? "" : indicator->accessibleName().toStdString(), c.indicator);
    EXPECT_EQ(part<QAbstractButton>(footer, "versionButton")->toolTip().toStdString(), c.help);
    EXPECT_EQ(part<QAbstractButton>(footer, "versionButton")->isEnabled(), c.enabled);
    // The up-to-date indicator must be the green check-mark symbol, and the checking one an
    // animating spinner.
    if (c.check.kind() == UpdateCheck::Kind::upToDate) {
      auto* mark = dynamic_cast<SymbolView*>(indicator);
      ASSERT_NE(mark, nullptr);
      EXPECT_EQ(mark->symbol(), Symbol::checkmarkCircleFill);
      EXPECT_EQ(mark->symbolStyle(), SymbolStyle::monochrome(style::green()));
    }
    if (c.check.kind() == UpdateCheck::Kind::checking) {
      auto* spinner = dynamic_cast<ProgressSpinner*>(indicator);
      ASSERT_NE(spinner, nullptr);
      EXPECT_TRUE(spinner->isAnimating());
    }
  }
  // Clicks while checking reach nobody; afterwards they check quietly again.
  harness.lastCheck.send(UpdateCheck::checking());
  harness.settle();
  part<QAbstractButton>(footer, "versionButton")->click();
  // The button is disabled while checking, so this click asks for nothing.
  EXPECT_EQ(harness.log().quietChecks, 0);
  harness.lastCheck.send(UpdateCheck::failed());
  harness.settle();
  part<QAbstractButton>(footer, "versionButton")->click();
  EXPECT_EQ(harness.log().quietChecks, 1);
  EXPECT_EQ(menuTitles(footer),
            (std::vector<std::string>{"Check for Updates…", "Send Feedback…", "—",
                                      "Send Crash Reports", "Privacy Policy"}));
}

TEST(FooterViewTest, WithoutAnUpdaterTheVersionLineIsBareAndTheMenuHasNoCheck) {
  ViewsLocale locale("de", "de_DE");
  ViewsHarnessOptions options;
  options.updaterAvailable = false;
  ViewsHarness harness(options);
  harness.foundUpdate.send("2.0");
  harness.settle();
  MixerView& view = harness.view();
  FooterView& footer = *part<FooterView>(view, "footer");
  // findChild rather than part, since the button must not exist at all.
  EXPECT_EQ(footer.findChild<QAbstractButton*>("versionButton"), nullptr);
  EXPECT_TRUE(part<QLabel>(footer, "versionLabel")->toolTip().isEmpty());
  // The version text is the same in every language.
  EXPECT_EQ(part<QLabel>(footer, "versionLabel")->text().toStdString(), "Velloran 1.4.2");
  EXPECT_EQ(menuTitles(footer),
            (std::vector<std::string>{"Feedback senden …", "—", "Absturzberichte senden",
                                      "Datenschutzerklärung"}));
  EXPECT_EQ(part<QPushButton>(footer, "quitButton")->text().toStdString(), "Beenden");
  EXPECT_EQ(part<QPushButton>(footer, "quitButton")->shortcut(),
            QKeySequence(Qt::CTRL | Qt::Key_Q));
  // The update banner is not tied to the updater's presence.
  EXPECT_FALSE(part(view, "updateBanner")->isHidden());
}

}  // namespace
}  // namespace velloran
