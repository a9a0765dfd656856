/*
 * Tests the parts of a localized lookup: parsing a strings table, deriving preferred languages
 * from the locale variables, ordering the localization folders to try, and resolving a key through
 * a bundle on disk. LocalizedStringTest writes an Info.plist and per-language Views.strings files
 * into a temporary folder. Each lookup sets LANGUAGE through LocaleEnvironment for the length of
 * one call, so the user's locale never takes part. The last test drives formatWithArgument, which
 * puts one argument into a format's placeholders.
 */
#include "Platform/Foundation/LocalizedString.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Foundation/PreferredLanguages.hpp"
#include "Platform/Foundation/StringsFile.hpp"
#include "Tests/Foundation/LocaleEnvironment.hpp"
#include "Tests/Support/TestSupport.hpp"

namespace velloran {
namespace {

namespace fs = std::filesystem;

// One input covers each piece of syntax the parser must take: leading bytes before the first
// entry, block and line comments, backslash escapes, \U code units (a pair and a lone first half
// among them), a raw newline inside quotes, and entries packed without spaces around "=".
TEST(StringsFileTest, ParsesEntriesCommentsAndEscapes) {
  const auto table = parseStringsFile(
      "\xEF\xBB\xBF"
      "/* A block comment\n   over two lines. */\n"
      "\"plain\" = \"Quit Velloran\";\n"
      "// A line comment with \"quotes\" = \"and\";\n"
      "\"escapes\"=\"a\\\"b\\\\c\\nd\\te\\'f\\qg\";"
      "\"unicode\" = \"\\U00e4\\U20AC \\Ud83d\\Ude00 \\Ud83d!\";\n"
      "\"raw\" = \"Grüße\nüber zwei Zeilen\";\n"
      "\"self\";\n"
      "\"twice\" = \"first\"; \"twice\" = \"second\";\n"
      "\"empty\" = \"\"; /* trailing */ // comment");
  ASSERT_TRUE(table.has_value());
  // An unknown escape such as \q keeps only the escaped character. "self" with no "= value" maps
  // to itself. Of the two "twice" entries, the later one wins.
  const StringsTable expected = {
      {"plain", "Quit Velloran"},
      {"escapes", "a\"b\\c\nd\te'fqg"},
      {"unicode", "\xC3\xA4\xE2\x82\xAC \xF0\x9F\x98\x80 \xEF\xBF\xBD!"},
      {"raw", "Grüße\nüber zwei Zeilen"},
      {"self", "self"},
      {"twice", "second"},
      {"empty", ""},
  };
  EXPECT_EQ(*table, expected);
  // Text that holds only whitespace and comments is an empty table, not a failure.
  EXPECT_EQ(parseStringsFile(" \n// nothing but comments\n/* */"), StringsTable());
}

// Each text breaks one rule. One broken entry fails the whole parse, even after a good entry, so
// no partial table is ever returned.
TEST(StringsFileTest, RejectsTextThatIsNotATable) {
  for (const char* text : {
           "\"key\" = \"value\"",       // no ";"
           "\"key\" \"value\";",        // no "="
           "\"key\" = \"value;",        // unterminated string
           "key = \"value\";",          // unquoted key
           "\"key\" = value;",          // unquoted value
           "\"key\" = \"va\\Ulue\";",   // \U without digits
           "/* unterminated comment",   //
           "\"a\" = \"b\"; \"c\" = ;",  // a later entry broken
       }) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parseStringsFile(text).has_value());
  }
}

using testsupport::LocaleEnvironment;

// LANGUAGE comes first, split at colons with empty items dropped. After it, the first non-empty of
// LC_ALL, LC_MESSAGES and LANG adds one language, stripped of any ".encoding" or "@modifier". For
// example, LANG=de_DE.UTF-8 with LC_MESSAGES=fr_FR@euro gives fr_FR. C and POSIX count as no
// language. An empty LC_ALL is skipped, so LANG still counts. In the last case, "de" from LANG is
// not added twice.
TEST(PreferredLanguagesTest, FollowTheEnvironment) {
  using Values = LocaleEnvironment::Values;
  const std::vector<std::pair<Values, std::vector<std::string>>> cases = {
      {{}, {}},
      {{{"LANG", "de_DE.UTF-8"}}, {"de_DE"}},
      {{{"LANG", "C.UTF-8"}}, {}},
      {{{"LANG", "POSIX"}}, {}},
      {{{"LANG", "de_DE.UTF-8"}, {"LC_MESSAGES", "fr_FR@euro"}}, {"fr_FR"}},
      {{{"LANG", "de_DE"}, {"LC_MESSAGES", "fr_FR"}, {"LC_ALL", "it_IT.ISO-8859-1"}}, {"it_IT"}},
      {{{"LANG", "de_DE"}, {"LC_ALL", ""}}, {"de_DE"}},
      {{{"LANGUAGE", "pt_BR:pt::en"}, {"LANG", "de_DE.UTF-8"}}, {"pt_BR", "pt", "en", "de_DE"}},
      {{{"LANGUAGE", "de:en"}, {"LANG", "de.UTF-8"}}, {"de", "en"}},
  };
  for (const auto& [values, expected] : cases) {
    // A fresh environment for each case. Its variables are restored when it leaves scope at the
    // end of the iteration.
    const LocaleEnvironment environment(values);
    EXPECT_EQ(preferredLanguages(), expected) << ::testing::PrintToString(values);
  }
}

// Each language is followed by its hyphenated form and its bare code. Then come the development
// region and Base, with repeats left out: for en_US then de with region en, en appears once. An
// empty region becomes en.
TEST(PreferredLanguagesTest, SearchListTriesEachLanguageThenTheDevelopmentRegionThenBase) {
  using List = std::vector<std::string>;
  EXPECT_EQ(localizationSearchList({"de_DE", "fr"}, "en"),
            (List{"de_DE", "de-DE", "de", "fr", "en", "Base"}));
  EXPECT_EQ(localizationSearchList({"en_US", "de"}, "en"),
            (List{"en_US", "en-US", "en", "de", "Base"}));
  EXPECT_EQ(localizationSearchList({}, ""), (List{"en", "Base"}));
  EXPECT_EQ(localizationSearchList({"it"}, "fr"), (List{"it", "fr", "Base"}));
}

// Every test has its own temporary folder, so bundles of different tests never share a path.
class LocalizedStringTest : public ::testing::Test {
 protected:
  // A bundle laid out as the platform's: Contents/Info.plist and Contents/Resources.
  Bundle makeBundle(const std::string& name, std::optional<std::string> developmentRegion,
                    const std::vector<std::pair<std::string, std::string>>& tables) {
    const fs::path folder = temporary_.path() / name;
    std::string info = "<plist version=\"1.0\"><dict>";
    // Without a region the key is left out of Info.plist. The English-only bundle below relies on
    // this to reach en.
    if (developmentRegion) {
      info += "<key>CFBundleDevelopmentRegion</key><string>" + *developmentRegion + "</string>";
    }
    testsupport::writeFile(folder / "Contents" / "Info.plist", info + "</dict></plist>");
    for (const auto& [language, contents] : tables) {
      testsupport::writeFile(
          folder / "Contents" / "Resources" / (language + ".lproj") / "Views.strings", contents);
    }
    return *Bundle::at(URL::fileURL(folder.string(), true));
  }

  std::string lookup(const Bundle& bundle, const std::string& language, std::string_view key) {
    // The environment lives until the return, so localizedString sees only the requested LANGUAGE.
    // "default" comes back when no table yields the key.
    const auto environment = LocaleEnvironment::languages(language);
    return localizedString(key, "Views", bundle, "default");
  }

  testsupport::TemporaryFolder temporary_;
};

TEST_F(LocalizedStringTest, TheFirstLocalizationThatHoldsTheTableDecides) {
  const Bundle bundle =
      makeBundle("Module.bundle", "fr",
                 {
                     {"de", "\"quit\" = \"Beenden\";"},
                     {"fr", "\"quit\" = \"Quitter\"; \"onlyFrench\" = \"Seulement\";"},
                     {"en", "\"quit\" = \"Quit\";"},
                     {"pt-BR", "\"quit\" = \"Sair\";"},
                     {"Base", "\"quit\" = \"Base quit\"; \"onlyBase\" = \"Base\";"},
                 });
  // de_AT has no table and reaches de through its bare code. pt_BR reaches the pt-BR folder
  // through its hyphenated form. "it:en" finds en before the French region is tried.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"de", "quit", "Beenden"},
      {"de_AT", "quit", "Beenden"},
      {"en", "quit", "Quit"},
      {"pt_BR", "quit", "Sair"},
      // No Italian table: the development region's.
      {"it", "quit", "Quitter"},
      {"it", "onlyFrench", "Seulement"},
      {"it:en", "quit", "Quit"},
      // The German table decides even where it lacks the key.
      {"de", "onlyFrench", "default"},
      {"de", "onlyBase", "default"},
      {"de", "missing", "default"},
  };
  for (const auto& [language, key, expected] : cases) {
    EXPECT_EQ(lookup(bundle, language, key), expected) << language << " " << key;
  }
}

// With no region the search still ends in en and then Base. A de table that fails to parse still
// decides, so the damaged bundle gives the default rather than en's value.
TEST_F(LocalizedStringTest, FallsBackToEnglishThenBaseAndReadsFlatBundles) {
  const Bundle englishOnly = makeBundle("English.bundle", std::nullopt, {{"en", "\"a\" = \"A\";"}});
  EXPECT_EQ(lookup(englishOnly, "de", "a"), "A");
  const Bundle baseOnly = makeBundle("Base.bundle", "en", {{"Base", "\"a\" = \"Base A\";"}});
  EXPECT_EQ(lookup(baseOnly, "de", "a"), "Base A");
  const Bundle noTable = makeBundle("Empty.bundle", "en", {});
  EXPECT_EQ(lookup(noTable, "en", "a"), "default");
  const Bundle damaged =
      makeBundle("Damaged.bundle", "en", {{"de", "\"a\" = \"kaputt"}, {"en", "\"a\" = \"A\";"}});
  EXPECT_EQ(lookup(damaged, "de", "a"), "default");

  // A flat bundle keeps its localizations at the top.
  const fs::path flat = temporary_.path() / "Flat.bundle";
  // No Contents folder here: de.lproj must be found directly under the bundle folder.
  testsupport::writeFile(flat / "de.lproj" / "Views.strings", "\"a\" = \"Flach\";");
  EXPECT_EQ(lookup(*Bundle::at(URL::fileURL(flat.string())), "de", "a"), "Flach");
}

// Eight threads each look the key up 200 times with LANGUAGE=de. Any other answer counts as a
// mismatch, and each thread writes only its own slot of mismatches.
TEST_F(LocalizedStringTest, TablesAreReadOnceAndSharedBetweenThreads) {
  const Bundle bundle =
      makeBundle("Shared.bundle", "en", {{"en", "\"a\" = \"A\";"}, {"de", "\"a\" = \"Ä\";"}});
  const auto environment = LocaleEnvironment::languages("de");
  std::vector<std::thread> threads;
  std::vector<int> mismatches(8, 0);
  for (size_t t = 0; t < mismatches.size(); ++t) {
    threads.emplace_back([&bundle, &mismatches, t] {
      for (int i = 0; i < 200; ++i) {
        if (localizedString("a", "Views", bundle, "a") != "Ä") ++mismatches[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(8, 0));

  // Later changes to the file are not seen: the table was parsed once.
  testsupport::writeFile(
      temporary_.path() / "Shared.bundle/Contents/Resources/de.lproj/Views.strings",
      "\"a\" = \"neu\";");
  EXPECT_EQ(localizedString("a", "Views", bundle, "a"), "Ä");
}

// Both %@ and %1$@ take the argument. A placeholder for another position, such as %2$@ or a second
// plain %@, becomes empty. %% becomes %. The argument's own % signs are not read again. Sequences
// like %d or a lone % stay as written.
TEST(FormatWithArgumentTest, FillsTheOneTextPlaceholder) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"Mute %@", "Safari", "Mute Safari"},
      {"%@ stummschalten", "Safari", "Safari stummschalten"},
      {"%1$@ is %1$@", "x", "x is x"},
      {"%@ and %@", "x", "x and "},
      {"%2$@ then %1$@", "x", " then x"},
      {"100%% of %@", "50 %", "100% of 50 %"},
      {"no placeholder", "x", "no placeholder"},
      {"%@", "%@ 100%", "%@ 100%"},
      {"%d %s %", "x", "%d %s %"},
      {"", "x", ""},
  };
  for (const auto& [format, argument, expected] : cases) {
    EXPECT_EQ(formatWithArgument(format, argument), expected) << format;
  }
}

}  // namespace
}  // namespace velloran
