/*
 * Tests MixerRules, which picks the browser tabs and audio apps shown as rows and orders them.
 * visibleTabs keeps tabs that are audible or whose volume is not unity, in each browser's own
 * order, and drops browsers left empty. visibleApps keeps apps that play, have a non-unity volume
 * or have tabs in the given map. It sorts them by name under the default ICU locale's collation,
 * then by identity in code-point order, and otherwise keeps input order. The fixture pins en_US
 * and restores the default afterwards.
 */
#include "Domain/MixerRules.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unicode/locid.h>

#include <string>
#include <vector>

namespace velloran {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using TabMap = BrowserTabMap;

const AppID kChrome("com.google.Chrome");
const AppID kArc("company.thebrowser.Browser");

// Builds a tab in window 1 titled after its number, so two calls with the same arguments compare
// equal.
BrowserTab tab(const AppID& browser, std::int64_t number, bool isAudible) {
  return BrowserTab{.id = {.browser = browser, .tab = number},
                    .windowID = 1,
                    .title = "Tab " + std::to_string(number),
                    .isAudible = isAudible};
}

// Builds an app whose bundle URL is a directory under /Applications named after its display name;
// isPlaying defaults to true.
AudioApp app(const std::string& id, const std::string& name, bool isPlaying = true) {
  return AudioApp{AppID(id), name, URL::fileURL("/Applications/" + name + ".app", true), isPlaying};
}

std::vector<std::string> names(const std::vector<AudioApp>& apps) {
  std::vector<std::string> result;
  for (const auto& a : apps) result.push_back(a.name);
  return result;
}

std::vector<std::string> ids(const std::vector<AudioApp>& apps) {
  std::vector<std::string> result;
  for (const auto& a : apps) result.push_back(a.id.rawValue());
  return result;
}

// Row order depends on the locale's collation; pin it and put the process's default back after.
class MixerRulesTests : public ::testing::Test {
 protected:
  void SetUp() override { setLocale("en_US"); }
  void TearDown() override {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(saved_, status);
  }
  static void setLocale(const char* name) {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(icu::Locale(name), status);
    ASSERT_TRUE(U_SUCCESS(status));
  }

 private:
  // Initialized when the fixture is built, before SetUp changes the default, so TearDown restores
  // the process's own locale.
  icu::Locale saved_ = icu::Locale::getDefault();
};

TEST_F(MixerRulesTests, TabsStayWhileAudibleOrAdjustedInTheBrowsersOrder) {
  const TabMap tabs{
      {kChrome,
       {tab(kChrome, 9, false), tab(kChrome, 3, true), tab(kChrome, 5, false),
        tab(kChrome, 1, false), tab(kChrome, 7, false)}},
      // Only quiet tabs at unity or without a volume: the browser leaves the map.
      {kArc, {tab(kArc, 9, false), tab(kArc, 2, false)}},
  };
  // Tab 9 of the first browser at 0.3 stays, tab 5 at unity goes, and tab 7 muted at full volume
  // stays. The second browser's only non-unity entry names tab 3, which it does not have.
  const std::unordered_map<BrowserTab::ID, Volume> volumes{
      {{kChrome, 9}, Volume(0.3, false)},
      {{kChrome, 5}, Volume::unity},
      {{kChrome, 7}, Volume(1.0, true)},
      {{kArc, 9}, Volume::unity},
      // The same tab number in another browser is another tab.
      {{kArc, 3}, Volume(0.0, false)},
  };
  const TabMap visible = MixerRules::visibleTabs(tabs, volumes);
  ASSERT_EQ(visible.size(), 1u);
  std::vector<std::int64_t> kept;
  for (const auto& t : visible.at(kChrome)) kept.push_back(t.id.tab);
  // Tab 3 is audible, and tabs 9 and 7 have non-unity volumes. Tabs 5 and 1 go. The survivors keep
  // their input order, not numeric order.
  EXPECT_THAT(kept, ElementsAre(9, 3, 7));

  EXPECT_THAT(MixerRules::visibleTabs({}, volumes), IsEmpty());
  // With no volumes only audible tabs remain, so just tab 3 of the first browser.
  const TabMap audibleOnly = MixerRules::visibleTabs(tabs, {});
  ASSERT_EQ(audibleOnly.size(), 1u);
  EXPECT_EQ(audibleOnly.at(kChrome), std::vector<BrowserTab>{tab(kChrome, 3, true)});
}

TEST_F(MixerRulesTests, AppsStayWhilePlayingAdjustedOrWithAVisibleTab) {
  const std::vector<AudioApp> apps{
      app("a.playing", "A"),
      app("b.quiet", "B", false),
      app("c.mutedAtFull", "C", false),
      app("d.silentUnmuted", "D", false),
      app("e.unity", "E", false),
      app("f.browser", "F", false),
      app("g.browserWithoutTabs", "G", false),
      app("h.playingAtUnity", "H"),
  };
  const std::unordered_map<AppID, Volume> volumes{
      {AppID("c.mutedAtFull"), Volume(1.0, true)},
      {AppID("d.silentUnmuted"), Volume(0.0, false)},
      {AppID("e.unity"), Volume::unity},
      {AppID("h.playingAtUnity"), Volume::unity},
  };
  const TabMap tabs{
      {AppID("f.browser"), {tab(AppID("f.browser"), 1, true)}},
      {AppID("g.browserWithoutTabs"), {}},
  };
  // A and H play, C (muted at full) and D (silent but unmuted) differ from unity, and F has a tab.
  // B has nothing, E is at unity and G's tab list is empty, so those three go.
  EXPECT_THAT(names(MixerRules::visibleApps(apps, volumes, tabs)),
              ElementsAre("A", "C", "D", "F", "H"));
  // With neither volumes nor tabs, only the playing apps remain.
  EXPECT_THAT(names(MixerRules::visibleApps(apps, {}, {})), ElementsAre("A", "H"));
  EXPECT_THAT(MixerRules::visibleApps({}, volumes, tabs), IsEmpty());
}

TEST_F(MixerRulesTests, BrowserPlayingNothingKeepsItsRowThroughOneAudibleTab) {
  const TabMap tabs{{kChrome, {tab(kChrome, 1, false), tab(kChrome, 2, true)}}};
  const TabMap visible = MixerRules::visibleTabs(tabs, {});
  EXPECT_EQ(visible.at(kChrome), std::vector<BrowserTab>{tab(kChrome, 2, true)});
  // The filtered map is passed: its one audible tab keeps the browser's row although the app
  // itself is not playing.
  EXPECT_THAT(
      names(MixerRules::visibleApps({app(kChrome.rawValue(), "Chrome", false)}, {}, visible)),
      ElementsAre("Chrome"));
}

TEST_F(MixerRulesTests, NamesSortAsAFileList) {
  const std::vector<AudioApp> apps{
      app("1", "Zebra"), app("2", "App 10"), app("3", "apple"), app("4", "\u00c9mile"),
      app("5", "App 2"), app("6", "Eve"),    app("7", "App"),   app("8", "app"),
  };
  // The expected order compares case-insensitively first and puts lower case before upper on ties.
  // It compares digits by value, so App 2 precedes App 10, and sorts the accented É among the E
  // names.
  EXPECT_THAT(names(MixerRules::visibleApps(apps, {}, {})),
              ElementsAre("app", "App", "App 2", "App 10", "apple", "\u00c9mile", "Eve", "Zebra"));
}

TEST_F(MixerRulesTests, TextsThatDifferOnlyInCaseOrWidthStillHaveAnOrder) {
  // If the names compared the same, the identities would put the second of each pair first.
  const std::vector<AudioApp> caseApps{app("b", "app"), app("a", "App")};
  EXPECT_THAT(names(MixerRules::visibleApps(caseApps, {}, {})), ElementsAre("app", "App"));
  // The second name starts with a fullwidth a; it must still sort after the plain name instead of
  // tying.
  const std::vector<AudioApp> widthApps{app("b", "app"), app("a", "\uff41pp")};
  EXPECT_THAT(names(MixerRules::visibleApps(widthApps, {}, {})), ElementsAre("app", "\uff41pp"));
}

TEST_F(MixerRulesTests, EqualNamesSortByIdentityInCodePointOrder) {
  // Code-point order puts capitals before lower case, unlike the name order.
  const std::vector<AudioApp> apps{
      app("com.example.player", "Player"),
      app("com.example.Player", "Player"),
      app("com.example.a", "Player"),
      // Canonically equivalent names are the same name.
      app("com.example.B", "Caf\u00e9"),
      app("com.example.A", "Cafe\u0301"),
  };
  // The two Café spellings tie, so com.example.A precedes com.example.B. The three Players then go
  // Player, a, player by code point, since P < a < p.
  EXPECT_THAT(ids(MixerRules::visibleApps(apps, {}, {})),
              ElementsAre("com.example.A", "com.example.B", "com.example.Player", "com.example.a",
                          "com.example.player"));
}

TEST_F(MixerRulesTests, EntriesEqualInNameAndIdentityKeepTheirOrder) {
  std::vector<AudioApp> apps{
      app("/Applications/Caf\u00e9.app", "Player"),
      app("/Applications/Cafe\u0301.app", "Player"),
      app("x", "Player"),
  };
  // The first two entries tie on name and on identity, because their identities are canonically
  // equivalent; distinct bundle URLs let the test tell them apart.
  apps[0].bundleURL = URL::fileURL("/first.app", true);
  apps[1].bundleURL = URL::fileURL("/second.app", true);
  const auto sorted = MixerRules::visibleApps(apps, {}, {});
  ASSERT_EQ(sorted.size(), 3u);
  EXPECT_EQ(sorted[0].bundleURL.path(), "/first.app");
  EXPECT_EQ(sorted[1].bundleURL.path(), "/second.app");

  // Swapping the inputs swaps the output, so the tie is kept in input order and not broken by
  // bundle URL.
  std::swap(apps[0], apps[1]);
  EXPECT_EQ(MixerRules::visibleApps(apps, {}, {})[0].bundleURL.path(), "/second.app");
}

TEST_F(MixerRulesTests, OrderFollowsTheDefaultLocale) {
  const std::vector<AudioApp> apps{app("1", "Zorro"), app("2", "\u00d6rebro")};
  // Under en_US the letter Ö sorts with O, before Z; Swedish collation places it after Z.
  EXPECT_THAT(names(MixerRules::visibleApps(apps, {}, {})), ElementsAre("\u00d6rebro", "Zorro"));
  setLocale("sv_SE");
  EXPECT_THAT(names(MixerRules::visibleApps(apps, {}, {})), ElementsAre("Zorro", "\u00d6rebro"));
}

TEST_F(MixerRulesTests, PosixLocaleStillSortsCaseInsensitivelyFirst) {
  // The C locale gives ICU's "en_US_POSIX", whose own ordering puts every capital first.
  setLocale("en_US_POSIX");
  const std::vector<AudioApp> apps{app("1", "Zebra"), app("2", "apple"), app("3", "App 10"),
                                   app("4", "App 2")};
  // The order is still case-insensitive first, and numbers still compare by value.
  EXPECT_THAT(names(MixerRules::visibleApps(apps, {}, {})),
              ElementsAre("App 2", "App 10", "apple", "Zebra"));
}

}  // namespace
}  // namespace velloran
