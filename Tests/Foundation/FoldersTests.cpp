/*
 * Checks how Folders derives the home, application support, defaults and caches folders from HOME
 * and the XDG variables. Each case sets or clears all four variables for its own iteration. A
 * relative or missing HOME falls back to the password database home. A relative or empty XDG value
 * falls back to its default under home.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "Platform/Foundation/Folders.hpp"
#include "Tests/Support/TestSupport.hpp"

namespace velloran {
namespace {

// The real user's home from the password database, or / when there is no entry.
std::string passwordDatabaseHome() {
  const passwd* entry = ::getpwuid(::getuid());
  return entry != nullptr ? entry->pw_dir : "/";
}

TEST(FoldersTests, FollowTheEnvironmentAndTheXDGDefaults) {
  using Value = std::optional<std::string>;
  struct Case {
    const char* name;
    Value home, dataHome, configHome, cacheHome;
    std::string expectedHome, expectedSupport, expectedDefaults, expectedCaches;
  };
  const std::string fallbackHome = passwordDatabaseHome();
  // Builds an expected fallback path through URL, as a folder under the password database home.
  const auto inFallback = [&](const std::string& rest) {
    return URL::fileURL(fallbackHome, true).appendingPathComponent(rest, true).path();
  };
  // A trailing slash on an XDG value is dropped, and the defaults folder is velloran-defaults
  // under the config home.
  const std::vector<Case> cases = {
      {"defaults under HOME", "/home/u", std::nullopt, std::nullopt, std::nullopt, "/home/u",
       "/home/u/.local/share", "/home/u/.config/velloran-defaults", "/home/u/.cache"},
      {"XDG variables", "/home/u", "/data", "/cfg/", "/cache", "/home/u", "/data",
       "/cfg/velloran-defaults", "/cache"},
      {"relative and empty XDG values are ignored", "/home/u", "relative/data", "", "cache",
       "/home/u", "/home/u/.local/share", "/home/u/.config/velloran-defaults", "/home/u/.cache"},
      {"no HOME", std::nullopt, std::nullopt, "/cfg", std::nullopt, fallbackHome,
       inFallback(".local/share"), "/cfg/velloran-defaults", inFallback(".cache")},
      {"relative HOME", "home/u", "/data", std::nullopt, "/cache", fallbackHome, "/data",
       inFallback(".config/velloran-defaults"), "/cache"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const testsupport::ScopedEnvironment home("HOME", c.home);
    const testsupport::ScopedEnvironment data("XDG_DATA_HOME", c.dataHome);
    const testsupport::ScopedEnvironment config("XDG_CONFIG_HOME", c.configHome);
    const testsupport::ScopedEnvironment cache("XDG_CACHE_HOME", c.cacheHome);
    EXPECT_EQ(Folders::homeDirectory(), URL::fileURL(c.expectedHome, true));
    EXPECT_EQ(Folders::applicationSupportDirectory(), URL::fileURL(c.expectedSupport, true));
    EXPECT_EQ(Folders::userDefaultsDirectory(), URL::fileURL(c.expectedDefaults, true));
    EXPECT_EQ(Folders::cachesDirectory(), URL::fileURL(c.expectedCaches, true));
  }
}

}  // namespace
}  // namespace velloran
