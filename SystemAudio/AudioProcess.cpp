#include "SystemAudio/AudioProcess.hpp"

#include <utility>

#include "SystemAudio/AudioLog.hpp"
#include "SystemAudio/CoreAudioError.hpp"

namespace velloran {

// Only a failed listing is worth a log line: a process that vanishes between the listing and its
// reads is ordinary churn, so such a process is simply left out. A process without a readable
// bundle identifier is still a process that plays audio, so it stays, with an empty identifier.
std::vector<AudioProcess> AudioProcess::all() {
  std::vector<std::uint32_t> identifiers;
  try {
    identifiers = AudioObject::system.readUInt32Array(AudioSelector::processObjectList);
  } catch (const CoreAudioError& error) {
    audioLog().error("Can't list the audio processes: %@", error);
    return {};
  }

  std::vector<AudioProcess> processes;
  processes.reserve(identifiers.size());
  for (const std::uint32_t identifier : identifiers) {
    AudioProcess process;
    process.object = AudioObject{identifier};
    try {
      process.pid = process.object.read<std::int32_t>(AudioSelector::processPID);
    } catch (const CoreAudioError&) {
      continue;
    }
    try {
      process.bundleID = process.object.readString(AudioSelector::processBundleID);
    } catch (const CoreAudioError&) {
      process.bundleID.clear();
    }
    try {
      process.isRunningOutput =
          process.object.read<std::uint32_t>(AudioSelector::processIsRunningOutput) != 0;
    } catch (const CoreAudioError&) {
      continue;
    }
    processes.push_back(std::move(process));
  }
  return processes;
}

}  // namespace velloran
