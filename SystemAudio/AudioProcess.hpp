#pragma once

#include <cstdint>
#include <string>

#include "SystemAudio/AudioObject.hpp"

namespace velloran {

// One process object of the audio system, as read at one moment.
struct AudioProcess {
  AudioObject object;
  // From "ppid".
  std::int32_t pid = 0;
  // From "pbid"; empty when the audio system has none or it could not be read.
  std::string bundleID;
  // From "piro": the process is producing audio output now.
  bool isRunningOutput = false;

  static std::vector<AudioProcess> all();  // in the audio system's order; never fails
  friend bool operator==(const AudioProcess&, const AudioProcess&) = default;
};

}  // namespace velloran
