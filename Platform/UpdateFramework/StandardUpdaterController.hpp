#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>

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

// The app's main thread and its timers, as the updater uses them.
struct UpdaterRunLoop {
  using TimerID = std::uint64_t;
  // Runs a job on the main thread, later (never inside the call). Callable from any thread.
  std::function<void(std::function<void()>)> post;
  // Monotonic time, counted from any fixed point.
  std::function<std::chrono::nanoseconds()> now;
  // Calls `fire`, on any thread, once `now()` has reached the deadline.
  std::function<TimerID(std::chrono::nanoseconds deadline, std::function<void()> fire)> schedule;
  // Stops a timer that has not fired yet.
  std::function<void(TimerID)> cancel;
};

// What the updater needs of the app and the platform. `live()` describes the running app.
struct UpdaterHost {
  // The installed app bundle that an update replaces.
  std::filesystem::path bundlePath;
  PlistValue::Dictionary infoDictionary;
  // Where the updater keeps the time of its last check and a skipped version.
  std::shared_ptr<UserDefaults> defaults;
  // The main thread, where delegates and windows are called, and the schedule's timers.
  UpdaterRunLoop runLoop;
  // Wall-clock time, which the record of the last check is kept in.
  std::function<Date()> now;
  // The running system's release, compared with the feed's minimum system versions.
  std::string systemVersion;
  // Who signed the running app; updates must be signed the same way. None: nothing installs.
  std::optional<SigningInformation> signature;
  std::shared_ptr<UpdateUserInterface> userInterface;
  // Starts the installed app's new executable and waits until the new copy says that it has
  // started, or until `stop`: none when it has, else why not (it no longer runs then). The
  // controller calls it on a thread of its own.
  std::function<std::optional<std::string>(const std::filesystem::path& executable,
                                           std::stop_token stop)>
      launch;
  // Ends this app, once its new version has started.
  std::function<void()> quit;
  FetchLimits limits;

  static UpdaterHost live(UpdaterRunLoop runLoop);

  // How long the live host waits for a new version to say that it has started.
  static constexpr std::chrono::seconds relaunchPatience{30};

  // Starts `executable` without arguments in a session of its own, as the live host launches the
  // new version, telling it this process's id (relaunchedFromVariable) and giving it the write end
  // of a pipe (relaunchStartedVariable), and waits until it writes there, for at most `patience`
  // or until `stop`. Its process id once it has; else why not, once it no longer runs: it could
  // not be started, it ended first, or it was ended after saying nothing in time.
  static std::variant<pid_t, std::string> startProgram(const std::filesystem::path& executable,
                                                       std::chrono::milliseconds patience,
                                                       std::stop_token stop = {});
};

// The environment variable through which a relaunched app learns the process id of the app it
// replaces, which is quitting as the new one starts.
inline constexpr const char* relaunchedFromVariable = "VELLORAN_RELAUNCHED_FROM";
// The environment variable that names the descriptor through which a relaunched app tells the app
// that started it that it has started: the write end of a pipe whose reader waits for one byte.
// Until then the previous version is kept, so that a new version that can't start is replaced by
// it.
inline constexpr const char* relaunchStartedVariable = "VELLORAN_RELAUNCH_STARTED_FD";

// A relaunched app's side of relaunchStartedVariable: writes the byte and closes the descriptor;
// the variable is not passed on. Called once the program has loaded, before it waits for the app
// it replaces to quit. Does nothing when the variable is absent or names no pipe's write end
// (standard input, output and error never count).
void tellRelaunchingAppStarted();

// The standard updater controller: checks the feed on its schedule and on request, reports to its
// delegates, shows its windows through the host's user interface and installs through
// `UpdateInstaller`. Downloads and installation run on a worker thread; everything else, the
// delegates' calls included, on the host's main thread.
class StandardUpdaterController final : public UpdaterController, public Updater {
 public:
  // Defaults keys of the host's defaults.
  static constexpr std::string_view lastCheckTimeKey = "VelloranUpdateLastCheckTime";
  static constexpr std::string_view skippedVersionKey = "VelloranUpdateSkippedVersion";

  StandardUpdaterController(bool startingUpdater, UpdaterDelegate& updaterDelegate,
                            UserDriverDelegate& userDriverDelegate, UpdaterHost host);
  ~StandardUpdaterController() override;

  // A factory over the live host, for the app's driver.
  static UpdaterControllerFactory factory(UpdaterRunLoop runLoop);

  void startUpdater() override;
  void checkForUpdates() override;
  Updater& updater() override { return *this; }
  bool sessionInProgress() const override;
  void checkForUpdateInformation() override;

  // When the next scheduled check is due (on the run loop's clock), when one is planned.
  std::optional<std::chrono::nanoseconds> nextScheduledCheck() const;

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace velloran
