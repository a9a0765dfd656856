/*
 * Provides the real clock, whose timers run on one asio thread, a test clock moved by hand, and
 * the awaiter behind sleep. Each clock keeps its pending timers by ID under a mutex, and removing
 * an entry decides that the timer will not fire. A sleep arms both a timer and a stop callback,
 * and SleepState lets whichever comes first resume the coroutine.
 */
#include "Concurrency/Clock.hpp"

#include <ctime>
#include <thread>
#include <unordered_map>
#include <vector>

#include <asio/basic_waitable_timer.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "Platform/Dispatch/AlternateSignalStack.hpp"

namespace velloran {
namespace {

class TimerThreadClock final : public Clock {
 public:
  TimerThreadClock()
      : work_(asio::make_work_guard(io_)), thread_([this] {
          AlternateSignalStack::forThisThread();
          io_.run();
        }) {}
  ~TimerThreadClock() override {
    // The work guard keeps run() from returning while no timer waits, so it is released before
    // stopping and joining.
    work_.reset();
    io_.stop();
    thread_.join();
  }

  Instant now() const override { return ContinuousClock::now(); }

  TimerID schedule(Instant deadline, std::function<void()> fire) override {
    auto timer = std::make_shared<Timer>(io_, deadline);
    TimerID id = 0;
    {
      std::lock_guard lock(mutex_);
      id = nextID_++;
      timers_.emplace(id, timer);
    }
    timer->async_wait([this, id, fire = std::move(fire)](const std::error_code& error) {
      if (error) return;
      {
        std::lock_guard lock(mutex_);
        if (timers_.erase(id) == 0) return;  // cancelled meanwhile
      }
      fire();
    });
    return id;
  }

  void cancel(TimerID id) override {
    std::shared_ptr<Timer> timer;
    {
      std::lock_guard lock(mutex_);
      auto found = timers_.find(id);
      if (found == timers_.end()) return;
      timer = std::move(found->second);
      timers_.erase(found);
    }
    // A timer object is only touched on the clock's own thread once it waits.
    asio::post(io_, [timer] { timer->cancel(); });
  }

 private:
  using Timer = asio::basic_waitable_timer<ContinuousClock>;

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  std::mutex mutex_;
  TimerID nextID_ = 1;
  std::unordered_map<TimerID, std::shared_ptr<Timer>> timers_;
};

}  // namespace

ContinuousClock::time_point ContinuousClock::now() noexcept {
  timespec spec{};
  clock_gettime(CLOCK_BOOTTIME, &spec);
  // Example: 3 s and 250 ns since boot gives 3'000'000'250 ns.
  return time_point(duration(static_cast<rep>(spec.tv_sec) * 1'000'000'000 + spec.tv_nsec));
}

std::shared_ptr<Clock> continuousClock() {
  // Never destroyed: sleeps may still be pending while static objects are torn down at exit.
  static auto* clock = new TimerThreadClock();
  static const std::shared_ptr<Clock> shared(clock, [](Clock*) {});
  return shared;
}

Instant ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

Clock::TimerID ManualClock::schedule(Instant deadline, std::function<void()> fire) {
  std::lock_guard lock(mutex_);
  const TimerID id = nextID_++;
  // Keys sort by deadline, then ID, so equal deadlines fire in scheduling order.
  timers_.emplace(std::make_pair(deadline, id), std::move(fire));
  return id;
}

void ManualClock::cancel(TimerID timer) {
  std::lock_guard lock(mutex_);
  std::erase_if(timers_, [timer](const auto& entry) { return entry.first.second == timer; });
}

void ManualClock::advance(ContinuousClock::duration by) {
  // Callbacks run after the lock is released, so they may schedule or cancel timers without
  // deadlocking.
  std::vector<std::function<void()>> due;
  {
    std::lock_guard lock(mutex_);
    now_ += by;
    // Example: from 1h, advancing 5s fires every timer due up to and including 1h+5s.
    while (!timers_.empty() && timers_.begin()->first.first <= now_) {
      due.push_back(std::move(timers_.begin()->second));
      timers_.erase(timers_.begin());
    }
  }
  for (auto& fire : due) fire();
}

size_t ManualClock::pendingTimers() const {
  std::lock_guard lock(mutex_);
  return timers_.size();
}

namespace detail {

bool SleepAwaiter::suspend(std::coroutine_handle<> handle, TaskContext* context) {
  // No timer is armed; returning false resumes at once, and await_resume throws.
  if (context->isCancelled()) {
    cancelledEarly_ = true;
    return false;
  }
  state_ = std::make_shared<SleepState>();
  state_->wakeup.prepare(handle, context);
  // The timer holds the state itself, so it stays valid if it fires after the awaiter is gone.
  timer_ = clock_.schedule(deadline_, [state = state_] {
    if (state->claim()) state->wakeup.fire();
  });
  // A stop already requested runs Cancel here, before commit; Wakeup's count then leaves resuming
  // to this thread.
  onCancel_.emplace(context->token(), Cancel{this});
  return state_->wakeup.commit();
}

void SleepAwaiter::Cancel::operator()() const {
  auto& state = *self->state_;
  if (!state.claim()) return;
  state.cancelled = true;
  self->clock_.cancel(self->timer_);
  state.wakeup.fire();
}

void SleepAwaiter::await_resume() {
  // Destroying the stop callback waits for a Cancel running elsewhere, so none can reach this
  // awaiter afterwards.
  onCancel_.reset();
  if (cancelledEarly_ || (state_ && state_->cancelled)) throw CancellationError();
}

}  // namespace detail
}  // namespace velloran
