#pragma once

#include <memory>
#include <optional>
#include <string>

#include "Platform/UpdateFramework/UpdaterController.hpp"

namespace velloran::testing {

// A controller that does nothing on its own: it counts what the driver asks of it, and the test
// plays the framework's side by calling the delegates in the order the framework uses.
class FakeUpdaterController final : public UpdaterController, public Updater {
 public:
  FakeUpdaterController(UpdaterDelegate& checks, UserDriverDelegate& reminders)
      : updaterDelegate(checks), userDriverDelegate(reminders) {}

  UpdaterDelegate& updaterDelegate;
  UserDriverDelegate& userDriverDelegate;
  int starts = 0;
  int userChecks = 0;
  int informationChecks = 0;
  bool inSession = false;

  void startUpdater() override { ++starts; }
  void checkForUpdates() override { ++userChecks; }
  Updater& updater() override { return *this; }
  bool sessionInProgress() const override { return inSession; }
  void checkForUpdateInformation() override { ++informationChecks; }

  static UpdateItem item(const std::string& displayVersion) {
    return UpdateItem{.title = "Velloran " + displayVersion,
                      .version = displayVersion + ".0",
                      .displayVersion = displayVersion,
                      .minimumSystemVersion = std::nullopt,
                      .releaseNotes = std::nullopt,
                      .releaseNotesURL = std::nullopt,
                      .enclosure = {}};
  }
  static UpdateError noUpdate(std::optional<PlistValue> reason) {
    PlistValue::Dictionary info;
    if (reason) info.emplace(UpdateError::noUpdateFoundReasonKey, *reason);
    return UpdateError::make(UpdateError::noUpdateFound, "No update.", std::move(info));
  }

  // One information-only cycle that found `displayVersion`.
  void informationCycleFinding(const std::string& displayVersion) {
    updaterDelegate.foundValidUpdate(item(displayVersion));
    updaterDelegate.finishedUpdateCycle(UpdateCheckKind::updateInformation, std::nullopt);
  }
  // One cycle of `kind` that found no update for `reason`.
  void cycleWithoutUpdate(UpdateCheckKind kind, std::optional<PlistValue> reason) {
    const auto error = noUpdate(std::move(reason));
    updaterDelegate.foundNoUpdate(error);
    updaterDelegate.finishedUpdateCycle(kind, error);
  }
  // A scheduled cycle that found an update and asks the app whether to show it.
  void scheduledCycleFinding(const std::string& displayVersion) {
    const auto found = item(displayVersion);
    updaterDelegate.foundValidUpdate(found);
    const bool framework = !userDriverDelegate.allowsGentleReminders() ||
                           userDriverDelegate.shouldShowScheduledUpdate();
    userDriverDelegate.willShowUpdate(framework, found);
    inSession = true;
    updaterDelegate.finishedUpdateCycle(UpdateCheckKind::updatesInBackground, std::nullopt);
  }
};

}  // namespace velloran::testing
