#include "SystemAudio/ProcessTap.hpp"

#include <utility>
#include <vector>

#include "Platform/CoreAudio/AudioSystem.hpp"
#include "SystemAudio/AudioLog.hpp"
#include "SystemAudio/CoreAudioError.hpp"

namespace velloran {
namespace {

std::vector<AudioObjectID> identifiers(const std::unordered_set<AudioObject>& processes) {
  std::vector<AudioObjectID> ids;
  ids.reserve(processes.size());
  for (const AudioObject process : processes) ids.push_back(process.id);
  return ids;
}

// A private stereo mixdown of the processes that silences them while it is read, so that they are
// heard only through the route, at the tap's gain.
std::shared_ptr<CATapDescription> tapDescription(const std::unordered_set<AudioObject>& processes) {
  auto description = CATapDescription::stereoMixdown(identifiers(processes));
  description->setName("Velloran");
  description->setPrivate(true);
  description->setMuteBehavior(CATapMuteBehavior::mutedWhenTapped);
  return description;
}

void destroyTap(AudioObject tap) noexcept {
  const OSStatus status = AudioSystem::destroyProcessTap(tap.id);
  if (status != AudioStatus::noError) {
    audioLog().error("Can't destroy the process tap %u: OSStatus %d", tap.id, status);
  }
}

AudioObject createTap(const CATapDescription& description) {
  AudioObjectID tap = audioObjectUnknown;
  const OSStatus status = AudioSystem::createProcessTap(description, tap);
  if (status != AudioStatus::noError) throw CoreAudioError("Creating a process tap", status);
  // A success that hands back no tap would build a route that taps nothing.
  if (tap == audioObjectUnknown) throw CoreAudioError("Creating a process tap", 0);
  return AudioObject{tap};
}

}  // namespace

ProcessTap::ProcessTap(std::unordered_set<AudioObject> processes, AudioObject output,
                       std::shared_ptr<RealtimeGain> gain)
    : gain_(std::move(gain)),
      processes_(std::move(processes)),
      output_(output),
      description_(tapDescription(processes_)),
      tap_(createTap(*description_)) {
  try {
    route_.emplace(description_->uuidString(), output_, gain_);
  } catch (...) {
    // The destructor does not run for a constructor that throws.
    destroyTap(tap_);
    throw;
  }
}

ProcessTap::~ProcessTap() {
  // The route reads the tap, so it goes first.
  route_.reset();
  destroyTap(tap_);
}

void ProcessTap::setProcesses(const std::unordered_set<AudioObject>& processes) {
  if (processes == processes_) return;
  description_->setProcesses(identifiers(processes));
  // The tap takes a changed description only when the description is written to it again.
  tap_.writeValue(AudioSelector::tapDescription, description_.get());
  processes_ = processes;
}

void ProcessTap::reroute(AudioObject output) {
  // The old route is gone before the new one is built, so the two never play the tap at once.
  route_.reset();
  route_.emplace(description_->uuidString(), output, gain_);
  output_ = output;
}

}  // namespace velloran
