/*
 * Exposes the main app's login item as a launch-at-login client. Registration failures are caught
 * and logged through a logger made on first use, never thrown to the caller. After an addition,
 * the item's status decides whether the startup settings are opened for approval.
 */
#include "Velloran/LaunchAtLogin.hpp"

#include "Platform/Foundation/AppLogger.hpp"
#include "Platform/ServiceManagement/AppService.hpp"
#include "Platform/ServiceManagement/ServiceManagementError.hpp"

namespace velloran {

const Logger& loginItemLogger() {
  // The static is bound on the first call; every later call returns the same logger.
  static const Logger& log = makeAppLogger("LaunchAtLogin");
  return log;
}

LaunchAtLoginClient liveLaunchAtLoginClient() {
  return LaunchAtLoginClient{
      .isEnabled =
          [] { return AppService::mainAppService().status() == AppService::Status::enabled; },
      .setEnabled =
          [](bool on) {
            const AppService service = AppService::mainAppService();
            try {
              if (on) {
                service.registerService();
              } else {
                service.unregisterService();
              }
            } catch (const ServiceManagementError& error) {
              // Only ServiceManagementError is caught here.
              loginItemLogger().error("Can't %s the login item: %@", on ? "add" : "remove", error);
            }
            // Checked after an addition even when it threw, since the item may still wait for
            // approval.
            if (!on) return;
            if (service.status() == AppService::Status::requiresApproval) {
              AppService::openSystemSettingsLoginItems();
            }
          },
  };
}

}  // namespace velloran
