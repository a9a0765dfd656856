#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "Platform/CoreAudio/AudioSystemScript.hpp"
#include "Platform/CoreAudio/AudioTypes.hpp"
#include "Platform/Dispatch/DispatchQueue.hpp"

namespace velloran::testing {

// Gives a test a pristine emulated audio system, and lets no listener call of the test run into
// the next one.
struct PristineAudioSystem {
  PristineAudioSystem() { AudioSystemScript::reset(); }
  ~PristineAudioSystem() {
    AudioSystemScript::flushNotifications();
    AudioSystemScript::reset();
  }
  PristineAudioSystem(const PristineAudioSystem&) = delete;
  PristineAudioSystem& operator=(const PristineAudioSystem&) = delete;
};

// How long a test waits for something another thread does before it gives up: far beyond any
// run of the suite, so that a regression fails with a message instead of hanging until the test
// runner's own timeout. No timing expectation.
inline constexpr std::chrono::seconds waitBound{20};

// Waits until `done` holds; false when it still does not after the bound.
[[nodiscard]] inline bool eventually(const std::function<bool()>& done) {
  const auto giveUp = std::chrono::steady_clock::now() + waitBound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::yield();
  }
  return true;
}

// Waits for a future (plain or shared) to be ready; false when it still is not after the bound.
template <class Future>
[[nodiscard]] bool readyInTime(const Future& future) {
  return future.wait_for(waitBound) == std::future_status::ready;
}

inline constexpr AudioPropertyAddress globalAddress(AudioPropertySelector selector) {
  return {selector, AudioScope::global, AudioElement::main};
}

// Listener blocks that write down each call: the tag they were made with, the address they were
// given and whether they ran on the queue they were made for.
class ListenerLog {
 public:
  struct Call {
    std::string tag;
    AudioPropertyAddress address;
    bool onItsQueue = false;

    friend bool operator==(const Call&, const Call&) = default;
  };

  AudioPropertyListenerBlock block(std::string tag, std::shared_ptr<DispatchQueue> queue) {
    return std::make_shared<const AudioPropertyListener>(
        [this, tag = std::move(tag), queue](std::span<const AudioPropertyAddress> changed) {
          std::lock_guard lock(mutex_);
          for (const auto& address : changed) calls_.push_back({tag, address, queue->isCurrent()});
        });
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::string> tags() const {
    std::vector<std::string> tags;
    for (const auto& call : calls()) tags.push_back(call.tag);
    return tags;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

}  // namespace velloran::testing
