/*
 * Runs a group's children and tracks their ends. Each child runs in a detached coroutine on a
 * context whose stop token comes from the group's own stop source, and the parent's token is
 * forwarded into that source. When a child's frame is gone, `childEnded` counts it down, records
 * its outcome or the first failure, cancels its siblings, and wakes the single registered waiter
 * (`next()` or the join) on that waiter's executor. `running_`, `outcomes_`, `firstFailure_` and
 * `waiter_` are shared between threads and read or written only under `mutex_`.
 */
#include "Concurrency/TaskGroup.hpp"

namespace velloran {
namespace detail {
namespace {

// The end of a child: reported to the group once the child's frame is gone.
struct ChildEnding {
  std::shared_ptr<GroupState> state;
  std::exception_ptr error;
  void operator()() const { state->childEnded(error); }
};

// `context` is owned by the frame so that it lives exactly as long as the child runs.
DetachedCoroutine<ChildEnding> runChild(std::shared_ptr<GroupState> state,
                                        [[maybe_unused]] std::unique_ptr<TaskContext> context,
                                        Task<void> child) {
  std::exception_ptr error;
  try {
    co_await std::move(child);
  } catch (...) {
    error = std::current_exception();
  }
  co_return ChildEnding{std::move(state), std::move(error)};
}

// Tests the error's type by rethrowing it; the one caller checks first that `error` is non-null.
bool isCancellation(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const CancellationError&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

GroupState::GroupState(GroupKind kind, std::stop_token parent) : kind_(kind) {
  // A std::stop_callback runs at once if the parent has already stopped, so a group opened under a
  // cancelled task starts out cancelled.
  parentLink_.emplace(parent, Forward{&stopSource_});
}

void GroupState::add(std::shared_ptr<Executor> executor, Task<void> child) {
  {
    std::lock_guard lock(mutex_);
    // Counted before the child starts, so a child that ends during `start` cannot take `running_`
    // below zero, and a waiter never sees zero while a child is still being added.
    ++running_;
  }
  auto context = std::make_unique<TaskContext>(std::move(executor), stopSource_.get_token());
  // Taken before the context is moved into the frame, which then owns it.
  TaskContext* started = context.get();
  // `shared_from_this` keeps the state alive until the last child reports, even after the group's
  // scope lets go of it.
  runChild(shared_from_this(), std::move(context), std::move(child)).start(started);
}

void GroupState::cancelAll() {
  // Set before the stop request, so a child that ends because of this stop already sees the flag
  // in `childEnded`.
  cancelledItself_.store(true);
  stopSource_.request_stop();
}

void GroupState::childEnded(std::exception_ptr error) {
  std::optional<Waiter> woken;
  bool cancelSiblings = false;
  // A child that gives up because the group cancelled it has not failed.
  const bool cancelledByGroup = error && cancelledItself_.load() && isCancellation(error);
  {
    std::lock_guard lock(mutex_);
    --running_;
    if (kind_ == GroupKind::collecting) {
      outcomes_.push_back(error);
    } else if (error && !cancelledByGroup && !firstFailure_) {
      firstFailure_ = error;
      cancelSiblings = true;
    }
    // A join (`wantsAll`) wakes only at zero running. `next()` also wakes on a queued outcome:
    // with two children, the first to end wakes it. A discarding group queues nothing, so there it
    // wakes only at zero.
    if (waiter_ && (running_ == 0 || (!waiter_->wantsAll && !outcomes_.empty()))) {
      woken.swap(waiter_);
    }
  }
  // Outside the lock: cancellation runs the children's stop callbacks.
  if (cancelSiblings) cancelAll();
  // Resumed on the executor that was current when the waiter registered.
  if (woken) scheduleResume(woken->executor, woken->handle, woken->context);
}

bool GroupState::waitForOutcome(std::coroutine_handle<> handle, TaskContext* context) {
  std::lock_guard lock(mutex_);
  // Returning false lets `await_suspend` continue without suspending.
  if (!outcomes_.empty() || running_ == 0) return false;
  waiter_ = Waiter{handle, context, context->executor, false};
  return true;
}

std::optional<std::exception_ptr> GroupState::takeOutcome() {
  std::lock_guard lock(mutex_);
  if (outcomes_.empty()) return std::nullopt;
  auto outcome = outcomes_.front();
  outcomes_.pop_front();
  return outcome;
}

bool GroupState::waitForAll(std::coroutine_handle<> handle, TaskContext* context) {
  std::lock_guard lock(mutex_);
  if (running_ == 0) return false;
  waiter_ = Waiter{handle, context, context->executor, true};
  return true;
}

std::exception_ptr GroupState::firstFailure() const {
  std::lock_guard lock(mutex_);
  return firstFailure_;
}

}  // namespace detail

void TaskGroup::addTask(Task<void> child) {
  auto* context = detail::currentTaskContext();
  // Outside any task, the child starts on the main executor.
  auto executor = context != nullptr ? context->executor : mainExecutor();
  state_->add(std::move(executor), std::move(child));
}

void TaskGroup::addTask(std::shared_ptr<Executor> executor, Task<void> child) {
  state_->add(std::move(executor), std::move(child));
}

void TaskGroup::cancelAll() {
  state_->cancelAll();
}

bool TaskGroup::isCancelled() const {
  return state_->isCancelled();
}

bool TaskGroup::NextAwaiter::suspend(std::coroutine_handle<> handle, TaskContext* context) {
  return state->waitForOutcome(handle, context);
}

bool TaskGroup::NextAwaiter::await_resume() {
  auto outcome = state->takeOutcome();
  if (!outcome) return false;
  // A child's error surfaces in the coroutine awaiting `next()`.
  if (*outcome) std::rethrow_exception(*outcome);
  return true;
}

}  // namespace velloran
