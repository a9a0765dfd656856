#pragma once

#include <string_view>

#include "Platform/Foundation/URL.hpp"

namespace velloran {

// Where the app and the host find each other: the bridge socket, which both derive from the app's
// bundle identifier, and the host executable inside the app bundle.
class BridgeLocation {
 public:
  BridgeLocation() = delete;

  // The host executable's file name.
  static constexpr std::string_view hostName = "velloran-host";

  // <Application Support>/<bundle identifier>/bridge.sock; neither program runs in a sandbox, so
  // both resolve the same user's folder.
  static URL socketURL(std::string_view bundleID);
  // <app bundle>/Contents/Helpers/velloran-host, a file URL.
  static URL hostExecutable(const URL& appBundle);
};

}  // namespace velloran
