/*
 * A function-local static makes the first call's initialisation thread-safe.
 */
#include "Bridge/BridgeLog.hpp"

#include "Platform/Foundation/AppLogger.hpp"

namespace velloran {

const Logger& bridgeLog() {
  static const Logger& log = makeAppLogger("BrowserBridge");
  return log;
}

}  // namespace velloran
