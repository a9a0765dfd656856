#include "Platform/CoreAudio/TapDescription.hpp"

#include <unordered_map>
#include <utility>

#include "Platform/Foundation/UUID.hpp"

namespace velloran {
namespace {

// Every description alive, by address. An entry is added right after its owner is made and
// removed first thing in its destructor, so a pointer found here with a live owner can be read.
struct Registry {
  std::mutex mutex;
  std::unordered_map<const CATapDescription*, std::weak_ptr<const CATapDescription>> live;
};

Registry& registry() {
  // Never destroyed: descriptions may outlive the static objects of the program.
  static auto* const shared = new Registry();
  return *shared;
}

}  // namespace

CATapDescription::CATapDescription(std::vector<AudioObjectID> processes)
    : uuid_(UUID::random().uuidString()), processes_(std::move(processes)) {}

CATapDescription::~CATapDescription() {
  auto& shared = registry();
  std::lock_guard lock(shared.mutex);
  shared.live.erase(this);
}

std::shared_ptr<CATapDescription> CATapDescription::stereoMixdown(
    std::vector<AudioObjectID> processes) {
  std::shared_ptr<CATapDescription> description(new CATapDescription(std::move(processes)));
  auto& shared = registry();
  std::lock_guard lock(shared.mutex);
  shared.live.emplace(description.get(), description);
  return description;
}

std::string CATapDescription::name() const {
  std::lock_guard lock(mutex_);
  return name_;
}

void CATapDescription::setName(std::string name) {
  std::lock_guard lock(mutex_);
  name_ = std::move(name);
}

bool CATapDescription::isPrivate() const {
  std::lock_guard lock(mutex_);
  return isPrivate_;
}

void CATapDescription::setPrivate(bool isPrivate) {
  std::lock_guard lock(mutex_);
  isPrivate_ = isPrivate;
}

CATapMuteBehavior CATapDescription::muteBehavior() const {
  std::lock_guard lock(mutex_);
  return muteBehavior_;
}

void CATapDescription::setMuteBehavior(CATapMuteBehavior behavior) {
  std::lock_guard lock(mutex_);
  muteBehavior_ = behavior;
}

std::vector<AudioObjectID> CATapDescription::processes() const {
  std::lock_guard lock(mutex_);
  return processes_;
}

void CATapDescription::setProcesses(std::vector<AudioObjectID> processes) {
  std::lock_guard lock(mutex_);
  processes_ = std::move(processes);
}

bool CATapDescription::isLive(const CATapDescription* candidate) {
  return retainLive(candidate) != nullptr;
}

std::shared_ptr<const CATapDescription> CATapDescription::retainLive(
    const CATapDescription* candidate) {
  auto& shared = registry();
  std::lock_guard lock(shared.mutex);
  const auto found = shared.live.find(candidate);
  // An owner whose last reference just went is expiring: its destructor waits for this lock.
  return found == shared.live.end() ? nullptr : found->second.lock();
}

std::size_t CATapDescription::liveCount() {
  auto& shared = registry();
  std::lock_guard lock(shared.mutex);
  return shared.live.size();
}

}  // namespace velloran
