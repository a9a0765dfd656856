#include "Platform/Dispatch/DispatchSource.hpp"

#include <cerrno>

#include <unistd.h>

#include <asio/bind_executor.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "Platform/Dispatch/DescriptorIO.hpp"
#include "Platform/Dispatch/DispatchRuntime.hpp"

namespace velloran {

namespace {

constexpr auto kWatchRetry = std::chrono::seconds(1);

}  // namespace

struct DispatchSource::Core : std::enable_shared_from_this<Core> {
  Core(int fileDescriptor, std::shared_ptr<DispatchQueue> owningQueue)
      : queue(std::move(owningQueue)), descriptor(fileDescriptor) {
    makeWatch();
  }

  // A descriptor that cannot be watched at all (a regular file) counts as always readable: the
  // handler then reads, or meets the error, itself. A watch that could not be made for want of
  // descriptors or memory is tried again later (see arm).
  void makeWatch() {
    const int watched = dispatch::makeWatch(descriptor, false);
    if (watched < 0) {
      watchMissing = errno != EPERM;
      return;
    }
    auto made = std::make_unique<asio::posix::stream_descriptor>(dispatch::sharedContext());
    std::error_code error;
    made->assign(watched, error);
    if (error) {
      ::close(watched);
      watchMissing = true;
      return;
    }
    watch = std::move(made);
    watchMissing = false;
  }

  ~Core() {
    if (watch) {
      std::error_code ignored;
      watch->close(ignored);
    }
  }

  template <class Job>
  void post(Job job) {
    asio::post(queue->strand().executor,
               [self = shared_from_this(), job = std::move(job)]() noexcept { job(*self); });
  }

  void resume() {
    bool wakes = false;
    {
      std::lock_guard lock(mutex);
      if (suspendCount == 0) {
        std::fputs("DispatchSource resumed more often than it was suspended\n", stderr);
        std::abort();
      }
      --suspendCount;
      wakes = suspendCount == 0 && !cancelled;
    }
    if (wakes) post([](Core& core) { core.arm(); });
  }

  bool isActive() const {
    std::lock_guard lock(mutex);
    return !cancelled && suspendCount == 0;
  }

  // On the queue: waits for the next readiness unless a wait is already outstanding.
  void arm() {
    if (armed || !isActive()) return;
    armed = true;
    if (!watch && watchMissing) makeWatch();
    if (!watch && watchMissing) {
      // Without a watch there is no waiting for readiness, and taking the descriptor for always
      // readable would spin. Run the handler while it is readable; otherwise look again, and
      // try for the watch, a second later.
      if (dispatch::isReadable(descriptor)) {
        post([](Core& core) { core.fire({}); });
      } else {
        queue->asyncAfter(kWatchRetry, [self = shared_from_this()] {
          self->armed = false;
          self->arm();
        });
      }
      return;
    }
    if (!watch) {
      post([](Core& core) { core.fire({}); });
      return;
    }
    watch->async_wait(
        asio::posix::stream_descriptor::wait_read,
        asio::bind_executor(queue->strand().executor,
                            [self = shared_from_this()](const std::error_code& error) noexcept {
                              self->fire(error);
                            }));
  }

  // On the queue: the descriptor became readable, or the wait ended otherwise.
  void fire(const std::error_code& error) {
    armed = false;
    // Compared by value: an error category is a static that may already be gone when a wait
    // cancelled at process exit completes.
    if (error.value() == ECANCELED) return;
    std::shared_ptr<const Handler> handler;
    {
      std::lock_guard lock(mutex);
      // Suspended: the next resume arms again, and a still readable descriptor fires then.
      if (cancelled || suspendCount > 0) return;
      handler = eventHandler;
    }
    // The watch may wake a wait whose readiness has since been used up (by the previous run
    // of the handler, for instance); the handler only runs while there is something to read.
    if ((watch || watchMissing) && !dispatch::isReadable(descriptor)) {
      arm();
      return;
    }
    estimate.store(dispatch::readableEstimate(descriptor), std::memory_order_relaxed);
    if (handler && *handler) (*handler)();
    arm();
  }

  void cancel() {
    {
      std::lock_guard lock(mutex);
      if (cancelled) return;
      cancelled = true;
    }
    post([](Core& core) { core.finishCancelling(); });
  }

  // On the queue, after any running event handler. The watch is closed before the cancel
  // handler may close the caller's descriptor.
  void finishCancelling() {
    if (watch) {
      std::error_code ignored;
      watch->close(ignored);
      watch.reset();
    }
    std::shared_ptr<const Handler> onEvent;
    std::shared_ptr<const Handler> onCancel;
    {
      std::lock_guard lock(mutex);
      onEvent = std::move(eventHandler);
      onCancel = std::move(cancelHandler);
      released = true;
    }
    if (onCancel && *onCancel) (*onCancel)();
    // The handlers are released here, outside the lock: they may hold the last reference to
    // the source itself.
  }

  const std::shared_ptr<DispatchQueue> queue;
  const int descriptor;
  // The descriptor's watch (see makeWatch); none when it counts as always readable. Touched only
  // on the queue (and by the destructor, when nothing else can run).
  std::unique_ptr<asio::posix::stream_descriptor> watch;
  // The watch could not be made for a passing reason (no descriptor left); tried again on arming.
  bool watchMissing = false;
  bool armed = false;
  std::atomic<std::size_t> estimate = 0;

  mutable std::mutex mutex;
  int suspendCount = 1;
  bool cancelled = false;
  bool released = false;  // the cancel handler has been taken; later handlers are dropped
  std::shared_ptr<const Handler> eventHandler;
  std::shared_ptr<const Handler> cancelHandler;
};

std::shared_ptr<DispatchSource> DispatchSource::makeRead(int fileDescriptor,
                                                         std::shared_ptr<DispatchQueue> queue) {
  return std::make_shared<DispatchSource>(Passkey{},
                                          std::make_shared<Core>(fileDescriptor, std::move(queue)));
}

DispatchSource::DispatchSource(Passkey, std::shared_ptr<Core> core) : core_(std::move(core)) {}

DispatchSource::~DispatchSource() {
  core_->cancel();
}

// The replaced handler is released after the lock: it may hold the last reference to the source.
void DispatchSource::setEventHandler(Handler handler) {
  auto stored = std::make_shared<const Handler>(std::move(handler));
  std::lock_guard lock(core_->mutex);
  if (!core_->released) core_->eventHandler.swap(stored);
}

void DispatchSource::setCancelHandler(Handler handler) {
  auto stored = std::make_shared<const Handler>(std::move(handler));
  std::lock_guard lock(core_->mutex);
  if (!core_->released) core_->cancelHandler.swap(stored);
}

void DispatchSource::resume() {
  core_->resume();
}

void DispatchSource::suspend() {
  std::lock_guard lock(core_->mutex);
  ++core_->suspendCount;
}

void DispatchSource::cancel() {
  core_->cancel();
}

bool DispatchSource::isCancelled() const {
  std::lock_guard lock(core_->mutex);
  return core_->cancelled;
}

std::size_t DispatchSource::data() const {
  return core_->estimate.load(std::memory_order_relaxed);
}

}  // namespace velloran
