#pragma once

#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "Concurrency/Task.hpp"

namespace velloran {

// How a stream keeps values that its consumer has not taken yet.
struct BufferingPolicy {
  enum class Kind { unbounded, newest, oldest };
  Kind kind = Kind::unbounded;
  size_t limit = std::numeric_limits<size_t>::max();

  static BufferingPolicy unbounded() { return {}; }
  // Keeps the newest `n` values: a new value pushes out the oldest unread one.
  static BufferingPolicy newest(size_t n) { return {Kind::newest, n}; }
  // Keeps the oldest `n` values: a new value is dropped while the buffer is full.
  static BufferingPolicy oldest(size_t n) { return {Kind::oldest, n}; }
};

// Why a stream terminated. It terminates once: finished by its producer, or cancelled because its
// consumer's task was cancelled or its consumer end was destroyed.
enum class TerminationReason { finished, cancelled };

template <class T>
struct YieldResult {
  enum class Kind { enqueued, dropped, terminated };
  Kind kind;
  // enqueued: room left in the buffer. dropped: the value that was pushed out or refused.
  size_t remaining = 0;
  std::optional<T> droppedValue;

  static YieldResult enqueued(size_t remaining) {
    return {Kind::enqueued, remaining, std::nullopt};
  }
  static YieldResult dropped(T value) { return {Kind::dropped, 0, std::move(value)}; }
  static YieldResult terminated() { return {Kind::terminated, 0, std::nullopt}; }

  bool isEnqueued() const { return kind == Kind::enqueued; }
  bool isDropped() const { return kind == Kind::dropped; }
  bool isTerminated() const { return kind == Kind::terminated; }
};

namespace detail {

template <class T>
class StreamState {
 public:
  using TerminationHandler = std::function<void(TerminationReason)>;

  explicit StreamState(BufferingPolicy policy) : policy_(policy) {}

  YieldResult<T> yield(T value) {
    using Result = YieldResult<T>;
    std::unique_lock lock(mutex_);
    if (terminated_) return Result::terminated();
    if (waiter_ != nullptr) {
      // The consumer is waiting, so the buffer is empty: hand the value straight over.
      Waiter* waiter = std::exchange(waiter_, nullptr);
      waiter->value.emplace(std::move(value));
      lock.unlock();
      waiter->wakeup.fire();
      return Result::enqueued(capacityLeft(0));
    }
    if (buffer_.size() >= policy_.limit) {
      if (policy_.kind == BufferingPolicy::Kind::oldest || policy_.limit == 0) {
        return Result::dropped(std::move(value));
      }
      auto pushedOut = Result::dropped(std::move(buffer_.front()));
      buffer_.pop_front();
      buffer_.push_back(std::move(value));
      return pushedOut;
    }
    buffer_.push_back(std::move(value));
    return Result::enqueued(capacityLeft(buffer_.size()));
  }

  void finish(std::exception_ptr error) {
    terminate(TerminationReason::finished, std::move(error), false);
  }

  // The consumer's task was cancelled: what is already buffered can still be taken.
  void cancel() { terminate(TerminationReason::cancelled, nullptr, false); }
  // The consumer end is gone: nobody will take the buffered values.
  void abandon() { terminate(TerminationReason::cancelled, nullptr, true); }

  void setOnTermination(TerminationHandler handler) {
    std::unique_lock lock(mutex_);
    if (terminated_) {
      // Terminated before anyone listened: tell the late listener at once.
      const auto reason = reason_;
      lock.unlock();
      if (handler) handler(reason);
      return;
    }
    onTermination_ = std::move(handler);
  }

  // Consumer side. One consumer; `Waiter` lives in its suspended coroutine's frame.
  struct Waiter {
    Wakeup wakeup;
    std::optional<T> value;
  };

  enum class Poll { value, end, wait };
  // Takes a value or the end under the lock, or registers `waiter` to be woken.
  Poll poll(Waiter& waiter, bool consumerCancelled, std::optional<T>& out,
            std::exception_ptr& error) {
    std::unique_lock lock(mutex_);
    TerminationHandler handler;
    if (consumerCancelled && !terminated_) handler = terminateLocked(TerminationReason::cancelled);
    Poll poll = Poll::wait;
    if (!buffer_.empty()) {
      out.emplace(std::move(buffer_.front()));
      buffer_.pop_front();
      poll = Poll::value;
    } else if (terminated_) {
      error = std::exchange(error_, nullptr);
      poll = Poll::end;
    } else {
      waiter_ = &waiter;
    }
    lock.unlock();
    if (handler) handler(TerminationReason::cancelled);
    return poll;
  }

  // The waiting consumer's task was cancelled while it waited.
  void cancelWaiter(Waiter& waiter) {
    std::unique_lock lock(mutex_);
    TerminationHandler handler;
    if (!terminated_) handler = terminateLocked(TerminationReason::cancelled);
    const bool wasWaiting = waiter_ == &waiter;
    if (wasWaiting) waiter_ = nullptr;
    lock.unlock();
    if (handler) handler(TerminationReason::cancelled);
    if (wasWaiting) waiter.wakeup.fire();
  }

  std::exception_ptr takeError() {
    std::lock_guard lock(mutex_);
    return std::exchange(error_, nullptr);
  }

 private:
  size_t capacityLeft(size_t used) const {
    return policy_.kind == BufferingPolicy::Kind::unbounded ? std::numeric_limits<size_t>::max()
                                                            : policy_.limit - used;
  }

  TerminationHandler terminateLocked(TerminationReason reason) {
    terminated_ = true;
    reason_ = reason;
    return std::exchange(onTermination_, nullptr);
  }

  void terminate(TerminationReason reason, std::exception_ptr error, bool dropBuffer) {
    std::deque<T> dropped;  // destroyed after the lock is released
    std::unique_lock lock(mutex_);
    if (dropBuffer) dropped.swap(buffer_);
    if (terminated_) return;
    auto handler = terminateLocked(reason);
    error_ = std::move(error);
    Waiter* waiter = std::exchange(waiter_, nullptr);
    lock.unlock();
    if (handler) handler(reason);
    if (waiter != nullptr) waiter->wakeup.fire();
  }

  std::mutex mutex_;
  const BufferingPolicy policy_;
  std::deque<T> buffer_;
  bool terminated_ = false;
  TerminationReason reason_ = TerminationReason::finished;
  std::exception_ptr error_;
  Waiter* waiter_ = nullptr;
  TerminationHandler onTermination_;
};

// Holds the stream's state: the consumer end may be destroyed while its consumer waits here.
template <class T>
class NextAwaiter {
 public:
  explicit NextAwaiter(std::shared_ptr<StreamState<T>> state) : state_(std::move(state)) {}
  NextAwaiter(const NextAwaiter&) = delete;
  NextAwaiter& operator=(const NextAwaiter&) = delete;

  bool await_ready() const noexcept { return false; }

  template <TaskPromise P>
  bool await_suspend(std::coroutine_handle<P> handle) {
    TaskContext* context = handle.promise().context;
    // Prepared before the waiter is published: a producer may wake it as soon as it is.
    waiter_.wakeup.prepare(handle, context);
    const auto poll = state_->poll(waiter_, context->isCancelled(), result_, error_);
    if (poll != StreamState<T>::Poll::wait) return false;
    // Registered after the waiter: a cancellation that is already requested runs the callback
    // right here, and the wake-up count then resumes the coroutine at once.
    onCancel_.emplace(context->token(), Cancel{this});
    return waiter_.wakeup.commit();
  }

  // The next value, or none once the stream has ended; rethrows the error a throwing stream was
  // finished with.
  std::optional<T> await_resume() {
    onCancel_.reset();
    if (waiter_.value) return std::move(waiter_.value);
    if (result_) return std::move(result_);
    if (error_) std::rethrow_exception(error_);
    // Woken by the end of the stream: a throwing stream's error is delivered once.
    if (auto error = state_->takeError()) std::rethrow_exception(error);
    return std::nullopt;
  }

 private:
  struct Cancel {
    NextAwaiter* self;
    void operator()() const { self->state_->cancelWaiter(self->waiter_); }
  };

  std::shared_ptr<StreamState<T>> state_;
  typename StreamState<T>::Waiter waiter_;
  std::optional<T> result_;
  std::exception_ptr error_;
  std::optional<std::stop_callback<Cancel>> onCancel_;
};

}  // namespace detail

// The producer end of a stream. Copies share one stream; any thread may use them. Yielding only
// buffers the value or wakes the consumer on its own executor; it never runs consumer code.
template <class T>
class StreamContinuation {
 public:
  explicit StreamContinuation(std::shared_ptr<detail::StreamState<T>> state)
      : state_(std::move(state)) {}

  YieldResult<T> yield(T value) const { return state_->yield(std::move(value)); }
  // Ends the stream: the consumer takes what is buffered, then the end.
  void finish() const { state_->finish(nullptr); }
  // Runs once when the stream terminates, on the thread that terminates it. Set after the stream
  // has already terminated, it runs at once.
  void onTermination(std::function<void(TerminationReason)> handler) const {
    state_->setOnTermination(std::move(handler));
  }

 protected:
  std::shared_ptr<detail::StreamState<T>> state_;
};

template <class T>
class ThrowingStreamContinuation : public StreamContinuation<T> {
 public:
  using StreamContinuation<T>::StreamContinuation;
  using StreamContinuation<T>::finish;
  // Ends the stream with an error that the consumer receives after the buffered values.
  void finish(std::exception_ptr error) const { this->state_->finish(std::move(error)); }
  template <class E>
  requires(!std::is_same_v<std::decay_t<E>, std::exception_ptr>) void finish(E&& error) const {
    finish(std::make_exception_ptr(std::forward<E>(error)));
  }
};

namespace detail {

template <class T, class ContinuationType>
class BasicStream {
 public:
  using Continuation = ContinuationType;

  // Makes the stream and calls `build` with its producer end before returning.
  explicit BasicStream(BufferingPolicy policy, const std::function<void(Continuation)>& build = {})
      : state_(std::make_shared<StreamState<T>>(policy)) {
    if (build) build(Continuation(state_));
  }
  BasicStream(BasicStream&&) noexcept = default;
  BasicStream& operator=(BasicStream&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~BasicStream() { release(); }

  // A stream with its producer end, for code that hands the two ends to different owners.
  static std::pair<BasicStream, Continuation> makeStream(
      BufferingPolicy policy = BufferingPolicy::unbounded()) {
    BasicStream stream(policy);
    Continuation continuation(stream.state_);
    return {std::move(stream), std::move(continuation)};
  }

  // `co_await stream.next()`: the next value, or none when the stream has ended. When the
  // consumer's task is cancelled the stream terminates; values already buffered are still handed
  // out first.
  NextAwaiter<T> next() { return NextAwaiter<T>(state_); }

 private:
  void release() {
    if (state_) state_->abandon();
  }
  std::shared_ptr<StreamState<T>> state_;
};

}  // namespace detail

// The consumer end of a stream of values; move-only. Destroying it terminates the stream; a
// consumer that is waiting in `next()` meanwhile gets the end.
template <class T>
using AsyncStream = detail::BasicStream<T, StreamContinuation<T>>;

// A stream whose producer can end it with an error.
template <class T>
using AsyncThrowingStream = detail::BasicStream<T, ThrowingStreamContinuation<T>>;

}  // namespace velloran
