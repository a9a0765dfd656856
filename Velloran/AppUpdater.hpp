#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Domain/Broadcast.hpp"
#include "Domain/ClientRecords.hpp"
#include "Domain/UpdateCheck.hpp"
#include "Platform/Foundation/Date.hpp"
#include "Platform/Foundation/UserDefaults.hpp"
#include "Platform/UpdateFramework/UpdaterController.hpp"

namespace velloran {

using FoundUpdateBroadcast = Broadcast<std::optional<std::string>>;

// The main bundle's "CFBundleVersion" when it is a text.
std::optional<std::string> currentBuild();

// What the driver takes from the running app. `live()` is the app's own; tests pass their own
// defaults, build, time and a controller of their own making.
struct AppUpdaterEnvironment {
  std::shared_ptr<UserDefaults> defaults;
  std::function<std::optional<std::string>()> currentBuild;
  std::function<Date()> now;
  // Brings the application to the front.
  std::function<void()> activateApplication;
  UpdaterControllerFactory makeController;

  // The standard defaults, the main bundle's build, the system's time, the Qt application's
  // windows and the standard controller over the running app.
  static AppUpdaterEnvironment live();
};

// The delegate of the framework's user interface: the app reminds the user of scheduled updates
// itself, through `foundUpdate`.
class GentleReminders final : public UserDriverDelegate {
 public:
  GentleReminders(std::shared_ptr<FoundUpdateBroadcast> foundUpdate,
                  std::function<void(bool)> showingModalAlert,
                  std::function<void()> activateApplication);

  // The display version of an update that waits for the user; none when there is none.
  const std::shared_ptr<FoundUpdateBroadcast> foundUpdate;
  // Called with true before and false after the framework's modal alerts.
  const std::function<void(bool)> showingModalAlert;

  bool allowsGentleReminders() override { return true; }
  bool shouldShowScheduledUpdate() override { return false; }
  void willShowUpdate(bool handledByFramework, const UpdateItem& item) override;
  void userAttentionReceived() override;
  void sessionWillFinish() override;
  void modalAlertWillShow() override;
  void modalAlertDidShow() override;

 private:
  std::function<void()> activateApplication_;
};

// The delegate of the framework's updater: turns check results into `lastCheck`, remembering a
// check that found this very build up to date under "upToDateCheck".
class CheckResults final : public UpdaterDelegate {
 public:
  static constexpr std::string_view defaultsKey = "upToDateCheck";

  CheckResults(std::shared_ptr<FoundUpdateBroadcast> foundUpdate,
               std::shared_ptr<UserDefaults> defaults,
               std::function<std::optional<std::string>()> currentBuild, std::function<Date()> now);

  const std::shared_ptr<Broadcast<UpdateCheck>> lastCheck;
  const std::shared_ptr<FoundUpdateBroadcast> foundUpdate;
  // The display version of a valid update found during the current cycle.
  std::optional<std::string> foundVersion;

  void foundValidUpdate(const UpdateItem& item) override;
  void foundNoUpdate(const UpdateError& error) override;
  void finishedUpdateCycle(UpdateCheckKind kind, const std::optional<UpdateError>& error) override;

 private:
  std::shared_ptr<UserDefaults> defaults_;
  std::function<std::optional<std::string>()> currentBuild_;
  std::function<Date()> now_;
};

// The update driver: owns the framework's controller and its two delegates, and offers the two
// kinds of check and their results as an `UpdaterClient`. Main thread only.
class AppUpdater {
 public:
  // The driver of the running app, not started.
  explicit AppUpdater(std::function<void(bool)> showingModalAlert);
  AppUpdater(std::function<void(bool)> showingModalAlert, AppUpdaterEnvironment environment);
  AppUpdater(const AppUpdater&) = delete;
  AppUpdater& operator=(const AppUpdater&) = delete;

  // Starts the updater, once.
  void startOnce();
  // The user-initiated check: the framework shows its own windows.
  void checkForUpdates();
  // The quiet check: only `lastCheck` (and, at the end, `foundUpdate`) show its result.
  void checkQuietly();

  // The driver must outlive the client's check operations; its streams keep only the broadcasts.
  UpdaterClient client();

  GentleReminders& reminders() { return reminders_; }
  CheckResults& checks() { return checks_; }
  bool isStarted() const { return isStarted_; }

 private:
  GentleReminders reminders_;
  CheckResults checks_;
  std::unique_ptr<UpdaterController> controller_;
  bool isStarted_ = false;
};

}  // namespace velloran
