/*
 * Table tests of AppResolver's static rules, none of which needs a running process: how a plist
 * value reads as a boolean, which bundles count as hidden system components, and how a display
 * name comes from a bundle path. Each row makes one call, and a failure names the row's index,
 * label or path.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <iterator>
#include <optional>
#include <string>

#include "Platform/Foundation/PlistValue.hpp"
#include "Platform/Foundation/URL.hpp"
#include "SystemAudio/AppResolver.hpp"

namespace velloran {
namespace {

// plistBool takes a pointer, so an absent value becomes nullptr, the case of a missing key.
const PlistValue* orNull(const std::optional<PlistValue>& value) {
  return value ? &*value : nullptr;
}

// The rows show that numbers count as true when nonzero, including -3 and 0.5. Strings count as
// true only for "1" or a yes or true word in the cases shown; "2", " yes" and "" are false. Data,
// arrays and dictionaries are always false.
TEST(AppResolverRulesTests, PlistBoolAcceptsBooleansNumbersAndWordsOfYes) {
  const struct {
    std::optional<PlistValue> value;
    bool expected;
  } cases[] = {
      {std::nullopt, false},
      {PlistValue(true), true},
      {PlistValue(false), false},
      {PlistValue(1), true},
      {PlistValue(-3), true},
      {PlistValue(0), false},
      {PlistValue(0.5), true},
      {PlistValue(0.0), false},
      {PlistValue("1"), true},
      {PlistValue("YES"), true},
      {PlistValue("Yes"), true},
      {PlistValue("true"), true},
      {PlistValue("TRUE"), true},
      {PlistValue("no"), false},
      {PlistValue("0"), false},
      {PlistValue("2"), false},
      {PlistValue(" yes"), false},
      {PlistValue(""), false},
      {PlistValue(PlistValue::Data{1}), false},
      {PlistValue(PlistValue::Array{PlistValue(true)}), false},
      {PlistValue(PlistValue::Dictionary{{"LSUIElement", PlistValue(true)}}), false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(AppResolver::plistBool(orNull(cases[i].value)), cases[i].expected) << "case " << i;
  }
}

TEST(AppResolverRulesTests, OnlyAgentsAndBackgroundBundlesUnderTheSystemLibraryAreHidden) {
  const URL system = URL::fileURL("/System/Library/CoreServices/Agent.app", true);
  const URL elsewhere = URL::fileURL("/Applications/Agent.app", true);
  const URL nearMiss = URL::fileURL("/System/LibraryX/Agent.app", true);
  const URL userLibrary = URL::fileURL("/Users/someone/System/Library/Agent.app", true);
  const URL lowerCase = URL::fileURL("/system/library/Agent.app", true);

  // A bundle is hidden only when LSUIElement or LSBackgroundOnly reads true through the plistBool
  // rules. One true key is enough even when the other is false.
  const struct {
    const char* label;
    PlistValue::Dictionary info;
    bool hiddenUnderSystem;
  } cases[] = {
      {"no keys", {}, false},
      {"agent", {{"LSUIElement", PlistValue(true)}}, true},
      {"background only", {{"LSBackgroundOnly", PlistValue(true)}}, true},
      {"agent as number", {{"LSUIElement", PlistValue(1)}}, true},
      {"background as string YES", {{"LSBackgroundOnly", PlistValue("YES")}}, true},
      {"agent as string 1", {{"LSUIElement", PlistValue("1")}}, true},
      {"agent as string true", {{"LSUIElement", PlistValue("true")}}, true},
      {"agent as string no", {{"LSUIElement", PlistValue("no")}}, false},
      {"both false",
       {{"LSUIElement", PlistValue(false)}, {"LSBackgroundOnly", PlistValue(0)}},
       false},
      {"agent false, background true",
       {{"LSUIElement", PlistValue(false)}, {"LSBackgroundOnly", PlistValue(true)}},
       true},
      {"other keys only", {{"CFBundleIdentifier", PlistValue("com.apple.agent")}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(AppResolver::isHiddenSystemComponent(system, c.info), c.hiddenUnderSystem);
    // None of these paths lies under /System/Library, so no keys can hide them. nearMiss shows the
    // match is on whole path components, userLibrary shows it starts at the root, and lowerCase
    // shows it is case-sensitive.
    for (const URL& url : {elsewhere, nearMiss, userLibrary, lowerCase}) {
      EXPECT_FALSE(AppResolver::isHiddenSystemComponent(url, c.info)) << url.absoluteString();
    }
  }
  // The path is compared decoded: a name with a space still lies under the system library.
  EXPECT_TRUE(AppResolver::isHiddenSystemComponent(
      URL::fileURL("/System/Library/Core Services/Agent.app", true),
      {{"LSUIElement", PlistValue(true)}}));
}

TEST(AppResolverRulesTests, DisplayNameDropsATrailingAppOnly) {
  const struct {
    const char* path;
    const char* expected;
  } cases[] = {
      {"/Applications/Player.app", "Player"},
      {"/Applications/My Tool.app", "My Tool"},
      {"/Applications/Player", "Player"},
      {"/Applications/Player.APP", "Player.APP"},
      {"/Applications/Player.app.app", "Player.app"},
      {"/Applications/.app", ""},
      {"/Applications/Player.application", "Player.application"},
  };
  // Only a lowercase ".app" at the end of the last component is dropped, and only once.
  // "Player.app.app" becomes "Player.app", and ".app" becomes an empty name.
  for (const auto& c : cases) {
    EXPECT_EQ(AppResolver::displayName(c.path), c.expected) << c.path;
  }
}

}  // namespace
}  // namespace velloran
