#pragma once

#include <memory>
#include <optional>
#include <unordered_set>

#include "Platform/CoreAudio/TapDescription.hpp"
#include "SystemAudio/AudioObject.hpp"
#include "SystemAudio/OutputRoute.hpp"
#include "SystemAudio/RealtimeGain.hpp"

namespace velloran {

// One application's volume at work: a private stereo-mixdown tap of its process objects that
// silences their own output while it is read, played through an OutputRoute at the tap's gain.
// Exists only fully built; destroying it tears down the route, then the tap. Not thread-safe:
// the tap engine's actor owns it.
class ProcessTap {
 public:
  // Creates the tap and its first route; throws CoreAudioError, leaving nothing behind.
  ProcessTap(std::unordered_set<AudioObject> processes, AudioObject output,
             std::shared_ptr<RealtimeGain> gain);
  ~ProcessTap();

  ProcessTap(const ProcessTap&) = delete;
  ProcessTap& operator=(const ProcessTap&) = delete;

  // Retargets the tap to another set of process objects; the route stays. Throws
  // CoreAudioError, keeping the old set.
  void setProcesses(const std::unordered_set<AudioObject>& processes);
  // Moves the tap onto another output device: the old route is torn down before the new one is
  // built. Throws CoreAudioError, leaving no route and the old output.
  void reroute(AudioObject output);

  const std::shared_ptr<RealtimeGain>& gain() const { return gain_; }
  const std::unordered_set<AudioObject>& processes() const { return processes_; }
  AudioObject output() const { return output_; }
  AudioObject tap() const { return tap_; }
  bool hasRoute() const { return route_.has_value(); }

 private:
  std::shared_ptr<RealtimeGain> gain_;
  std::unordered_set<AudioObject> processes_;
  AudioObject output_;
  std::shared_ptr<CATapDescription> description_;
  AudioObject tap_;
  std::optional<OutputRoute> route_;
};

}  // namespace velloran
