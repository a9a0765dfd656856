#pragma once

#include <functional>
#include <memory>

#include "Platform/UpdateFramework/UpdaterDelegates.hpp"

namespace velloran {

// The updater proper. Main thread only.
class Updater {
 public:
  virtual ~Updater() = default;

  // Whether an update session runs: a check in flight, an update waiting for the user, shown or
  // being installed.
  virtual bool sessionInProgress() const = 0;
  // Looks for an update and reports only to the updater's delegate, showing nothing. Does nothing
  // while a session is in progress or before the updater is started.
  virtual void checkForUpdateInformation() = 0;
};

// The standard controller: owns an updater, its schedule and its user interface. Main thread only.
class UpdaterController {
 public:
  virtual ~UpdaterController() = default;

  // Starts the updater, after which it checks on its own schedule. Only the first call counts.
  virtual void startUpdater() = 0;
  // The user-initiated check: the framework shows its own windows. While a session is in
  // progress it brings that session forward instead.
  virtual void checkForUpdates() = 0;
  virtual Updater& updater() = 0;
};

// Makes a controller that reports to the two delegates, which must outlive it.
using UpdaterControllerFactory = std::function<std::unique_ptr<UpdaterController>(
    bool startingUpdater, UpdaterDelegate& updaterDelegate,
    UserDriverDelegate& userDriverDelegate)>;

}  // namespace velloran
