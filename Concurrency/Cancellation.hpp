#pragma once

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <stop_token>

#include "Concurrency/Executor.hpp"

namespace velloran {

// Thrown by cancellable waits (sleep) and `checkCancellation()` when the current task is cancelled.
struct CancellationError : std::exception {
  const char* what() const noexcept override { return "CancellationError"; }
};

// One task in the structured-concurrency sense: the executor its code currently runs on and its
// cancellation. Every coroutine awaited from a task runs with the task's context; spawned tasks and
// group children get contexts of their own, linked to their parent's cancellation.
class TaskContext {
 public:
  TaskContext(std::shared_ptr<Executor> startExecutor, std::optional<std::stop_token> parent)
      : executor(std::move(startExecutor)) {
    if (parent) parentLink_.emplace(*parent, Forward{&stopSource_});
  }
  TaskContext(const TaskContext&) = delete;
  TaskContext& operator=(const TaskContext&) = delete;

  std::stop_token token() const { return stopSource_.get_token(); }
  bool isCancelled() const { return stopSource_.stop_requested(); }
  void cancel() { stopSource_.request_stop(); }

  // Changed only by the task itself, when it hops to another executor.
  std::shared_ptr<Executor> executor;

 private:
  struct Forward {
    std::stop_source* target;
    void operator()() const { target->request_stop(); }
  };
  std::stop_source stopSource_;
  std::optional<std::stop_callback<Forward>> parentLink_;
};

namespace detail {

// The task whose code the calling thread is running (set whenever a task is resumed by an
// executor).
TaskContext*& currentTaskContext();

class TaskScope {
 public:
  explicit TaskScope(TaskContext* context) : previous_(currentTaskContext()) {
    currentTaskContext() = context;
  }
  ~TaskScope() { currentTaskContext() = previous_; }
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;

 private:
  TaskContext* previous_;
};

// Resumes `handle` as part of `context`'s task on `executor`, never on the calling thread's stack.
void scheduleResume(std::shared_ptr<Executor> executor, std::coroutine_handle<> handle,
                    TaskContext* context);

}  // namespace detail

// Whether the task the calling code runs in has been cancelled (false outside any task).
bool isCancelled();
// Throws CancellationError when the current task has been cancelled.
void checkCancellation();

}  // namespace velloran
