#include "SystemAudio/TapPlan.hpp"

namespace velloran::TapPlan {

std::unordered_map<AppID, Target> targets(
    const std::unordered_map<AppID, Volume>& volumes,
    const std::unordered_map<AppID, std::vector<AudioProcess>>& processes,
    std::optional<AudioObject> output) {
  std::unordered_map<AppID, Target> result;
  // No tap can play anywhere without an output device.
  if (!output) return result;
  for (const auto& [app, volume] : volumes) {
    // A muted volume at level 1 is adjusted and keeps its tap, which then plays silence.
    if (volume.isUnity()) continue;
    const auto found = processes.find(app);
    if (found == processes.end() || found->second.empty()) continue;
    Target target;
    target.output = *output;
    for (const AudioProcess& process : found->second) {
      target.processes.insert(process.object);
      target.isPlaying = target.isPlaying || process.isRunningOutput;
    }
    // The real-time side works in single precision only.
    target.amplitude = static_cast<float>(volume.gain());
    result.emplace(app, std::move(target));
  }
  return result;
}

}  // namespace velloran::TapPlan
