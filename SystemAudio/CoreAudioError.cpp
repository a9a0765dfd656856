/*
 * Builds the description once, at construction, from operation_ after it is moved in, which the
 * members' declaration order allows.
 */
#include "SystemAudio/CoreAudioError.hpp"

#include <utility>

namespace velloran {

CoreAudioError::CoreAudioError(std::string operation, OSStatus status)
    : operation_(std::move(operation)),
      status_(status),
      description_(operation_ + " failed with OSStatus " + std::to_string(status_)) {}

}  // namespace velloran
