#pragma once

#include <deque>
#include <memory>
#include <mutex>

#include "Concurrency/Executor.hpp"

class QObject;

namespace velloran {

// The app's main executor: Qt's event loop. Jobs run on the thread of the QCoreApplication, in the
// order they were enqueued, never on the stack of the call that enqueued them (even when that
// call is made on the main thread itself). Enqueueing is safe from any thread.
//
// The jobs wait in a queue of the executor's own, under its own lock; Qt's queue of posted events
// carries only a wake-up per job. So the hand-over of each job from one thread to the main thread
// is visible to ThreadSanitizer, which cannot see into Qt's libraries.
class QtMainExecutor final : public Executor {
 public:
  // Made on the main thread, once the QCoreApplication exists.
  static std::shared_ptr<QtMainExecutor> make();
  ~QtMainExecutor() override;

  void enqueue(Job job) override;

  // Drops the jobs that have not run and every job enqueued later. Called on the main thread before
  // the QCoreApplication goes, since its loop will never run them.
  void close();

 private:
  class Receiver;

  QtMainExecutor() = default;
  // Runs the oldest job, if any; main thread.
  void runNext();

  std::mutex mutex_;
  std::deque<Job> jobs_;
  // Lives on the main thread; null once closed.
  QObject* receiver_ = nullptr;
};

}  // namespace velloran
