/*
 * Checks the localized texts the views use. allKeys pairs each ViewsStrings accessor with its
 * table key, wrapping accessors without argument so every entry can be called with one string. The
 * tests call each one under a scoped language environment and compare the result with
 * localizedResource for the same key, then cover how the language is chosen from environment
 * variables, wording rules, and what a bundle whose table lacks an entry shows.
 */
#include "MixerFeature/ViewsStrings.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Tests/Foundation/LocaleEnvironment.hpp"
#include "Tests/Support/TestSupport.hpp"

namespace velloran {
namespace {

namespace fs = std::filesystem;
using testsupport::LocaleEnvironment;

struct Key {
  // The key as written in the strings table.
  const char* name;
  // The accessor; keys without argument ignore it.
  std::function<std::string(std::string_view)> text;
  // Set only by keyWithArgument; tells the tests to look for the argument in the text.
  bool takesArgument = false;
};

// Taking the accessor as a template argument lets the lambda call it without capturing anything.
template <std::string (*accessor)()>
Key key(const char* name) {
  return {name, [](std::string_view) { return accessor(); }};
}
template <std::string (*accessor)(std::string_view)>
Key keyWithArgument(const char* name) {
  // The accessor's signature already matches the std::function, so it is stored as is.
  return {name, accessor, true};
}

const std::vector<Key>& allKeys() {
  using S = ViewsStrings;
  // Built once on first call; the first test asserts 34 entries, so an accessor added to
  // ViewsStrings must be listed here as well.
  static const std::vector<Key> keys = {
      key<S::mixerEmptyTitle>("mixerEmptyTitle"),
      key<S::mixerQuit>("mixerQuit"),
      key<S::sourceRowPlaying>("sourceRowPlaying"),
      keyWithArgument<S::sourceRowMute>("sourceRowMute"),
      keyWithArgument<S::sourceRowUnmute>("sourceRowUnmute"),
      keyWithArgument<S::sourceRowMuted>("sourceRowMuted"),
      key<S::tabRowUntitled>("tabRowUntitled"),
      key<S::extensionInvitation>("extensionInvitation"),
      key<S::extensionInvitationHelp>("extensionInvitationHelp"),
      keyWithArgument<S::extensionInvitationAccessibility>("extensionInvitationAccessibility"),
      key<S::permissionTitle>("permissionTitle"),
      key<S::permissionMessage>("permissionMessage"),
      key<S::permissionOpenSettings>("permissionOpenSettings"),
      keyWithArgument<S::updateTitle>("updateTitle"),
      key<S::updateShow>("updateShow"),
      key<S::welcomeTitle>("welcomeTitle"),
      key<S::welcomeMessage>("welcomeMessage"),
      key<S::welcomeTabs>("welcomeTabs"),
      key<S::welcomeCrashReportsNote>("welcomeCrashReportsNote"),
      key<S::welcomeDismiss>("welcomeDismiss"),
      key<S::crashReportsToggle>("crashReportsToggle"),
      key<S::privacyPolicy>("privacyPolicy"),
      key<S::footerOpenAtLogin>("footerOpenAtLogin"),
      key<S::footerMore>("footerMore"),
      key<S::footerCheckForUpdates>("footerCheckForUpdates"),
      key<S::footerSendFeedback>("footerSendFeedback"),
      key<S::versionCheck>("versionCheck"),
      key<S::versionChecking>("versionChecking"),
      key<S::versionFailed>("versionFailed"),
      key<S::versionFailedHelp>("versionFailedHelp"),
      key<S::versionUpToDate>("versionUpToDate"),
      keyWithArgument<S::versionUpToDateHelp>("versionUpToDateHelp"),
      key<S::feedbackSubject>("feedbackSubject"),
      key<S::feedbackDetailsNote>("feedbackDetailsNote"),
  };
  return keys;
}

TEST(ViewsStringsTest, EveryKeyHasItsOwnTextInEnglishAndGerman) {
  ASSERT_EQ(allKeys().size(), 34u);
  // With its single '<' the test can count insertions: exactly one '<' in the text means the
  // argument appears once and the table text adds none, and the '%' must come through unchanged
  // for find to succeed.
  const std::string argument = "<argument 100%>";
  std::map<std::string, std::map<std::string, std::string>> texts;
  for (const char* language : {"en", "de"}) {
    const auto environment = LocaleEnvironment::languages(language);
    for (const Key& key : allKeys()) {
      SCOPED_TRACE(std::string(language) + " " + key.name);
      const std::string text = key.text(argument);
      // The accessor reads its own key, and the table has an entry for it.
      EXPECT_EQ(text, key.takesArgument ? localizedResource(key.name, argument)
                                        : localizedResource(key.name));
      // A text equal to the key is what a lookup with no entry returns.
      EXPECT_NE(text, key.name);
      if (key.takesArgument) {
        EXPECT_NE(text, argument);
        EXPECT_EQ(std::count(text.begin(), text.end(), '<'), 1) << text;
        EXPECT_NE(text.find(argument), std::string::npos) << text;
      }
      texts[key.name][language] = text;
    }
  }
  // Every key must read differently in English and in German.
  for (const auto& [name, byLanguage] : texts) EXPECT_NE(byLanguage.at("en"), byLanguage.at("de"));
}

TEST(ViewsStringsTest, TheTextsNameThisSystemAndTheFeedbackNoteWhatTheMailHolds) {
  struct Case {
    const char* language;
    // What the mail's system line holds: the app's version, the kernel's, the machine's model.
    std::vector<std::string> noteWords;
  };
  for (const Case& c : std::vector<Case>{{"en", {"Velloran", "kernel", "model"}},
                                         {"de", {"Velloran", "Kernel", "Modell"}}}) {
    SCOPED_TRACE(c.language);
    const auto environment = LocaleEnvironment::languages(c.language);
    const std::string note = ViewsStrings::feedbackDetailsNote();
    for (const auto& word : c.noteWords) EXPECT_NE(note.find(word), std::string::npos) << note;
    for (const Key& key : allKeys()) {
      const std::string text = key.text("x");
      // "Mac " with its trailing space matches the word on its own, not longer words that start
      // with it.
      for (const char* other : {"macOS", "Mac "}) {
        EXPECT_EQ(text.find(other), std::string::npos) << key.name << ": " << text;
      }
    }
  }
}

TEST(ViewsStringsTest, FollowsTheCurrentLanguageOnEveryLookup) {
  using Values = LocaleEnvironment::Values;
  // Each case sets only the listed variables in a fresh environment. LC_ALL outranks LANG, a
  // LANGUAGE list is searched in order so "fr:de" falls to German, and with nothing set the
  // English table is used.
  const std::vector<std::pair<Values, std::string>> cases = {
      {{{"LANGUAGE", "de"}}, "Beenden"},
      {{{"LANGUAGE", "en"}}, "Quit"},
      {{{"LANG", "de_DE.UTF-8"}}, "Beenden"},
      {{{"LANG", "de_DE.UTF-8"}, {"LC_ALL", "en_GB.UTF-8"}}, "Quit"},
      {{{"LANGUAGE", "fr:de"}}, "Beenden"},
      // No table of the user's language: the development region's.
      {{{"LANGUAGE", "fr"}}, "Quit"},
      {{}, "Quit"},
  };
  for (const auto& [values, expected] : cases) {
    const LocaleEnvironment environment(values);
    EXPECT_EQ(ViewsStrings::mixerQuit(), expected) << ::testing::PrintToString(values);
  }
  // A regional variant with no table of its own uses its base language's.
  const auto german = LocaleEnvironment::languages("de_AT");
  EXPECT_EQ(ViewsStrings::sourceRowMute("Safari"), "Safari stummschalten");
}

TEST(ViewsStringsTest, AMissingEntryShowsTheKeyOrTheArgumentAlone) {
  testsupport::TemporaryFolder temporary;
  const fs::path folder = temporary.path() / "Partial.bundle";
  // A bundle whose only English entry is sourceRowMute, so every other key is missing from it.
  testsupport::writeFile(folder / "Contents" / "Resources" / "en.lproj" / "Views.strings",
                         "\"sourceRowMute\" = \"Mute %@\";");
  const Bundle partial = *Bundle::at(URL::fileURL(folder.string()));
  const auto environment = LocaleEnvironment::languages("en");

  // Without an entry the key comes back; with an argument, the argument alone, and the third case
  // shows a '%@' inside the argument is not substituted again.
  EXPECT_EQ(localizedResource("mixerQuit", partial), "mixerQuit");
  EXPECT_EQ(localizedResource("updateTitle", "2.0", partial), "2.0");
  EXPECT_EQ(localizedResource("updateTitle", "100% %@", partial), "100% %@");
  // The one present entry substitutes its '%@' as usual.
  EXPECT_EQ(localizedResource("sourceRowMute", "Safari", partial), "Mute Safari");
}

}  // namespace
}  // namespace velloran
