#pragma once

#include <optional>

#include "Platform/UpdateFramework/UpdateError.hpp"
#include "Platform/UpdateFramework/UpdateItem.hpp"

namespace velloran {

// What the updater tells the app about its checks. Called on the main thread; every call has a
// do-nothing default so an app answers only what it cares about.
class UpdaterDelegate {
 public:
  virtual ~UpdaterDelegate() = default;

  // A check found an update that is newer than the running app and runs on this system.
  virtual void foundValidUpdate(const UpdateItem& /*item*/) {}
  // A check found no update; the error's user information carries the reason.
  virtual void foundNoUpdate(const UpdateError& /*error*/) {}
  // An update cycle of `kind` ended, with an error or none. Always the last call of a cycle.
  virtual void finishedUpdateCycle(UpdateCheckKind /*kind*/,
                                   const std::optional<UpdateError>& /*error*/) {}
};

// What the updater's own user interface asks and tells the app. Called on the main thread.
class UserDriverDelegate {
 public:
  virtual ~UserDriverDelegate() = default;

  // Whether the app shows its own unobtrusive reminders of updates that scheduled checks find.
  virtual bool allowsGentleReminders() { return false; }
  // Asked when a scheduled check found an update and gentle reminders are allowed: whether the
  // framework should show the update itself now. When not, the update waits for the user in an
  // open session until the user asks for it (a user-initiated check) or the session ends.
  virtual bool shouldShowScheduledUpdate() { return true; }
  // Before an update is presented: `handledByFramework` says whether the framework shows its own
  // window for it; when clear, the app is expected to remind the user itself.
  virtual void willShowUpdate(bool /*handledByFramework*/, const UpdateItem& /*item*/) {}
  // The user has turned to the update in the framework's window.
  virtual void userAttentionReceived() {}
  // An update session (one that presented an update or showed a window) is about to end.
  virtual void sessionWillFinish() {}
  // Around every modal alert the framework shows: before it appears, and once it is closed.
  virtual void modalAlertWillShow() {}
  virtual void modalAlertDidShow() {}
};

}  // namespace velloran
