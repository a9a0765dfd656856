#include "SystemAudio/AudioLog.hpp"

#include "Platform/Foundation/Bundle.hpp"

namespace velloran {

const Logger& audioLog() {
  // Never destroyed: threads that outlive main may still log.
  static const auto* const log = new Logger(
      Bundle::main().bundleIdentifier().value_or("app.corbelwick.velloran"), "SystemAudio");
  return *log;
}

}  // namespace velloran
