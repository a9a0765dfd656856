#pragma once

#include <memory>
#include <mutex>

#include "Concurrency/Executor.hpp"

class QObject;

namespace velloran {

// The app's main executor: Qt's event loop. Each job is posted to the loop as an event of its own
// and runs on the thread of the QCoreApplication, in the order jobs were enqueued, never on the
// stack of the call that enqueued it (even when that call is made on the main thread itself).
// Enqueueing is safe from any thread.
class QtMainExecutor final : public Executor, public std::enable_shared_from_this<QtMainExecutor> {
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
  void run(Job& job);

  std::mutex mutex_;
  // Lives on the main thread; null once closed.
  QObject* receiver_ = nullptr;
};

}  // namespace velloran
