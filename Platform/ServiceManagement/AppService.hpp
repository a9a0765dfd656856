#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace velloran {

// The app's login item: an entry in the desktop's autostart folder
// ($XDG_CONFIG_HOME/autostart, else ~/.config/autostart) named after the app's identifier
// ("app.corbelwick.velloran.desktop"), which the desktop reads at login to start the app.
//
// The entry is the only state: nothing is cached, so every call sees what the desktop's own
// settings did to it meanwhile. Any thread.
class AppService {
 public:
  enum class Status : int {
    // No entry.
    notRegistered = 0,
    // The entry is there and the desktop starts it.
    enabled = 1,
    // The entry is there, but the desktop's startup settings switched it off; the user switches it
    // on again there (openSystemSettingsLoginItems()). The status keeps the name the login-item
    // service gives it, since the app's approval hand-off is written against it.
    requiresApproval = 2,
    // The app has no executable to start.
    notFound = 3,
  };

  // The running app: named by the main bundle's identifier ("app.corbelwick.velloran" when it has
  // none, or one that can't name a file), started through the main bundle's executable and shown
  // by its "CFBundleName".
  static AppService mainAppService();

  // An app with the given identifier (letters, digits, '.', '_' and '-', not starting with '.';
  // throws std::invalid_argument otherwise), display name and executable.
  AppService(std::string identifier, std::string name,
             std::optional<std::filesystem::path> executable);

  Status status() const;

  // Writes the entry, atomically, so that the desktop starts the executable at login; an entry
  // that is there already is written again with the executable's present path. Throws
  // ServiceManagementError: notFound without an executable, switchedOffInSettings when the
  // desktop's settings switched the entry off (it is left as it is), invalidExecutablePath,
  // fileSystem.
  void registerService() const;

  // Removes the entry. Throws ServiceManagementError: notRegistered when there is none,
  // fileSystem when it can't be removed.
  void unregisterService() const;

  // Where the entry is (read from the environment on every call).
  std::filesystem::path entryPath() const;

  // Opens the desktop's startup-applications settings when the desktop is one whose settings
  // tool is known and installed (started on its own, detached), otherwise the autostart folder
  // with the desktop's handler for folders. Returns at once; what opens is not observed.
  static void openSystemSettingsLoginItems();

 private:
  // The executable, when it is one that can be started.
  std::optional<std::filesystem::path> startableExecutable() const;

  std::string identifier_;
  std::string name_;
  std::optional<std::filesystem::path> executable_;
};

}  // namespace velloran
