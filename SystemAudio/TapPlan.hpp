#pragma once

#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Domain/AppID.hpp"
#include "Domain/Volume.hpp"
#include "SystemAudio/AudioObject.hpp"
#include "SystemAudio/AudioProcess.hpp"

// Which applications need a process tap, and how: a pure rule of the adjusted volumes, each
// application's audio processes and the default output device.
namespace velloran::TapPlan {

// One wanted tap.
struct Target {
  // The application's process objects, each once.
  std::unordered_set<AudioObject> processes;
  // The device the tapped audio is played on.
  AudioObject output;
  // The volume's gain in single precision: what the real-time side multiplies by.
  float amplitude = 1;
  // Whether any of the application's processes runs output.
  bool isPlaying = false;

  friend bool operator==(const Target&, const Target&) = default;
};

// One target per application with a non-unity volume and at least one process, all on `output`;
// none at all without an output device. The map's order means nothing.
std::unordered_map<AppID, Target> targets(
    const std::unordered_map<AppID, Volume>& volumes,
    const std::unordered_map<AppID, std::vector<AudioProcess>>& processes,
    std::optional<AudioObject> output);

}  // namespace velloran::TapPlan
