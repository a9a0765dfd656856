#pragma once

#include "Domain/ClientRecords.hpp"
#include "Platform/Foundation/Logger.hpp"

namespace velloran {

// The live launch-at-login client, over the main app's login item: `isEnabled` is true exactly
// while the item is enabled; `setEnabled` adds or removes it, logs a failure, and, after an
// addition (whether it worked or not), opens the desktop's startup settings when the item waits
// for the user's approval there. Holds no state of its own. Any thread.
LaunchAtLoginClient liveLaunchAtLoginClient();

// The login item's logger: the main bundle's identifier ("app.corbelwick.velloran" without one),
// category "LaunchAtLogin". Made once, at its first use.
const Logger& loginItemLogger();

}  // namespace velloran
