#include "Velloran/QtMainExecutor.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>

#include <cstdlib>
#include <utility>

namespace velloran {
namespace {

// The wake-up that Qt's queue carries for each job.
QEvent::Type jobEventType() {
  static const auto registered = static_cast<QEvent::Type>(QEvent::registerEventType());
  return registered;
}

}  // namespace

// Receives the wake-ups on the main thread.
class QtMainExecutor::Receiver final : public QObject {
 public:
  explicit Receiver(QtMainExecutor& executor) : executor_(executor) {}

  bool event(QEvent* event) override {
    if (event->type() != jobEventType()) return QObject::event(event);
    executor_.runNext();
    return true;
  }

 private:
  QtMainExecutor& executor_;
};

std::shared_ptr<QtMainExecutor> QtMainExecutor::make() {
  if (QCoreApplication::instance() == nullptr) {
    // A programming error: there is no loop to post to.
    std::abort();
  }
  auto executor = std::shared_ptr<QtMainExecutor>(new QtMainExecutor());
  executor->receiver_ = new Receiver(*executor);
  return executor;
}

QtMainExecutor::~QtMainExecutor() {
  close();
}

void QtMainExecutor::enqueue(Job job) {
  const std::lock_guard lock(mutex_);
  if (receiver_ == nullptr) return;
  jobs_.push_back(std::move(job));
  // Thread-safe; one wake-up per job, so every job runs in its own turn of the loop.
  QCoreApplication::postEvent(receiver_, new QEvent(jobEventType()));
}

void QtMainExecutor::close() {
  QObject* receiver = nullptr;
  std::deque<Job> dropped;
  {
    const std::lock_guard lock(mutex_);
    receiver = std::exchange(receiver_, nullptr);
    dropped.swap(jobs_);
  }
  // Outside the lock: a dropped job's destructor may enqueue again, which is then dropped too.
  delete receiver;
  dropped.clear();
}

void QtMainExecutor::runNext() {
  Job job;
  {
    const std::lock_guard lock(mutex_);
    if (jobs_.empty()) return;
    job = std::move(jobs_.front());
    jobs_.pop_front();
  }
  Scope scope(this);
  job();
}

}  // namespace velloran
