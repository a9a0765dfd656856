#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "Platform/Foundation/Folders.hpp"
#include "Tests/Support/TestSupport.hpp"

namespace velloran {
namespace {

std::string passwordDatabaseHome() {
  const passwd* entry = ::getpwuid(::getuid());
  return entry != nullptr ? entry->pw_dir : "/";
}

TEST(FoldersTests, FollowTheEnvironmentAndTheXDGDefaults) {
  using Value = std::optional<std::string>;
  struct Case {
    const char* name;
    Value home, dataHome, configHome;
    std::string expectedHome, expectedSupport, expectedDefaults;
  };
  const std::string fallbackHome = passwordDatabaseHome();
  const auto inFallback = [&](const std::string& rest) {
    return URL::fileURL(fallbackHome, true).appendingPathComponent(rest, true).path();
  };
  const std::vector<Case> cases = {
      {"defaults under HOME", "/home/u", std::nullopt, std::nullopt, "/home/u",
       "/home/u/.local/share", "/home/u/.config/velloran-defaults"},
      {"XDG variables", "/home/u", "/data", "/cfg/", "/home/u", "/data", "/cfg/velloran-defaults"},
      {"relative and empty XDG values are ignored", "/home/u", "relative/data", "", "/home/u",
       "/home/u/.local/share", "/home/u/.config/velloran-defaults"},
      {"no HOME", std::nullopt, std::nullopt, "/cfg", fallbackHome, inFallback(".local/share"),
       "/cfg/velloran-defaults"},
      {"relative HOME", "home/u", "/data", std::nullopt, fallbackHome, "/data",
       inFallback(".config/velloran-defaults")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const testsupport::ScopedEnvironment home("HOME", c.home);
    const testsupport::ScopedEnvironment data("XDG_DATA_HOME", c.dataHome);
    const testsupport::ScopedEnvironment config("XDG_CONFIG_HOME", c.configHome);
    EXPECT_EQ(Folders::homeDirectory(), URL::fileURL(c.expectedHome, true));
    EXPECT_EQ(Folders::applicationSupportDirectory(), URL::fileURL(c.expectedSupport, true));
    EXPECT_EQ(Folders::userDefaultsDirectory(), URL::fileURL(c.expectedDefaults, true));
  }
}

}  // namespace
}  // namespace velloran
