#include "SystemAudio/OutputRoute.hpp"

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "Platform/CoreAudio/AudioSystem.hpp"
#include "Platform/Foundation/PlistValue.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "SystemAudio/AudioLog.hpp"
#include "SystemAudio/CoreAudioError.hpp"

namespace velloran {
namespace {

// The stream-usage record starts with the I/O procedure's identifier as 8 bytes.
static_assert(sizeof(AudioDeviceIOProcID) == 8);

// Everything the I/O block touches, captured by value: its own reference to the gain keeps the
// gain alive for as long as the block exists, and calling it neither allocates, locks, logs nor
// throws.
AudioDeviceIOBlock ioBlock(std::shared_ptr<RealtimeGain> gain, std::size_t firstTapBuffer) {
  return [gain = std::move(gain), firstTapBuffer](
             const AudioTimeStamp&, const AudioBufferList& inputData, const AudioTimeStamp&,
             AudioBufferList& outputData, const AudioTimeStamp&) noexcept {
    gain->processBuffers(inputData, firstTapBuffer, outputData);
  };
}

}  // namespace

PlistValue OutputRoute::aggregateDescription(const std::string& outputUID,
                                             const std::string& tapUID) {
  return PlistValue::Dictionary{
      {"name", "Velloran"},
      {"uid", UUID::random().uuidString()},
      {"master", outputUID},
      {"private", true},
      {"stacked", false},
      {"tapautostart", true},
      {"subdevices", PlistValue::Array{PlistValue::Dictionary{{"uid", outputUID}}}},
      {"taps", PlistValue::Array{PlistValue::Dictionary{{"uid", tapUID}, {"drift", true}}}},
  };
}

OutputRoute::OutputRoute(const std::string& tapUID, AudioObject output,
                         std::shared_ptr<RealtimeGain> gain) {
  const std::string outputUID = output.readString(AudioSelector::deviceUID);
  // The aggregate lists the output device's own input streams before the tap's, so their count
  // is where the tap's audio begins in every cycle's input.
  const std::size_t ownInputStreams =
      output.readUInt32Array(AudioSelector::deviceStreams, AudioScope::input).size();

  AudioObjectID device = audioObjectUnknown;
  OSStatus status =
      AudioSystem::createAggregateDevice(aggregateDescription(outputUID, tapUID), device);
  if (status != AudioStatus::noError) {
    throw CoreAudioError("Creating the aggregate device", status);
  }
  // A success that hands back no device would leave a route that plays nothing and whose
  // teardown addresses no object.
  if (device == audioObjectUnknown) throw CoreAudioError("Creating the aggregate device", 0);
  device_ = AudioObject{device};

  AudioDeviceIOProcID ioProc = nullptr;
  status = AudioSystem::createIOProcIDWithBlock(ioProc, device_.id, nullptr,
                                                ioBlock(std::move(gain), ownInputStreams));
  if (status != AudioStatus::noError || ioProc == nullptr) {
    // Nothing runs on the device yet, so destroying it is all the undoing there is; a failure
    // here is not worth a log line next to the error the caller gets.
    AudioSystem::destroyAggregateDevice(device_.id);
    throw CoreAudioError("Creating the IOProc", status);
  }
  ioProc_ = ioProc;

  try {
    limitStreamUsage(ownInputStreams);
  } catch (...) {
    tearDown();
    throw;
  }

  status = AudioSystem::deviceStart(device_.id, ioProc_);
  if (status != AudioStatus::noError) {
    tearDown();
    throw CoreAudioError("Starting the aggregate device", status);
  }
}

OutputRoute::~OutputRoute() {
  tearDown();
}

void OutputRoute::limitStreamUsage(std::size_t ownInputStreams) {
  // Without input streams of its own, every input stream of the aggregate is the tap's.
  if (ownInputStreams == 0) return;
  const std::size_t streams =
      device_.readUInt32Array(AudioSelector::deviceStreams, AudioScope::input).size();

  // The I/O procedure, the stream count, then one on/off word per stream, in native byte order.
  std::vector<std::byte> record(12 + 4 * streams);
  std::memcpy(record.data(), &ioProc_, sizeof(ioProc_));
  const auto count = static_cast<std::uint32_t>(streams);
  std::memcpy(record.data() + 8, &count, sizeof(count));
  for (std::size_t index = 0; index < streams; ++index) {
    const std::uint32_t isOn = index < ownInputStreams ? 0 : 1;
    std::memcpy(record.data() + 12 + 4 * index, &isOn, sizeof(isOn));
  }
  device_.writeProperty(AudioSelector::ioProcStreamUsage, AudioScope::input, record);
}

void OutputRoute::tearDown() noexcept {
  // Stopping waits for a cycle under way, so the block is never called once this returns. The
  // device is destroyed whatever these report.
  AudioSystem::deviceStop(device_.id, ioProc_);
  AudioSystem::destroyIOProcID(device_.id, ioProc_);
  const OSStatus status = AudioSystem::destroyAggregateDevice(device_.id);
  if (status != AudioStatus::noError) {
    audioLog().error("Can't destroy the aggregate device %u: OSStatus %d", device_.id, status);
  }
}

}  // namespace velloran
