/*
 * Two delegates of the update framework feed two broadcasts, and AppUpdater wires them to one
 * controller. GentleReminders sends the display version of an update waiting for the user, or
 * none, on `foundUpdate`. CheckResults turns check results into `lastCheck`, keeps a found version
 * until its cycle ends and then passes it on to the shared `foundUpdate`. It also stores an
 * up-to-date result, keyed by build, in user defaults. `checkQuietly` sets `lastCheck` to checking
 * before it asks for update information, and `finishedUpdateCycle` settles that state.
 */
#include "Velloran/AppUpdater.hpp"

#include "Platform/Foundation/Bundle.hpp"

namespace velloran {

namespace {

// The reason number of a no-update error; none when it is absent or not a number.
std::optional<double> reasonOf(const UpdateError& error) {
  // The reason may be stored as an integer or as a real; integers become doubles so that
  // foundNoUpdate can compare either kind against the enum values cast to double.
  const auto found = error.userInfo.find(UpdateError::noUpdateFoundReasonKey);
  if (found == error.userInfo.end()) return std::nullopt;
  if (const auto* integer = found->second.asInteger()) return static_cast<double>(*integer);
  if (const auto* real = found->second.asReal()) return *real;
  return std::nullopt;
}

// Restores an up-to-date result only when the stored record has a text "build" equal to the
// current build and a date. A stored "120" against a current "121" gives none, so installing
// another build drops the record; an unknown current build also gives none.
UpdateCheck initialLastCheck(const UserDefaults& defaults,
                             const std::optional<std::string>& build) {
  const auto stored = defaults.dictionaryForKey(CheckResults::defaultsKey);
  if (!stored || stored->empty()) return UpdateCheck::none();
  const auto storedBuild = stored->find("build");
  if (storedBuild == stored->end() || storedBuild->second.asString() == nullptr) {
    return UpdateCheck::none();
  }
  if (!build || *build != *storedBuild->second.asString()) return UpdateCheck::none();
  const auto date = stored->find("date");
  if (date == stored->end() || date->second.asDate() == nullptr) return UpdateCheck::none();
  return UpdateCheck::upToDate(date->second.asDate()->timeIntervalSinceReferenceDate);
}

}  // namespace

std::optional<std::string> currentBuild() {
  return Bundle::main().infoDictionaryString("CFBundleVersion");
}

GentleReminders::GentleReminders(std::shared_ptr<FoundUpdateBroadcast> versions,
                                 std::function<void(bool)> modalAlertShowing,
                                 std::function<void()> activateApplication)
    : foundUpdate(std::move(versions)),
      showingModalAlert(std::move(modalAlertShowing)),
      activateApplication_(std::move(activateApplication)) {}

// When the framework handles the update itself, the app is only brought to the front; otherwise
// the app's own reminder learns the version through `foundUpdate`.
void GentleReminders::willShowUpdate(bool handledByFramework, const UpdateItem& item) {
  if (handledByFramework) {
    activateApplication_();
  } else {
    foundUpdate->send(item.displayVersion);
  }
}

// Both this and sessionWillFinish clear the reminder by sending none.
void GentleReminders::userAttentionReceived() {
  foundUpdate->send(std::nullopt);
}

void GentleReminders::sessionWillFinish() {
  foundUpdate->send(std::nullopt);
}

void GentleReminders::modalAlertWillShow() {
  showingModalAlert(true);
}

void GentleReminders::modalAlertDidShow() {
  showingModalAlert(false);
}

// `lastCheck` starts from the stored record, and the current build is read once here for that.
CheckResults::CheckResults(std::shared_ptr<FoundUpdateBroadcast> versions,
                           std::shared_ptr<UserDefaults> defaults,
                           std::function<std::optional<std::string>()> currentBuild,
                           std::function<Date()> now)
    : lastCheck(Broadcast<UpdateCheck>::make(initialLastCheck(*defaults, currentBuild()))),
      foundUpdate(std::move(versions)),
      defaults_(std::move(defaults)),
      currentBuild_(std::move(currentBuild)),
      now_(std::move(now)) {}

// A valid update means this build is no longer up to date, so the stored record goes and
// `lastCheck` returns to none; the version waits in `foundVersion` until the cycle ends.
void CheckResults::foundValidUpdate(const UpdateItem& item) {
  foundVersion = item.displayVersion;
  defaults_->removeObjectForKey(defaultsKey);
  lastCheck->send(UpdateCheck::none());
}

// Only the two "already up to date" reasons record a result; a missing reason or any other one
// leaves both the stored record and `lastCheck` as they were.
void CheckResults::foundNoUpdate(const UpdateError& error) {
  const auto reason = reasonOf(error);
  if (!reason) return;
  const auto onLatest = static_cast<double>(NoUpdateFoundReason::onLatestVersion);
  const auto onNewer = static_cast<double>(NoUpdateFoundReason::onNewerThanLatestVersion);
  if (*reason != onLatest && *reason != onNewer) return;
  const Date date = now_();
  // An unknown build is stored as empty text, next to the check's date.
  defaults_->set(PlistValue::Dictionary{{"build", currentBuild_().value_or("")}, {"date", date}},
                 defaultsKey);
  lastCheck->send(UpdateCheck::upToDate(date.timeIntervalSinceReferenceDate));
}

// For cycles other than update information, the framework showed its own windows, so a found
// version is dropped unsent. Otherwise a found version is sent. If `lastCheck` is still checking
// (foundNoUpdate did not record up to date), a noUpdateFound error in the framework's domain gives
// none and anything else, including no error, gives failed.
void CheckResults::finishedUpdateCycle(UpdateCheckKind kind,
                                       const std::optional<UpdateError>& error) {
  if (kind != UpdateCheckKind::updateInformation) {
    foundVersion.reset();
    return;
  }
  if (foundVersion) {
    foundUpdate->send(foundVersion);
  } else if (lastCheck->value() == UpdateCheck::checking()) {
    const bool noUpdate = error && error->domain == UpdateError::domainName &&
                          error->code == UpdateError::noUpdateFound;
    lastCheck->send(noUpdate ? UpdateCheck::none() : UpdateCheck::failed());
  }
  // Cleared so that the next cycle starts without a version.
  foundVersion.reset();
}

// Members are built in declaration order: `reminders_` first, so its broadcast exists when
// `checks_` shares it, then the controller, which is given both delegates.
AppUpdater::AppUpdater(std::function<void(bool)> showingModalAlert,
                       AppUpdaterEnvironment environment)
    : reminders_(FoundUpdateBroadcast::make(std::nullopt), std::move(showingModalAlert),
                 std::move(environment.activateApplication)),
      checks_(reminders_.foundUpdate, std::move(environment.defaults),
              std::move(environment.currentBuild), std::move(environment.now)),
      controller_(environment.makeController(false, checks_, reminders_)) {}

// Later calls do nothing, so the updater is started at most once.
void AppUpdater::startOnce() {
  if (isStarted_) return;
  isStarted_ = true;
  controller_->startUpdater();
}

void AppUpdater::checkForUpdates() {
  controller_->checkForUpdates();
}

// During a running session, the quiet check becomes the user-initiated one and `lastCheck` keeps
// its value.
void AppUpdater::checkQuietly() {
  if (controller_->updater().sessionInProgress()) {
    // The framework brings its running session forward.
    controller_->checkForUpdates();
    return;
  }
  // Set before the request, so that finishedUpdateCycle can tell a quiet check that ended without
  // a result.
  checks_.lastCheck->send(UpdateCheck::checking());
  controller_->updater().checkForUpdateInformation();
}

// The stream getters hold the broadcasts themselves; the check operations hold `this`.
UpdaterClient AppUpdater::client() {
  return {
      .isAvailable = true,
      .foundUpdate = [foundUpdate = reminders_.foundUpdate] { return foundUpdate->stream(); },
      .lastCheck = [lastCheck = checks_.lastCheck] { return lastCheck->stream(); },
      .checkForUpdates = [this] { checkForUpdates(); },
      .checkQuietly = [this] { checkQuietly(); },
  };
}

}  // namespace velloran
