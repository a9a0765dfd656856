#pragma once

#include <QPointer>
#include <QWidget>
#include <memory>

#include "Platform/UpdateFramework/UpdateUserInterface.hpp"

namespace velloran {

// The updater's own windows, in Qt Widgets: the update window (not modal: the app stays usable
// while it waits) and the up-to-date and error alerts (application-modal). Every window is shown
// without a nested event loop and deletes itself when closed; its reply comes exactly once, from
// its buttons or from closing it (which counts as "remind me later" for the update window).
//
// Object names for people who script or test them: "updateWindow" with "installButton",
// "remindLaterButton", "skipButton" and "releaseNotes"; "installWindow" (not modal) with
// "installStatus", "installProgress" and "cancelButton"; "upToDateAlert"; "errorAlert".
class UpdateDialogs final : public UpdateUserInterface {
 public:
  void showUpdateFound(const std::string& appName, const std::string& runningVersion,
                       const UpdateItem& item, std::function<void(Choice)> reply) override;
  void showUpToDate(const std::string& appName, const std::string& runningVersion,
                    NoUpdateFoundReason reason, const std::optional<std::string>& latestVersion,
                    std::function<void()> acknowledged) override;
  void showError(const std::string& title, const UpdateError& error,
                 std::function<void()> acknowledged) override;
  void showInstallProgress(const std::string& appName, const UpdateItem& item,
                           std::function<void()> cancel) override;
  void updateInstallProgress(std::uint64_t received, std::uint64_t total) override;
  void closeInstallProgress() override;
  void bringForward() override;

  // The window that is showing, if any.
  QWidget* currentWindow() const { return current_; }

 private:
  void present(QWidget* window);

  QPointer<QWidget> current_;
  QPointer<QWidget> progress_;
  // The progress window's reply, cleared when it closes without one.
  std::shared_ptr<std::function<void()>> cancel_;
};

}  // namespace velloran
