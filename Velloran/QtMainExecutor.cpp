#include "Velloran/QtMainExecutor.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>

#include <cstdlib>
#include <utility>

namespace velloran {
namespace {

// One job, travelling through Qt's queue of posted events.
class JobEvent final : public QEvent {
 public:
  static QEvent::Type type() {
    static const auto registered = static_cast<QEvent::Type>(QEvent::registerEventType());
    return registered;
  }
  explicit JobEvent(Job work) : QEvent(type()), job(std::move(work)) {}

  Job job;
};

}  // namespace

// Receives the job events on the main thread and runs them as jobs of the executor.
class QtMainExecutor::Receiver final : public QObject {
 public:
  explicit Receiver(QtMainExecutor& executor) : executor_(executor) {}

  bool event(QEvent* event) override {
    if (event->type() != JobEvent::type()) return QObject::event(event);
    executor_.run(static_cast<JobEvent*>(event)->job);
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
  // Thread-safe; the loop takes ownership of the event.
  QCoreApplication::postEvent(receiver_, new JobEvent(std::move(job)));
}

void QtMainExecutor::close() {
  QObject* receiver = nullptr;
  {
    const std::lock_guard lock(mutex_);
    receiver = std::exchange(receiver_, nullptr);
  }
  // Deleting the receiver discards the events still posted to it, outside the lock: a dropped
  // job's destructor may enqueue again.
  delete receiver;
}

void QtMainExecutor::run(Job& job) {
  Scope scope(this);
  Job running = std::move(job);
  running();
}

}  // namespace velloran
