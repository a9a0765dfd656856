/*
 * Runs the live launch-at-login client against a temporary configuration folder and checks its
 * effects through three channels: whether the autostart entry file exists, the error messages
 * captured from the log, and how many times the desktop's settings were opened. The fixture swaps
 * in a settings opener that counts URL opens and fails the test if a settings tool is started. The
 * tests cover switching on and off, an entry that the desktop's settings have switched off,
 * removal in every state, and a failed addition that leaves nothing pending.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Foundation/LogCapture.hpp"
#include "Platform/ServiceManagement/AppService.hpp"
#include "Platform/ServiceManagement/StartupSettings.hpp"
#include "Tests/Support/TestSupport.hpp"
#include "Velloran/LaunchAtLogin.hpp"

namespace velloran {
namespace {

namespace fs = std::filesystem;
using testsupport::readFile;
using testsupport::ScopedEnvironment;
using testsupport::TemporaryFolder;
using testsupport::writeFile;

// The live client against a fresh configuration folder, with the desktop's settings opened into
// a list instead of for real. No desktop is named, so opening means the autostart folder.
class LaunchAtLoginTest : public testing::Test {
 protected:
  // The entry that registration writes; the tests read its existence as the registration state.
  fs::path entry() const { return config_.path() / "autostart/app.corbelwick.velloran.desktop"; }
  // Registers, then switches the entry off as the desktop's settings do.
  void switchOffInDesktopSettings(std::string_view key) {
    AppService::mainAppService().registerService();
    // Appends the key as a line of its own, so the entry stays in place but reads as switched off,
    // which is the state that waits for approval.
    writeFile(entry(), readFile(entry()) + std::string(key) + "\n");
  }
  // Every captured record must carry the app's subsystem, the LaunchAtLogin category and error
  // level, so any other log line also fails the test; messages keep the order they were captured
  // in.
  std::vector<std::string> errors() const {
    std::vector<std::string> messages;
    for (const LogRecord& record : log_.records()) {
      EXPECT_EQ(record.subsystem, "app.corbelwick.velloran");
      EXPECT_EQ(record.category, "LaunchAtLogin");
      EXPECT_EQ(record.level, LogLevel::error);
      messages.push_back(record.message);
    }
    return messages;
  }

  TemporaryFolder config_;
  // Points the configuration home at the temporary folder, so the entry is written under config_
  // and never in the real autostart folder.
  ScopedEnvironment configHome_{"XDG_CONFIG_HOME", config_.path().string()};
  ScopedEnvironment desktop_{"XDG_CURRENT_DESKTOP", std::nullopt};
  int settingsOpened_ = 0;
  startupsettings::ScopedOpener opener_{{
      [](const startupsettings::Command&) {
        ADD_FAILURE() << "a settings tool was started";
        return false;
      },
      [this](const URL&) {
        ++settingsOpened_;
        return true;
      },
  }};
  LogCapture log_;
  // Members are initialised in declaration order, so the environment, opener and log capture are
  // already in place when the live client is made.
  LaunchAtLoginClient client_ = liveLaunchAtLoginClient();
};

TEST_F(LaunchAtLoginTest, SwitchingOnAndOff) {
  EXPECT_FALSE(client_.isEnabled());
  client_.setEnabled(true);
  EXPECT_TRUE(client_.isEnabled());
  EXPECT_TRUE(fs::exists(entry()));
  client_.setEnabled(false);
  EXPECT_FALSE(client_.isEnabled());
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_EQ(errors(), std::vector<std::string>{});
  EXPECT_EQ(settingsOpened_, 0);
}

TEST_F(LaunchAtLoginTest, AnEntryWaitingForApprovalOpensTheSettingsEvenThoughAddingFailed) {
  for (const char* off : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
    switchOffInDesktopSettings(off);
    // Resets after the setup step, so only the effects of setEnabled(true) are counted.
    settingsOpened_ = 0;
    log_.clear();
    EXPECT_FALSE(client_.isEnabled()) << off;

    client_.setEnabled(true);

    EXPECT_EQ(errors(), std::vector<std::string>{"Can't add the login item: The login item is "
                                                 "switched off in the desktop's startup "
                                                 "settings."})
        << off;
    EXPECT_EQ(settingsOpened_, 1) << off;
    EXPECT_FALSE(client_.isEnabled()) << off;
    // Removes the entry so the next key starts from a fresh registration.
    fs::remove(entry());
  }
}

TEST_F(LaunchAtLoginTest, SwitchingOffNeverOpensTheSettings) {
  struct Case {
    const char* description;
    std::function<void()> prepare;
    std::vector<std::string> errors;
  };
  const std::vector<Case> cases{
      {"not registered", [] {}, {"Can't remove the login item: The login item is not registered."}},
      {"enabled", [] { AppService::mainAppService().registerService(); }, {}},
      {"waiting for approval", [this] { switchOffInDesktopSettings("Hidden=true"); }, {}},
  };
  // The cases share one folder and run in order: "not registered" comes first, and each later case
  // registers again after the previous setEnabled(false) removed the entry.
  for (const Case& c : cases) {
    c.prepare();
    log_.clear();
    client_.setEnabled(false);
    EXPECT_EQ(errors(), c.errors) << c.description;
    EXPECT_EQ(settingsOpened_, 0) << c.description;
    EXPECT_FALSE(fs::exists(entry())) << c.description;
  }
}

TEST_F(LaunchAtLoginTest, AFailedAdditionWithoutApprovalPendingOpensNothing) {
  // A file where the autostart folder should be.
  writeFile(config_.path() / "autostart", "");
  client_.setEnabled(true);
  const auto messages = errors();
  ASSERT_EQ(messages.size(), 1u);
  // rfind with position 0 tests for the prefix only, because the rest of the message carries the
  // filesystem's error text.
  EXPECT_EQ(messages[0].rfind("Can't add the login item: Can't make the autostart folder ", 0), 0u)
      << messages[0];
  EXPECT_EQ(settingsOpened_, 0);
  EXPECT_FALSE(client_.isEnabled());
}

TEST(LoginItemLoggerTest, MadeOnceWithTheAppsSubsystem) {
  const Logger& logger = loginItemLogger();
  // The same address from two calls shows that one logger is made and shared.
  EXPECT_EQ(&logger, &loginItemLogger());
  EXPECT_EQ(logger.subsystem(), "app.corbelwick.velloran");
  EXPECT_EQ(logger.category(), "LaunchAtLogin");
}

}  // namespace
}  // namespace velloran
