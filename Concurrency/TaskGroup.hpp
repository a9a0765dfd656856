#pragma once

#include <atomic>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "Concurrency/Task.hpp"

namespace velloran {

namespace detail {
class GroupState;
}

// Children that run concurrently with the group's body. They inherit the cancellation of the task
// that opened the group, are cancelled together by `cancelAll()`, and are all awaited before the
// group ends: a group never outlives the scope that opened it. Open one with `withTaskGroup` or
// `withDiscardingTaskGroup`.
class TaskGroup {
 public:
  explicit TaskGroup(std::shared_ptr<detail::GroupState> state) : state_(std::move(state)) {}

  // Adds a child that starts on the executor the group's body is on.
  void addTask(Task<void> child);
  // Adds a child that starts on `executor`.
  void addTask(std::shared_ptr<Executor> executor, Task<void> child);
  void cancelAll();
  bool isCancelled() const;

  // Waits for the next child to end: true when one ended normally, false when no child is left;
  // rethrows the error of a child that failed. Only groups opened with `withTaskGroup` keep the
  // outcomes that `next()` reports.
  struct NextAwaiter {
    detail::GroupState* state;
    bool await_ready() const noexcept { return false; }
    template <detail::TaskPromise P>
    bool await_suspend(std::coroutine_handle<P> handle) {
      return suspend(handle, handle.promise().context);
    }
    bool await_resume();

   private:
    bool suspend(std::coroutine_handle<> handle, TaskContext* context);
  };
  NextAwaiter next() { return NextAwaiter{state_.get()}; }

 private:
  std::shared_ptr<detail::GroupState> state_;
};

namespace detail {

enum class GroupKind {
  // Children's outcomes are kept for `next()`; an unread failure is dropped.
  collecting,
  // Outcomes are not kept; the first child that fails cancels the group, and the group rethrows its
  // error once every child has ended.
  discarding,
};

class GroupState : public std::enable_shared_from_this<GroupState> {
 public:
  GroupState(GroupKind kind, std::stop_token parent);

  void add(std::shared_ptr<Executor> executor, Task<void> child);
  // The group's own cancelling: by `cancelAll()`, a failing body or a failing child (a parent's
  // cancellation reaches the children without passing here).
  void cancelAll();
  bool isCancelled() const { return stopSource_.stop_requested(); }
  void childEnded(std::exception_ptr error);

  // For next(): registers the waiter unless an outcome is ready or no child is left (then false).
  bool waitForOutcome(std::coroutine_handle<> handle, TaskContext* context);
  // The oldest unread outcome (a null error for a child that ended normally); none when no child
  // is left to report.
  std::optional<std::exception_ptr> takeOutcome();
  // Waits until every child has ended; false when they already have.
  bool waitForAll(std::coroutine_handle<> handle, TaskContext* context);
  std::exception_ptr firstFailure() const;
  // Called once the group is over: the group no longer follows its parent's cancellation.
  void detachFromParent() { parentLink_.reset(); }

 private:
  struct Forward {
    std::stop_source* target;
    void operator()() const { target->request_stop(); }
  };
  struct Waiter {
    std::coroutine_handle<> handle;
    TaskContext* context;
    std::shared_ptr<Executor> executor;
    bool wantsAll;
  };

  const GroupKind kind_;
  std::stop_source stopSource_;
  std::atomic<bool> cancelledItself_{false};
  std::optional<std::stop_callback<Forward>> parentLink_;
  mutable std::mutex mutex_;
  size_t running_ = 0;
  std::deque<std::exception_ptr> outcomes_;
  std::exception_ptr firstFailure_;
  std::optional<Waiter> waiter_;
};

struct JoinAwaiter {
  GroupState* state;
  bool await_ready() const noexcept { return false; }
  template <TaskPromise P>
  bool await_suspend(std::coroutine_handle<P> handle) {
    return state->waitForAll(handle, handle.promise().context);
  }
  void await_resume() const noexcept {}
};

template <class>
struct TaskValue;
template <class R>
struct TaskValue<Task<R>> {
  using type = R;
};
template <class Body>
using GroupBodyValue = typename TaskValue<std::invoke_result_t<Body&, TaskGroup&>>::type;

template <class Body>
Task<GroupBodyValue<Body>> runGroup(GroupKind kind, Body body) {
  using R = GroupBodyValue<Body>;
  TaskContext* context = co_await currentTask();
  auto state = std::make_shared<GroupState>(kind, context->token());
  TaskGroup group(state);
  Result<R> result;
  std::exception_ptr bodyFailure;
  try {
    if constexpr (std::is_void_v<R>) {
      co_await body(group);
      result.setValue();
    } else {
      result.setValue(co_await body(group));
    }
  } catch (...) {
    bodyFailure = std::current_exception();
    state->cancelAll();
  }
  co_await JoinAwaiter{state.get()};
  state->detachFromParent();
  // The body's own error wins over whatever its children did meanwhile.
  if (bodyFailure) std::rethrow_exception(bodyFailure);
  if (auto failure = state->firstFailure()) std::rethrow_exception(failure);
  co_return result.take();
}

}  // namespace detail

// Opens a group whose children's outcomes can be read one by one with `next()`. `body` takes the
// group and returns a Task; when the body ends, the group waits for the remaining children. When
// the body fails, the children are cancelled and awaited, then the error is rethrown.
template <class Body>
auto withTaskGroup(Body body) {
  return detail::runGroup(detail::GroupKind::collecting, std::move(body));
}

// Opens a group whose children's results are not collected. A child that fails cancels the group;
// its error is rethrown once every child has ended, unless the body failed too (the body's error
// wins). A child that ends with CancellationError after the group cancelled it (`cancelAll()`, a
// failing body or sibling) has not failed; one cancelled through the parent task has.
template <class Body>
auto withDiscardingTaskGroup(Body body) {
  return detail::runGroup(detail::GroupKind::discarding, std::move(body));
}

}  // namespace velloran
