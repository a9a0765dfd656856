#include "Bridge/BridgeLog.hpp"

#include "Platform/Foundation/Bundle.hpp"

namespace velloran {

const Logger& bridgeLog() {
  static const Logger* const log = new Logger(
      Bundle::main().bundleIdentifier().value_or("app.corbelwick.velloran"), "BrowserBridge");
  return *log;
}

}  // namespace velloran
