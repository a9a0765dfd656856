#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace velloran {

// Notices a main thread that stops answering. Every `interval` it hands the main thread a small
// job through `schedule` and waits; when the job has not run after `timeout`, `onHang` is called
// once, on the watchdog's thread, with the id of the thread that answered last (the main thread;
// 0 before the first answer). The next hang can only be noticed after the main thread has
// answered again, so one long hang is one call.
class AppHangWatchdog {
 public:
  using Schedule = std::function<void(std::function<void()>)>;
  using OnHang = std::function<void(pid_t mainThread)>;

  AppHangWatchdog(Schedule schedule, std::chrono::milliseconds timeout,
                  std::chrono::milliseconds interval, OnHang onHang);
  // Stops the watchdog; a job still waiting on the main thread does nothing when it runs.
  ~AppHangWatchdog();
  AppHangWatchdog(const AppHangWatchdog&) = delete;
  AppHangWatchdog& operator=(const AppHangWatchdog&) = delete;

 private:
  // Shared with the jobs handed to the main thread, which may outlive the watchdog.
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t answeredRound = 0;
    pid_t mainThread = 0;
    bool stopping = false;
  };

  void run();

  const Schedule schedule_;
  const std::chrono::milliseconds timeout_;
  const std::chrono::milliseconds interval_;
  const OnHang onHang_;
  const std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace velloran
