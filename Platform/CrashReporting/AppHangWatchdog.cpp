/*
 * Runs a watchdog thread that, round after round, posts a numbered job through the schedule
 * callback and waits for the job to record its round in the shared state. A round left unanswered
 * past the timeout calls onHang once, then waits for an answer or a stop. The destructor sets the
 * stop flag, wakes the thread and joins it.
 */
#include "Platform/CrashReporting/AppHangWatchdog.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include "Platform/Dispatch/AlternateSignalStack.hpp"

namespace velloran {

AppHangWatchdog::AppHangWatchdog(Schedule schedule, std::chrono::milliseconds timeout,
                                 std::chrono::milliseconds interval, OnHang onHang)
    : schedule_(std::move(schedule)),
      timeout_(timeout),
      interval_(interval),
      onHang_(std::move(onHang)),
      shared_(std::make_shared<Shared>()) {
  thread_ = std::thread([this] {
    AlternateSignalStack::forThisThread();
    run();
  });
}

AppHangWatchdog::~AppHangWatchdog() {
  {
    const std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
  }
  shared_->changed.notify_all();
  if (thread_.joinable()) thread_.join();
}

void AppHangWatchdog::run() {
  std::unique_lock lock(shared_->mutex);
  for (std::uint64_t round = 1; !shared_->stopping; ++round) {
    lock.unlock();
    // The job holds shared_ itself, so one that runs after the watchdog is gone still writes into
    // live state; the round only ever rises.
    schedule_([shared = shared_, round] {
      const std::lock_guard answer(shared->mutex);
      if (round > shared->answeredRound) shared->answeredRound = round;
      shared->mainThread = static_cast<pid_t>(::syscall(SYS_gettid));
      shared->changed.notify_all();
    });
    lock.lock();
    const auto answered = [&] { return shared_->stopping || shared_->answeredRound >= round; };
    if (!shared_->changed.wait_for(lock, timeout_, answered)) {
      const pid_t mainThread = shared_->mainThread;
      lock.unlock();
      // Called unlocked, so a slow handler cannot block a late job's answer.
      onHang_(mainThread);
      lock.lock();
      // Waiting with no limit here makes one long hang a single call.
      shared_->changed.wait(lock, answered);
    }
    shared_->changed.wait_for(lock, interval_, [&] { return shared_->stopping; });
  }
}

}  // namespace velloran
