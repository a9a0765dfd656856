#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "Concurrency/Clock.hpp"
#include "Platform/Foundation/Date.hpp"
#include "Platform/Foundation/PlistValue.hpp"
#include "Platform/Foundation/UserDefaults.hpp"
#include "Platform/Security/SigningInformation.hpp"
#include "Platform/UpdateFramework/Fetch.hpp"
#include "Platform/UpdateFramework/UpdateInstaller.hpp"
#include "Platform/UpdateFramework/UpdateUserInterface.hpp"
#include "Platform/UpdateFramework/UpdaterController.hpp"

namespace velloran {

// The framework's settings in the app's information dictionary.
struct UpdaterSettings {
  // The feed's address (text).
  static constexpr std::string_view feedURLKey = "VelloranUpdateFeedURL";
  // The Ed25519 public key that update archives must be signed with (base64 of 32 bytes).
  static constexpr std::string_view publicKeyKey = "VelloranUpdatePublicKey";
  // Seconds between scheduled checks (number); one day when absent, at least one hour.
  static constexpr std::string_view checkIntervalKey = "VelloranUpdateCheckInterval";

  static constexpr std::chrono::seconds defaultInterval{24 * 60 * 60};
  static constexpr std::chrono::seconds minimumInterval{60 * 60};

  std::optional<std::string> feedURL;
  std::optional<PublicKey> publicKey;
  std::chrono::seconds checkInterval = defaultInterval;

  static UpdaterSettings read(const PlistValue::Dictionary& info);
};

// What the updater needs of the app and the platform. `live()` describes the running app.
struct UpdaterHost {
  // The installed app bundle that an update replaces.
  std::filesystem::path bundlePath;
  PlistValue::Dictionary infoDictionary;
  // Where the updater keeps the time of its last check and a skipped version.
  std::shared_ptr<UserDefaults> defaults;
  std::shared_ptr<Clock> clock;
  std::function<Date()> now;
  // The running system's release, compared with the feed's minimum system versions.
  std::string systemVersion;
  // Who signed the running app; updates must be signed the same way. None: nothing installs.
  std::optional<SigningInformation> signature;
  std::shared_ptr<UpdateUserInterface> userInterface;
  // Starts the installed app's new executable and ends this process.
  std::function<void(const std::filesystem::path& executable)> relaunch;
  FetchLimits limits;

  static UpdaterHost live();
};

// The standard updater controller: checks the feed on its schedule and on request, reports to its
// delegates, shows its windows through the host's user interface and installs through
// `UpdateInstaller`. Downloads and installation run on a worker thread; everything else, the
// delegates' calls included, on the main executor.
class StandardUpdaterController final : public UpdaterController, public Updater {
 public:
  // Defaults keys of the host's defaults.
  static constexpr std::string_view lastCheckTimeKey = "VelloranUpdateLastCheckTime";
  static constexpr std::string_view skippedVersionKey = "VelloranUpdateSkippedVersion";

  StandardUpdaterController(bool startingUpdater, UpdaterDelegate& updaterDelegate,
                            UserDriverDelegate& userDriverDelegate, UpdaterHost host);
  ~StandardUpdaterController() override;

  // A factory over the live host, for the app's driver.
  static UpdaterControllerFactory factory();

  void startUpdater() override;
  void checkForUpdates() override;
  Updater& updater() override { return *this; }
  bool sessionInProgress() const override;
  void checkForUpdateInformation() override;

  // When the next scheduled check is due, when one is planned.
  std::optional<Instant> nextScheduledCheck() const;

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace velloran
