#pragma once

#include "Platform/Foundation/Logger.hpp"

namespace velloran {

// The log of the browser bridge, in the app and in the host: subsystem the running executable's
// bundle identifier ("app.corbelwick.velloran" when it has none), category "BrowserBridge". Made
// on first use and kept for the life of the process, so threads still running at exit can log.
const Logger& bridgeLog();

}  // namespace velloran
