#pragma once

#include <optional>
#include <string>

#include "Concurrency/Task.hpp"
#include "Domain/AppInfo.hpp"
#include "Domain/ClientRecords.hpp"
#include "Domain/UpdateCheck.hpp"
#include "MixerFeature/Observable.hpp"
#include "Platform/Foundation/URL.hpp"

namespace velloran {

// What the window shows besides the mixer: the update state, the crash-report opt-in, the app's
// version, the privacy page and the feedback mail. Lives on the main thread: every call, and its
// destruction, happens there.
class SupportViewModel {
 public:
  // The observed fields.
  enum class Field { foundUpdate, lastCheck, sendsCrashReports };

  // Reads the crash-report opt-in from `crashReports`; calls nothing else.
  SupportViewModel(UpdaterClient updater, CrashReportsClient crashReports, AppInfo appInfo);
  SupportViewModel(const SupportViewModel&) = delete;
  SupportViewModel& operator=(const SupportViewModel&) = delete;

  // Changes of foundUpdate, lastCheck and sendsCrashReports; equal values arrive silently.
  Observable<Field>& observable() { return observable_; }

  // The display version of an update that waits for the user; none when there is none.
  const std::optional<std::string>& foundUpdate() const { return foundUpdate_; }
  // The result of the last update check.
  const UpdateCheck& lastCheck() const { return lastCheck_; }
  // Whether crash reports are sent.
  bool sendsCrashReports() const { return sendsCrashReports_; }

  // Follows the updater's found version and last check until both streams have ended or the
  // calling task is cancelled. The end of one stream does not stop following the other.
  Task<void> run();

  // Switches crash reports in the client (always, even to the current value), then shows x.
  void setSendsCrashReports(bool x);

  const std::string& version() const { return appInfo_.version; }
  bool isUpdaterAvailable() const { return updater_.isAvailable; }
  // The feedback mail, made anew on every read in the current language.
  URL feedbackURL() const;
  const URL& privacyPolicyURL() const { return privacyPolicyURL_; }

  // The update checks (`checkForUpdates`, `checkQuietly`) that the views call.
  const UpdaterClient& updater() const { return updater_; }
  const CrashReportsClient& crashReports() const { return crashReports_; }
  const AppInfo& appInfo() const { return appInfo_; }

 private:
  Task<void> watchFoundUpdate();
  Task<void> watchLastCheck();

  Observable<Field> observable_;
  std::optional<std::string> foundUpdate_;
  UpdateCheck lastCheck_ = UpdateCheck::none();
  bool sendsCrashReports_ = false;

  const URL privacyPolicyURL_;
  const UpdaterClient updater_;
  const CrashReportsClient crashReports_;
  const AppInfo appInfo_;
};

// The feedback mail to SupportSettings::feedbackAddress: a mailto URL whose subject and body
// (three empty lines, "--", the summary of `appInfo` and a closing note) are in the user's current
// language. The query is percent-encoded as URL components encode query items, and every "+" is
// then written as "%2B" as well, so that no mail program reads it as a space.
URL makeFeedbackURL(const AppInfo& appInfo);

}  // namespace velloran
