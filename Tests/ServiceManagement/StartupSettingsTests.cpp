/*
 * Checks how startupsettings::command picks a startup-settings tool from a colon-separated desktop
 * list and a PATH-style search path, and how AppService::openSystemSettingsLoginItems acts on that
 * choice. The fixture lays out fake tools in a temporary folder; each is a shell script that is
 * never run. An OpenerLog, installed through startupsettings::ScopedOpener, records the commands
 * and URLs that opening asks for instead of acting on them. ScopedEnvironment sets
 * XDG_CURRENT_DESKTOP, PATH and XDG_CONFIG_HOME for a single block, so each case sees only its own
 * values.
 */
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/ServiceManagement/AppService.hpp"
#include "Platform/ServiceManagement/StartupSettings.hpp"
#include "Tests/Support/TestSupport.hpp"

namespace velloran {
namespace {

namespace fs = std::filesystem;
using startupsettings::Command;
using testsupport::ScopedEnvironment;
using testsupport::TemporaryFolder;
using testsupport::writeFile;

// Folders of settings tools (files that look like programs; none is ever started).
class StartupSettingsTest : public testing::Test {
 protected:
  // With `executable` false the file gets only owner read and write, so the test can show that a
  // tool present without execute permission is not chosen.
  fs::path install(const std::string& folder, const std::string& program, bool executable = true) {
    const fs::path path = tools_.path() / folder / program;
    writeFile(path, "#!/bin/sh\nexit 1\n");
    fs::permissions(
        path, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
    return path;
  }
  std::string folder(const std::string& name) const { return (tools_.path() / name).string(); }

  TemporaryFolder tools_;
};

TEST_F(StartupSettingsTest, TheFirstDesktopWithAnInstalledToolChoosesIt) {
  const auto gnome = install("gnome", "gnome-session-properties");
  install("gnome", "gnome-tweaks");
  const auto onlyTweaks = install("tweaks", "gnome-tweaks");
  const auto plasma5 = install("kde", "systemsettings5");
  const auto xfce = install("xfce", "xfce4-session-settings");
  const auto cinnamon = install("cinnamon", "cinnamon-session-properties");
  install("broken", "mate-session-properties", false);
  // Folders are joined in the order gnome, kde, xfce, cinnamon, broken, the way PATH entries are
  // separated.
  const std::string all = folder("gnome") + ":" + folder("kde") + ":" + folder("xfce") + ":" +
                          folder("cinnamon") + ":" + folder("broken");

  struct Case {
    std::string desktops;
    std::string path;
    std::optional<Command> expected;
  };
  // Desktop names match without regard to case ("kde"), and unknown entries such as "ubuntu" are
  // skipped. In "broken" the MATE tool exists only without execute permission, and its expected
  // result is none. Empty path entries ("::") are passed over. In the last case gnome-tweaks sits
  // in an earlier folder, yet gnome-session-properties from the later folder wins. That shows each
  // tool name is sought through the whole path before the next name is tried.
  const std::vector<Case> cases{
      {"GNOME", all, Command{gnome, {}}},
      {"ubuntu:GNOME", all, Command{gnome, {}}},
      {"GNOME", folder("tweaks"), Command{onlyTweaks, {}}},
      {"KDE", all, Command{plasma5, {"kcm_autostart"}}},
      {"kde", all, Command{plasma5, {"kcm_autostart"}}},
      {"XFCE:GNOME", all, Command{xfce, {}}},
      {"Unknown:XFCE", all, Command{xfce, {}}},
      {"X-Cinnamon", all, Command{cinnamon, {}}},
      // Known desktops whose tools aren't installed give way to the next one.
      {"LXQt:KDE", all, Command{plasma5, {"kcm_autostart"}}},
      {"MATE", all, std::nullopt},
      {"Unknown", all, std::nullopt},
      {"", all, std::nullopt},
      {"GNOME", "", std::nullopt},
      {"GNOME", "::" + folder("gnome"), Command{gnome, {}}},
      // Tools are looked for in the order of the search path.
      {"GNOME", folder("tweaks") + ":" + folder("gnome"), Command{gnome, {}}},
  };
  // The streamed text names the desktops and the path of any case that fails.
  for (const Case& c : cases) {
    EXPECT_EQ(startupsettings::command(c.desktops, c.path), c.expected)
        << "'" << c.desktops << "' in '" << c.path << "'";
  }
}

TEST_F(StartupSettingsTest, RelativeFoldersOfTheSearchPathAreNeverSearched) {
  install("relative", "xfce4-session-settings");
  // This path is relative to the current working directory. The asserts prove the tool can be
  // reached through it, so a result of none shows that relative entries are skipped, not that the
  // file is missing.
  const fs::path relative = fs::relative(tools_.path() / "relative");
  ASSERT_TRUE(relative.is_relative());
  ASSERT_TRUE(fs::exists(relative / "xfce4-session-settings"));
  EXPECT_EQ(startupsettings::command("XFCE", relative.string()), std::nullopt);
}

// What opening asked for, instead of starting anything.
struct OpenerLog {
  std::vector<Command> started;
  std::vector<std::string> opened;
  bool startWorks = true;

  // The first callback records a command and returns startWorks, which lets a test simulate a tool
  // that fails to start. The second callback records a URL's text and always reports success.
  startupsettings::Opener opener() {
    return {
        [this](const Command& command) {
          started.push_back(command);
          return startWorks;
        },
        [this](const URL& url) {
          opened.push_back(url.absoluteString());
          return true;
        },
    };
  }
};

TEST_F(StartupSettingsTest, OpeningStartsTheDesktopsToolOrShowsTheAutostartFolder) {
  const auto xfce = install("xfce", "xfce4-session-settings");
  TemporaryFolder config;
  // With XDG_CONFIG_HOME pointing here, the autostart folder the code falls back to is this
  // folder's "autostart" subfolder. PATH holds only the XFCE tool.
  ScopedEnvironment configHome("XDG_CONFIG_HOME", config.path().string());
  ScopedEnvironment path("PATH", folder("xfce"));
  // The second argument marks the URL as a folder, so it matches the form the fallback opens.
  const std::string autostartFolder =
      URL::fileURL((config.path() / "autostart").string(), true).absoluteString();

  {
    OpenerLog log;
    startupsettings::ScopedOpener scope(log.opener());
    ScopedEnvironment desktop("XDG_CURRENT_DESKTOP", "XFCE");
    AppService::openSystemSettingsLoginItems();
    EXPECT_EQ(log.started, (std::vector<Command>{Command{xfce, {}}}));
    EXPECT_TRUE(log.opened.empty());
  }
  // GNOME has no tool on this PATH, and an unset or unknown desktop has no tool at all, so each
  // falls back to showing the folder.
  for (const std::optional<std::string>& desktop :
       {std::optional<std::string>("GNOME"), std::optional<std::string>(),
        std::optional<std::string>("Unknown")}) {
    OpenerLog log;
    startupsettings::ScopedOpener scope(log.opener());
    ScopedEnvironment variable("XDG_CURRENT_DESKTOP", desktop);
    AppService::openSystemSettingsLoginItems();
    EXPECT_TRUE(log.started.empty()) << desktop.value_or("(unset)");
    EXPECT_EQ(log.opened, std::vector<std::string>{autostartFolder}) << desktop.value_or("(unset)");
  }
  {
    // A tool that won't start: the folder instead.
    OpenerLog log;
    // The start is still attempted once. Only after it reports failure is the folder opened.
    log.startWorks = false;
    startupsettings::ScopedOpener scope(log.opener());
    ScopedEnvironment desktop("XDG_CURRENT_DESKTOP", "XFCE");
    AppService::openSystemSettingsLoginItems();
    EXPECT_EQ(log.started.size(), 1u);
    EXPECT_EQ(log.opened, std::vector<std::string>{autostartFolder});
  }
}

}  // namespace
}  // namespace velloran
