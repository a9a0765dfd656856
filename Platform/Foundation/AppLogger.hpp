#pragma once

#include <string>

#include "Platform/Foundation/Logger.hpp"

namespace velloran {

// A logger of the running program: subsystem the main bundle's identifier
// ("app.corbelwick.velloran" when it has none), category `category`. Each call makes a new one that
// is never destroyed, so that threads still running at exit can log: make it once, on first use,
// and keep it, as in
//   const Logger& audioLog() {
//     static const Logger& log = makeAppLogger("SystemAudio");
//     return log;
//   }
const Logger& makeAppLogger(std::string category);

}  // namespace velloran
