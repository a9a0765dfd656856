#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/CoreAudio/AudioTypes.hpp"

namespace velloran {

// What a tapped process hears of its own output while the tap is read.
enum class CATapMuteBehavior : std::int32_t {
  unmuted = 0,
  muted = 1,
  // Silent only while something reads the tap.
  mutedWhenTapped = 2,
};

// Describes a process tap: whose audio it captures, how, and what the tapped processes still
// play themselves. A reference type: the audio system is handed the object itself, both when a
// tap is created from it and when it is written as a tap's "tdsc" property (as its pointer).
//
//   auto description = CATapDescription::stereoMixdown({process});
//   description->setName("Velloran");
//   description->setPrivate(true);
//   description->setMuteBehavior(CATapMuteBehavior::mutedWhenTapped);
//   AudioObjectID tap = audioObjectUnknown;
//   OSStatus status = AudioSystem::createProcessTap(*description, tap);
//
// Each description has a random UUID of its own, fixed for its lifetime; a tap made from it has
// that UUID's text as its "uid ". Every member is thread-safe.
class CATapDescription {
 public:
  // A stereo mixdown (one stream of two channels) of the listed process objects; not private,
  // unmuted, named "".
  static std::shared_ptr<CATapDescription> stereoMixdown(std::vector<AudioObjectID> processes);
  ~CATapDescription();

  CATapDescription(const CATapDescription&) = delete;
  CATapDescription& operator=(const CATapDescription&) = delete;

  std::string name() const;
  void setName(std::string name);
  bool isPrivate() const;
  void setPrivate(bool isPrivate);
  CATapMuteBehavior muteBehavior() const;
  void setMuteBehavior(CATapMuteBehavior behavior);
  std::vector<AudioObjectID> processes() const;
  void setProcesses(std::vector<AudioObjectID> processes);
  // Two channels for a stereo mixdown.
  std::uint32_t channelCount() const { return 2; }

  // The UUID in its 36-character text form, upper-case hexadecimal ("6F1C…-…").
  const std::string& uuidString() const { return uuid_; }

  // Whether `candidate` points at a description that is still alive, so that the audio system
  // can refuse a dangling pointer written as "tdsc" instead of reading freed memory.
  static bool isLive(const CATapDescription* candidate);
  // The description `candidate` points at, kept alive for the caller, or null when it is gone
  // (or never was one). What the audio system uses to read a description written by pointer.
  static std::shared_ptr<const CATapDescription> retainLive(const CATapDescription* candidate);
  // How many descriptions exist right now, so tests can see that none was leaked.
  static std::size_t liveCount();

 private:
  explicit CATapDescription(std::vector<AudioObjectID> processes);

  const std::string uuid_;
  mutable std::mutex mutex_;
  std::string name_;
  bool isPrivate_ = false;
  CATapMuteBehavior muteBehavior_ = CATapMuteBehavior::unmuted;
  std::vector<AudioObjectID> processes_;
};

}  // namespace velloran
