#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "SystemAudio/AppResolverIdentity.hpp"
#include "SystemAudio/ProcessMonitor.hpp"

namespace velloran::testing {

// Attributes emulated processes to applications from a table, and can hold one call until the
// test lets it go: a monitor held there is in the middle of a refresh, before it publishes.
class ResolverTable {
 public:
  void attribute(std::int32_t pid, AppResolver::Identity identity) {
    std::lock_guard lock(mutex_);
    apps_.insert_or_assign(pid, std::move(identity));
  }

  // A resolver over this table, which must outlive the monitor.
  ProcessMonitor::Resolver function() {
    return [this](std::int32_t pid) { return resolve(pid); };
  }
  // A resolver that shares the table, for monitors that may outlive the test's own reference.
  static ProcessMonitor::Resolver function(std::shared_ptr<ResolverTable> table) {
    return [table = std::move(table)](std::int32_t pid) { return table->resolve(pid); };
  }

  // The next call waits in the resolver until `release`.
  void holdNextCall() {
    std::lock_guard lock(mutex_);
    armed_ = true;
  }
  // False when no call came to be held within a bound far beyond any run of the suite: a watch
  // that never refreshes fails the test instead of hanging it.
  [[nodiscard]] bool waitUntilHeld() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return held_; });
  }
  // Lets the held call go on, and, with `holdNext`, holds the call after it.
  void release(bool holdNext = false) {
    std::lock_guard lock(mutex_);
    held_ = false;
    armed_ = holdNext;
    changed_.notify_all();
  }

  std::vector<std::int32_t> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::optional<AppResolver::Identity> resolve(std::int32_t pid) {
    std::unique_lock lock(mutex_);
    calls_.push_back(pid);
    if (armed_) {
      armed_ = false;
      held_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !held_; });
    }
    const auto found = apps_.find(pid);
    if (found == apps_.end()) return std::nullopt;
    return found->second;
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::int32_t, AppResolver::Identity> apps_;
  std::vector<std::int32_t> calls_;
  bool armed_ = false;
  bool held_ = false;
};

}  // namespace velloran::testing
