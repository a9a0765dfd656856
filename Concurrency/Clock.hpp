#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "Concurrency/Task.hpp"

namespace velloran {

// A monotonic clock that keeps counting while the machine sleeps (CLOCK_BOOTTIME).
struct ContinuousClock {
  using rep = int64_t;
  using period = std::nano;
  using duration = std::chrono::duration<rep, period>;
  using time_point = std::chrono::time_point<ContinuousClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};

using Instant = ContinuousClock::time_point;

// What the code that waits needs of a clock: the time, and a call back at a deadline. The program
// uses the continuous clock; tests use a `ManualClock` so time-dependent code runs exactly and
// fast.
class Clock {
 public:
  using TimerID = uint64_t;
  Clock() = default;
  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;
  virtual ~Clock() = default;

  virtual Instant now() const = 0;
  // Calls `fire` once, on a thread of the clock's choosing, when `deadline` has passed.
  virtual TimerID schedule(Instant deadline, std::function<void()> fire) = 0;
  // Stops a timer that has not fired yet.
  virtual void cancel(TimerID timer) = 0;
};

// The continuous clock's timers, served by one thread of their own.
std::shared_ptr<Clock> continuousClock();

// A clock that moves only when a test advances it. Due timers fire in deadline order, on the thread
// that advances; the code they wake still runs on its own executor.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Instant start = Instant(std::chrono::hours(1))) : now_(start) {}

  Instant now() const override;
  TimerID schedule(Instant deadline, std::function<void()> fire) override;
  void cancel(TimerID timer) override;

  void advance(ContinuousClock::duration by);
  // Timers that have not fired yet (such as the sleeps in progress).
  size_t pendingTimers() const;

 private:
  mutable std::mutex mutex_;
  Instant now_;
  TimerID nextID_ = 1;
  std::map<std::pair<Instant, TimerID>, std::function<void()>> timers_;
};

namespace detail {

// What a sleeping task shares with its timer and its cancellation: whichever comes first wins.
struct SleepState {
  Wakeup wakeup;
  std::atomic<bool> claimed{false};
  bool cancelled = false;
  bool claim() { return !claimed.exchange(true, std::memory_order_acq_rel); }
};

class SleepAwaiter {
 public:
  SleepAwaiter(Clock& clock, Instant deadline) : clock_(clock), deadline_(deadline) {}
  SleepAwaiter(const SleepAwaiter&) = delete;
  SleepAwaiter& operator=(const SleepAwaiter&) = delete;

  bool await_ready() const noexcept { return false; }
  template <TaskPromise P>
  bool await_suspend(std::coroutine_handle<P> handle) {
    return suspend(handle, handle.promise().context);
  }
  void await_resume();

 private:
  struct Cancel {
    SleepAwaiter* self;
    void operator()() const;
  };
  bool suspend(std::coroutine_handle<> handle, TaskContext* context);

  Clock& clock_;
  Instant deadline_;
  std::shared_ptr<SleepState> state_;
  Clock::TimerID timer_ = 0;
  bool cancelledEarly_ = false;
  std::optional<std::stop_callback<Cancel>> onCancel_;
};

}  // namespace detail

// Suspends the current task until `deadline` on `clock`. Throws CancellationError when the task is
// cancelled before (or while) it sleeps; the wait ends at once then.
inline detail::SleepAwaiter sleepUntil(Instant deadline, Clock& clock) {
  return {clock, deadline};
}
inline detail::SleepAwaiter sleep(ContinuousClock::duration duration, Clock& clock) {
  return {clock, clock.now() + duration};
}
inline detail::SleepAwaiter sleep(ContinuousClock::duration duration) {
  return sleep(duration, *continuousClock());
}

}  // namespace velloran
