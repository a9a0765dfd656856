/*
 * Keeps a per-thread pointer to the running task's context, sets it around each resumed coroutine,
 * and answers cancellation queries from it; outside any task nothing counts as cancelled.
 */
#include "Concurrency/Cancellation.hpp"

namespace velloran {
namespace detail {

TaskContext*& currentTaskContext() {
  thread_local TaskContext* context = nullptr;
  return context;
}

void scheduleResume(std::shared_ptr<Executor> executor, std::coroutine_handle<> handle,
                    TaskContext* context) {
  executor->enqueue([handle, context] {
    // Restores the previous context once resume returns.
    TaskScope scope(context);
    handle.resume();
  });
}

}  // namespace detail

bool isCancelled() {
  const TaskContext* context = detail::currentTaskContext();
  return context != nullptr && context->isCancelled();
}

void checkCancellation() {
  if (isCancelled()) throw CancellationError();
}

}  // namespace velloran
