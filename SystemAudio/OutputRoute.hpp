#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "Platform/CoreAudio/AudioTypes.hpp"
#include "Platform/Foundation/PlistValue.hpp"
#include "SystemAudio/AudioObject.hpp"
#include "SystemAudio/RealtimeGain.hpp"

namespace velloran {

// Plays one process tap on one output device: a private aggregate device made of the output
// device and the tap, whose I/O block copies the tapped audio into the output device's buffers
// at the tap's gain. Exists only started; destroying it stops and tears down the device. Not
// thread-safe: the tap engine's actor makes, uses and destroys it.
class OutputRoute {
 public:
  // Builds and starts the route; throws CoreAudioError, leaving nothing behind.
  OutputRoute(const std::string& tapUID, AudioObject output, std::shared_ptr<RealtimeGain> gain);
  ~OutputRoute();

  OutputRoute(const OutputRoute&) = delete;
  OutputRoute& operator=(const OutputRoute&) = delete;

  // Switches the aggregate device's first `ownInputStreams` input streams (the output device's
  // own) off for this route's I/O procedure; nothing to do when there are none. Throws
  // CoreAudioError.
  void limitStreamUsage(std::size_t ownInputStreams);

  // The description of a route's private aggregate device: the output device (clock master and
  // only sub-device) and the tap, which corrects its drift against it, under a device UID of its
  // own, so a route being built never collides with one just torn down.
  static PlistValue aggregateDescription(const std::string& outputUID, const std::string& tapUID);

  AudioObject device() const { return device_; }
  AudioDeviceIOProcID ioProc() const { return ioProc_; }

 private:
  void tearDown() noexcept;

  AudioObject device_;
  AudioDeviceIOProcID ioProc_ = nullptr;
};

}  // namespace velloran
