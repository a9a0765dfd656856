#pragma once

#include <memory>

#include "Domain/ClientRecords.hpp"
#include "SystemAudio/ProcessMonitor.hpp"
#include "SystemAudio/TapEngine.hpp"

namespace velloran {

// The live values of the two audio client records, which connect the mixer to the one tap engine
// and the one process monitor. Neither holds state of its own, and nothing is created before a
// member is first used: the shared engine and monitor come into being on the first call that
// needs them.
//
// - `setVolume` moves onto the engine's executor, applies the volume there (when it returns, the
//   engine has stored it, started or stopped monitoring and reconciled its taps) and resumes the
//   caller on its own executor. It never fails.
// - `permissionDenied` is a new stream of the engine's permission broadcast: the current value at
//   once, then every change, keeping only the newest; it never ends by itself.
// - `apps` is a new stream of the monitor's application lists that keeps only the newest; it
//   subscribes to the monitor while it is set up and unsubscribes when it ends, so the monitor
//   watches only while someone reads.
AppVolumeClient liveAppVolumeClient();
AudioProcessClient liveAudioProcessClient();

// The same over a given engine or monitor, for tests.
AppVolumeClient liveAppVolumeClient(std::shared_ptr<TapEngine> engine);
AudioProcessClient liveAudioProcessClient(std::shared_ptr<ProcessMonitor> monitor);

}  // namespace velloran
