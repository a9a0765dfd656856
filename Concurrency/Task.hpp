#pragma once

#include <atomic>
#include <coroutine>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "Concurrency/Cancellation.hpp"
#include "Concurrency/Executor.hpp"

namespace velloran {

template <class T = void>
class Task;

namespace detail {

struct PromiseBase {
  TaskContext* context = nullptr;
  // Who awaits this coroutine, and the executor it was on when it started waiting.
  std::coroutine_handle<> continuation;
  std::shared_ptr<Executor> callerExecutor;
};

template <class P>
concept TaskPromise = std::derived_from<P, PromiseBase>;

// A one-shot wake-up for a coroutine suspended in a cancellable wait. The waker may run before the
// awaiter's await_suspend has returned (another thread, or a stop callback that fires while being
// registered); the two-step count makes sure exactly one of them resumes the coroutine and that
// nobody touches the suspended frame after it has been handed to its executor.
class Wakeup {
 public:
  void prepare(std::coroutine_handle<> handle, TaskContext* context) {
    handle_ = handle;
    context_ = context;
    executor_ = context->executor;
  }
  // The last step of await_suspend: true when the coroutine stays suspended.
  bool commit() { return pending_.fetch_sub(1, std::memory_order_acq_rel) != 1; }
  // Called once, by whoever won the wake-up.
  void fire() {
    auto executor = executor_;
    const auto handle = handle_;
    auto* const context = context_;
    if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      scheduleResume(executor, handle, context);
    }
  }

 private:
  std::atomic<int> pending_{2};
  std::coroutine_handle<> handle_;
  TaskContext* context_ = nullptr;
  std::shared_ptr<Executor> executor_;
};

template <class T>
class Result {
 public:
  template <class U>
  void setValue(U&& value) {
    storage_.template emplace<1>(std::forward<U>(value));
  }
  void setError(std::exception_ptr error) { storage_.template emplace<2>(std::move(error)); }
  T take() {
    if (storage_.index() == 2) std::rethrow_exception(std::get<2>(storage_));
    return std::move(std::get<1>(storage_));
  }
  // A copy of the value where the type allows it; otherwise the value itself, taken out.
  T get() {
    if (storage_.index() == 2) std::rethrow_exception(std::get<2>(storage_));
    if constexpr (std::is_copy_constructible_v<T>) {
      return std::get<1>(storage_);
    } else {
      return std::move(std::get<1>(storage_));
    }
  }

 private:
  std::variant<std::monostate, T, std::exception_ptr> storage_;
};

template <>
class Result<void> {
 public:
  void setValue() {}
  void setError(std::exception_ptr error) { error_ = std::move(error); }
  void take() {
    if (error_) std::rethrow_exception(error_);
  }
  void get() { take(); }

 private:
  std::exception_ptr error_;
};

template <class T, class Derived>
struct ReturnsValue {
  template <class U>
  void return_value(U&& value) {
    static_cast<Derived*>(this)->result.setValue(std::forward<U>(value));
  }
};

template <class Derived>
struct ReturnsVoid {
  void return_void() {}
};

// Gives the awaiting coroutine its task's context without suspending.
struct CurrentContextAwaiter {
  TaskContext* context = nullptr;
  bool await_ready() const noexcept { return false; }
  template <TaskPromise P>
  bool await_suspend(std::coroutine_handle<P> handle) noexcept {
    context = handle.promise().context;
    return false;
  }
  TaskContext* await_resume() const noexcept { return context; }
};

// A coroutine that starts on request and destroys itself when it ends: the root of a spawned task
// and of each task-group child. Its body returns an `Ending`, a callable that tells whoever waits
// that the task is over. The ending runs only once the frame is destroyed, together with the task
// it awaited and everything their arguments own: a waiter woken by it, on whatever thread, never
// races with that destruction.
template <class Ending>
struct DetachedCoroutine {
  struct promise_type : PromiseBase {
    std::optional<Ending> ending;

    DetachedCoroutine get_return_object() {
      return {std::coroutine_handle<promise_type>::from_promise(*this)};
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    void return_value(Ending value) { ending.emplace(std::move(value)); }
    void unhandled_exception() { std::terminate(); }

    struct FinalAwaiter {
      bool await_ready() const noexcept { return false; }
      void await_suspend(std::coroutine_handle<promise_type> self) noexcept {
        Ending tellWaiters = std::move(*self.promise().ending);
        self.destroy();
        // The task is gone, its context possibly with it: the ending runs as part of no task.
        currentTaskContext() = nullptr;
        tellWaiters();
      }
      void await_resume() const noexcept {}
    };
    FinalAwaiter final_suspend() noexcept { return {}; }
  };
  std::coroutine_handle<promise_type> handle;

  // Starts the coroutine on its context's executor.
  void start(TaskContext* context) {
    handle.promise().context = context;
    scheduleResume(context->executor, handle, context);
  }
};

}  // namespace detail

// A lazily started coroutine. Awaiting it runs it as part of the awaiting task (same cancellation);
// when it has moved to another executor, the awaiting code resumes on the executor it was on.
template <class T>
class [[nodiscard]] Task {
 public:
  struct promise_type : detail::PromiseBase,
                        std::conditional_t<std::is_void_v<T>, detail::ReturnsVoid<promise_type>,
                                           detail::ReturnsValue<T, promise_type>> {
    detail::Result<T> result;

    Task get_return_object() {
      return Task(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    void unhandled_exception() { result.setError(std::current_exception()); }

    struct FinalAwaiter {
      bool await_ready() const noexcept { return false; }
      std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> self) noexcept {
        auto& promise = self.promise();
        TaskContext* context = promise.context;
        if (context->executor != promise.callerExecutor) {
          context->executor = promise.callerExecutor;
          detail::scheduleResume(context->executor, promise.continuation, context);
          return std::noop_coroutine();
        }
        return promise.continuation;
      }
      void await_resume() const noexcept {}
    };
    FinalAwaiter final_suspend() noexcept { return {}; }
  };

  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      destroy();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  ~Task() { destroy(); }

  struct Awaiter {
    std::coroutine_handle<promise_type> child;
    bool await_ready() const noexcept { return false; }
    template <detail::TaskPromise P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> caller) noexcept {
      auto& promise = child.promise();
      promise.context = caller.promise().context;
      promise.continuation = caller;
      promise.callerExecutor = promise.context->executor;
      return child;
    }
    T await_resume() { return child.promise().result.take(); }
  };
  Awaiter operator co_await() && noexcept { return Awaiter{handle_}; }

 private:
  explicit Task(std::coroutine_handle<promise_type> handle) : handle_(handle) {}
  void destroy() {
    if (handle_) handle_.destroy();
  }
  std::coroutine_handle<promise_type> handle_;
};

// The context of the task that awaits it.
inline detail::CurrentContextAwaiter currentTask() {
  return {};
}

// Moves the awaiting task to `executor`: the code after the `co_await` runs there.
class [[nodiscard]] HopAwaiter {
 public:
  explicit HopAwaiter(std::shared_ptr<Executor> target) : target_(std::move(target)) {}
  bool await_ready() const noexcept { return false; }
  template <detail::TaskPromise P>
  bool await_suspend(std::coroutine_handle<P> handle) {
    TaskContext* context = handle.promise().context;
    if (context->executor == target_ && target_->isCurrent()) return false;
    context->executor = target_;
    detail::scheduleResume(target_, handle, context);
    return true;
  }
  void await_resume() const noexcept {}

 private:
  std::shared_ptr<Executor> target_;
};

inline HopAwaiter hopTo(std::shared_ptr<Executor> executor) {
  return HopAwaiter(std::move(executor));
}

namespace detail {

// What a spawned task and its handles share.
template <class T>
class SpawnState {
 public:
  explicit SpawnState(std::shared_ptr<Executor> executor)
      : context(std::move(executor), std::nullopt) {}

  TaskContext context;

  // Stores the outcome and resumes the waiters.
  void finish(Result<T> outcome) {
    std::vector<Waiter> waiters;
    {
      std::lock_guard lock(mutex_);
      result_ = std::move(outcome);
      done_ = true;
      waiters.swap(waiters_);
    }
    for (auto& waiter : waiters) scheduleResume(waiter.executor, waiter.handle, waiter.context);
  }
  bool isDone() const {
    std::lock_guard lock(mutex_);
    return done_;
  }
  // Registers a waiter; false when the task has already ended (then nothing is registered).
  bool addWaiter(std::coroutine_handle<> handle, TaskContext* waiterContext) {
    std::lock_guard lock(mutex_);
    if (done_) return false;
    waiters_.push_back({handle, waiterContext, waiterContext->executor});
    return true;
  }
  T result() {
    std::lock_guard lock(mutex_);
    return result_.get();
  }

 private:
  struct Waiter {
    std::coroutine_handle<> handle;
    TaskContext* context;
    std::shared_ptr<Executor> executor;
  };
  mutable std::mutex mutex_;
  Result<T> result_;
  bool done_ = false;
  std::vector<Waiter> waiters_;
};

// The end of a spawned task: its outcome, carried out of the frame, reaches the handles.
template <class T>
struct SpawnEnding {
  std::shared_ptr<SpawnState<T>> state;
  Result<T> outcome;
  void operator()() { state->finish(std::move(outcome)); }
};

template <class T>
DetachedCoroutine<SpawnEnding<T>> runSpawned(std::shared_ptr<SpawnState<T>> state, Task<T> task) {
  Result<T> outcome;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      outcome.setValue();
    } else {
      outcome.setValue(co_await std::move(task));
    }
  } catch (...) {
    outcome.setError(std::current_exception());
  }
  co_return SpawnEnding<T>{std::move(state), std::move(outcome)};
}

}  // namespace detail

// The handle of an unstructured task. Dropping it neither cancels nor waits for the task.
template <class T>
class TaskHandle {
 public:
  explicit TaskHandle(std::shared_ptr<detail::SpawnState<T>> state) : state_(std::move(state)) {}

  void cancel() const { state_->context.cancel(); }
  bool isCancelled() const { return state_->context.isCancelled(); }
  bool isDone() const { return state_->isDone(); }
  // The task's result once it has ended (rethrows its error). Only valid when `isDone()`.
  T result() const { return state_->result(); }

  // Waits for the task to end and gives its result. Cancelling the waiting task does not cut the
  // wait short, nor cancel the awaited task.
  struct Awaiter {
    std::shared_ptr<detail::SpawnState<T>> state;
    bool await_ready() const { return state->isDone(); }
    template <detail::TaskPromise P>
    bool await_suspend(std::coroutine_handle<P> handle) {
      return state->addWaiter(handle, handle.promise().context);
    }
    T await_resume() { return state->result(); }
  };
  Awaiter value() const { return Awaiter{state_}; }

 private:
  std::shared_ptr<detail::SpawnState<T>> state_;
};

// Starts `task` as a new top-level task on `executor`; it begins once the executor gets to it.
template <class T>
TaskHandle<T> spawn(std::shared_ptr<Executor> executor, Task<T> task) {
  auto state = std::make_shared<detail::SpawnState<T>>(std::move(executor));
  auto coroutine = detail::runSpawned<T>(state, std::move(task));
  coroutine.start(&state->context);
  return TaskHandle<T>(std::move(state));
}

// Runs `task` on `loop` as a top-level task and serves the loop until the task has ended.
template <class T>
T blockOn(const std::shared_ptr<RunLoop>& loop, Task<T> task) {
  auto handle = spawn(loop, std::move(task));
  loop->runUntil([&] { return handle.isDone(); });
  return handle.result();
}

}  // namespace velloran
