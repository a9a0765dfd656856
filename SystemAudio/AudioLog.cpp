/*
 * Builds the engine's logger on the first call and returns that same logger afterwards.
 */
#include "SystemAudio/AudioLog.hpp"

#include "Platform/Foundation/AppLogger.hpp"

namespace velloran {

const Logger& audioLog() {
  static const Logger& log = makeAppLogger("SystemAudio");
  return log;
}

}  // namespace velloran
