#pragma once

#include "Platform/Foundation/Logger.hpp"

namespace velloran {

// The log of the audio engine: subsystem = the running executable's bundle identifier (or
// "app.corbelwick.velloran" when it has none), category "SystemAudio". Made on first use, safely
// against concurrent first use, and kept for the rest of the run. Every message of the engine is
// an error; a "%@" argument is the CoreAudioError itself.
const Logger& audioLog();

}  // namespace velloran
