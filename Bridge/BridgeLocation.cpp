/*
 * Builds both paths by appending components to a base URL; true is passed only for folder
 * components, never for the final file name.
 */
#include "Bridge/BridgeLocation.hpp"

#include "Platform/Foundation/Folders.hpp"

namespace velloran {

URL BridgeLocation::socketURL(std::string_view bundleID) {
  return Folders::applicationSupportDirectory()
      .appendingPathComponent(bundleID, true)
      .appendingPathComponent("bridge.sock");
}

URL BridgeLocation::hostExecutable(const URL& appBundle) {
  return appBundle.appendingPathComponent("Contents", true)
      .appendingPathComponent("Helpers", true)
      .appendingPathComponent(hostName);
}

}  // namespace velloran
