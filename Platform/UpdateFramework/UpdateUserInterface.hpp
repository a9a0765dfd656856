#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "Platform/UpdateFramework/UpdateError.hpp"
#include "Platform/UpdateFramework/UpdateItem.hpp"

namespace velloran {

// The windows the updater shows. Every call is made on the main thread and returns at once; the
// reply comes later, on the main thread, exactly once (also when the window is closed some other
// way). The up-to-date and error windows are modal alerts.
class UpdateUserInterface {
 public:
  virtual ~UpdateUserInterface() = default;

  enum class Choice { install, remindLater, skip };

  // An update was found: its version and notes, with install / remind me later / skip.
  virtual void showUpdateFound(const std::string& appName, const std::string& runningVersion,
                               const UpdateItem& item, std::function<void(Choice)> reply) = 0;
  // No update: `latestVersion` is the newest published display version, when there is one.
  virtual void showUpToDate(const std::string& appName, const std::string& runningVersion,
                            NoUpdateFoundReason reason,
                            const std::optional<std::string>& latestVersion,
                            std::function<void()> acknowledged) = 0;
  // A check or an installation failed.
  virtual void showError(const std::string& title, const UpdateError& error,
                         std::function<void()> acknowledged) = 0;
  // The chosen update is being installed: a window with its progress and a Cancel button, whose
  // reply, `cancel`, comes when the user cancels or closes it. Not modal.
  virtual void showInstallProgress(const std::string& appName, const UpdateItem& item,
                                   std::function<void()> cancel) = 0;
  // `received` of the archive's `total` bytes have arrived; once all have, the update is being
  // checked and put in place.
  virtual void updateInstallProgress(std::uint64_t received, std::uint64_t total) = 0;
  // The install has ended: the progress window closes without a reply.
  virtual void closeInstallProgress() = 0;
  // Brings the window that is showing to the front.
  virtual void bringForward() = 0;
};

}  // namespace velloran
