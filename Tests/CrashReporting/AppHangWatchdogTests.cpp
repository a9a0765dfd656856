#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "Platform/CrashReporting/AppHangWatchdog.hpp"

namespace velloran {
namespace {

using namespace std::chrono_literals;

// A main thread of the test's own: jobs wait until the test serves them.
class MainQueue {
 public:
  void schedule(std::function<void()> job) {
    const std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    added_.notify_all();
  }
  // Serves jobs as they come for `duration`.
  void serveFor(std::chrono::milliseconds duration) {
    const auto end = std::chrono::steady_clock::now() + duration;
    std::unique_lock lock(mutex_);
    while (std::chrono::steady_clock::now() < end) {
      // Returns at `end` even when nothing was scheduled, and the outer loop then stops.
      added_.wait_until(lock, end, [&] { return !jobs_.empty(); });
      while (!jobs_.empty()) {
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        // Released while the job runs, so a job that schedules another does not deadlock on
        // mutex_.
        lock.unlock();
        job();
        lock.lock();
      }
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable added_;
  std::deque<std::function<void()>> jobs_;
};

struct HangRecorder {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<pid_t> hangs;

  std::size_t waitForCount(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    // On timeout this returns the smaller count reached, so the failing check shows how many
    // reports came.
    changed.wait_for(lock, timeout, [&] { return hangs.size() >= count; });
    return hangs.size();
  }
  std::size_t count() {
    const std::lock_guard lock(mutex);
    return hangs.size();
  }
};

TEST(AppHangWatchdogTests, OneLongHangIsOneReportAndTheNextHangIsAnother) {
  MainQueue main;
  HangRecorder recorder;
  AppHangWatchdog watchdog([&](std::function<void()> job) { main.schedule(std::move(job)); }, 1s,
                           20ms,
                           [&](pid_t thread) {
                             const std::lock_guard lock(recorder.mutex);
                             recorder.hangs.push_back(thread);
                             recorder.changed.notify_all();
                           });
  main.serveFor(1200ms);
  EXPECT_EQ(recorder.count(), 0u) << "a main thread that answers does not hang";

  // Not serving: the main thread is blocked for much longer than the timeout.
  EXPECT_EQ(recorder.waitForCount(1, 5s), 1u);
  // Still not serving: a single blocked stretch must not be reported twice.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(recorder.count(), 1u) << "one hang, one report";
  // Serving runs the waiting job, so the main thread has answered; the silence that follows must
  // count as a new hang.
  main.serveFor(200ms);
  EXPECT_EQ(recorder.count(), 1u);
  EXPECT_EQ(recorder.waitForCount(2, 5s), 2u) << "a new hang after the main thread answered";
  const std::lock_guard lock(recorder.mutex);
  // The job ran on this test thread through serveFor, so its id is the one reported.
  EXPECT_EQ(recorder.hangs[0], static_cast<pid_t>(::gettid())) << "the thread that answered";
}

TEST(AppHangWatchdogTests, AJobServedAfterTheWatchdogEndedDoesNothing) {
  MainQueue main;
  {
    AppHangWatchdog watchdog([&](std::function<void()> job) { main.schedule(std::move(job)); }, 10s,
                             10ms, [](pid_t) { ADD_FAILURE() << "no hang expected"; });
  }
  // Any job the watchdog queued before it was destroyed runs only now, with nothing left to report
  // to.
  main.serveFor(10ms);
}

}  // namespace
}  // namespace velloran
