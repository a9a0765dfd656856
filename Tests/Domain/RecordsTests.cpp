/*
 * Tests equality and hashing of the plain records and a few of their derived values. BrowserTab
 * equality covers every field, including whether a favicon is present and its bytes, while tab
 * identity is the pair of browser and tab number. AudioApp compares names after canonical
 * composition. AppInfo's summary inserts fields untrimmed, and among UpdateCheck's cases only
 * upToDate carries a date.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "Domain/AppInfo.hpp"
#include "Domain/AudioApp.hpp"
#include "Domain/BrowserTab.hpp"
#include "Domain/UpdateCheck.hpp"

namespace velloran::recordstests {
namespace {

const AppID kChrome("com.google.Chrome");
const AppID kBrave("com.brave.Browser");

// Takes the browser by value and moves it into the ID. Every other field is fixed, so tabs built
// from the same arguments are equal.
BrowserTab tab(AppID browser, std::int64_t number) {
  return BrowserTab{.id = {.browser = std::move(browser), .tab = number},
                    .windowID = 7,
                    .title = "Radio",
                    .isAudible = true};
}

TEST(RecordsTests, BrowserTabEqualityCoversEveryField) {
  const BrowserTab base = tab(kChrome, 42);
  EXPECT_EQ(base, tab(kChrome, 42));
  EXPECT_EQ(std::hash<BrowserTab>{}(base), std::hash<BrowserTab>{}(tab(kChrome, 42)));
  // A helper-built tab has no favicon, so setting an empty one below still counts as a change.
  EXPECT_FALSE(base.favicon.has_value());

  // Returns an edited copy, leaving base untouched for the comparisons that follow.
  const auto changed = [&](auto change) {
    BrowserTab copy = base;
    change(copy);
    return copy;
  };
  const BrowserTab different[] = {
      changed([](BrowserTab& t) { t.title = "Radio 2"; }),
      changed([](BrowserTab& t) { t.windowID = 8; }),
      changed([](BrowserTab& t) { t.isAudible = false; }),
      changed([](BrowserTab& t) { t.favicon = std::vector<std::uint8_t>{}; }),
      changed([](BrowserTab& t) {
        t.favicon = std::vector<std::uint8_t>{0x89, 0x50};
      }),
      tab(kChrome, 43),
      // The same tab number in another browser is another tab.
      tab(kBrave, 42),
  };
  std::unordered_set<BrowserTab> all{base};
  for (const BrowserTab& other : different) {
    EXPECT_NE(base, other) << other.title;
    all.insert(other);
  }
  // The set keeps one entry per distinct tab, so a size of 8 confirms that all seven variants
  // differ from base and from each other.
  EXPECT_EQ(all.size(), std::size(different) + 1);

  // Two present icons are equal when their bytes are.
  EXPECT_EQ(changed([](BrowserTab& t) {
              t.favicon = std::vector<std::uint8_t>{1, 2};
            }),
            changed([](BrowserTab& t) {
              t.favicon = std::vector<std::uint8_t>{1, 2};
            }));
  EXPECT_NE(changed([](BrowserTab& t) {
              t.favicon = std::vector<std::uint8_t>{1, 2};
            }),
            changed([](BrowserTab& t) {
              t.favicon = std::vector<std::uint8_t>{1, 3};
            }));
}

TEST(RecordsTests, TabIdentityIsBrowserAndTabNumber) {
  const BrowserTab::ID chrome{kChrome, 1};
  EXPECT_EQ(chrome, (BrowserTab::ID{AppID("com.google.Chrome"), 1}));
  EXPECT_NE(chrome, (BrowserTab::ID{kBrave, 1}));
  EXPECT_NE(chrome, (BrowserTab::ID{kChrome, 2}));
  // The pair {kChrome, 1} is listed twice, so the set holds 2.
  const std::unordered_set<BrowserTab::ID> ids{chrome, {kBrave, 1}, {kChrome, 1}};
  EXPECT_EQ(ids.size(), 2u);
}

TEST(RecordsTests, AudioAppsDifferingOnlyInPlayingAreUnequal) {
  const AudioApp playing{AppID("com.example.player"), "Player",
                         URL::fileURL("/Applications/Player.app", true), true};
  AudioApp quiet = playing;
  quiet.isPlaying = false;
  EXPECT_NE(playing, quiet);
  quiet.isPlaying = true;
  EXPECT_EQ(playing, quiet);
  // Playing state is not allowed to split equal apps into different hashes.
  EXPECT_EQ(std::hash<AudioApp>{}(playing), std::hash<AudioApp>{}(quiet));
  // Names compare as text a reader sees: composed and decomposed accents are the same name.
  AudioApp accented = playing;
  accented.name = "Caf\u00e9";
  quiet.name = "Cafe\u0301";
  EXPECT_EQ(accented, quiet);
  EXPECT_EQ(std::hash<AudioApp>{}(accented), std::hash<AudioApp>{}(quiet));
  // bundleURL takes part in equality, so changing it alone makes the apps differ.
  quiet.bundleURL = URL::fileURL("/Applications/Other.app", true);
  EXPECT_NE(accented, quiet);
}

TEST(RecordsTests, AppInfoSummary) {
  EXPECT_EQ((AppInfo{"1.2", "34", "26.0", "Mac14,2"}.summary()),
            "Velloran 1.2 (34), macOS 26.0, Mac14,2");
  // Empty fields keep their separators, giving double spaces and empty parentheses.
  EXPECT_EQ(AppInfo{}.summary(), "Velloran  (), macOS , ");
  // Fields are inserted untrimmed: surrounding spaces and an embedded newline pass through as
  // given.
  EXPECT_EQ((AppInfo{" 1.2 ", "3\n4", "26.0", "Mac14,2"}.summary()),
            "Velloran  1.2  (3\n4), macOS 26.0, Mac14,2");
  EXPECT_NE((AppInfo{"1.2", "34", "26.0", "Mac14,2"}), (AppInfo{"1.2", "35", "26.0", "Mac14,2"}));
}

TEST(RecordsTests, UpdateCheckCases) {
  EXPECT_EQ(UpdateCheck(), UpdateCheck::none());
  EXPECT_EQ(UpdateCheck::checking(), UpdateCheck::checking());
  EXPECT_NE(UpdateCheck::none(), UpdateCheck::failed());
  // upToDate(0) still differs from none, so a zero date is a real date.
  EXPECT_NE(UpdateCheck::upToDate(0), UpdateCheck::none());
  EXPECT_EQ(UpdateCheck::upToDate(8e8), UpdateCheck::upToDate(8e8));
  EXPECT_NE(UpdateCheck::upToDate(8e8), UpdateCheck::upToDate(8e8 + 1));

  EXPECT_EQ(UpdateCheck::upToDate(8e8).kind(), UpdateCheck::Kind::upToDate);
  EXPECT_EQ(UpdateCheck::upToDate(8e8).date(), 8e8);
  // Only upToDate has a date; the other three cases give an empty optional.
  for (const UpdateCheck check :
       {UpdateCheck::none(), UpdateCheck::checking(), UpdateCheck::failed()}) {
    EXPECT_FALSE(check.date().has_value());
  }
}

}  // namespace
}  // namespace velloran::recordstests
