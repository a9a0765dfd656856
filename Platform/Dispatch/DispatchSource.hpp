#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "Platform/Dispatch/DispatchQueue.hpp"

namespace velloran {

// A read source: runs its event handler on a serial queue while a descriptor is readable.
//
//   auto source = DispatchSource::makeRead(listener, queue);
//   source->setEventHandler([listener] { /* accept until EAGAIN */ });
//   source->setCancelHandler([listener] { ::close(listener); });
//   source->resume();
//
// Readiness is level-triggered: as long as the descriptor stays readable (data, a pending
// connection, end of input or an error) and the source is resumed, the handler is called again
// after each run. A descriptor the reactor cannot watch (a regular file) counts as always
// readable, as poll(2) sees it. When the watch itself can't be made (no descriptor left for it),
// the source runs its handler only while poll(2) finds the descriptor readable, looks again once
// a second otherwise, and makes its watch as soon as it can: it never spins.
//
// A source is made suspended once; `resume()` undoes one `suspend()` and events flow only while
// no suspension is left. Suspending takes effect at once (a handler already running finishes),
// and any thread may suspend or resume, so a job scheduled with `queue->asyncAfter` can resume a
// source its handler suspended. Resuming more often than suspending is a programming error and
// ends the program, as it does on the platform.
//
// `cancel()` stops the events for good: once it returns, no event handler starts; the cancel
// handler then runs once on the queue, after any event handler that was running, and both
// handlers are released. Unlike the platform, a suspended source still runs its cancel handler
// when cancelled, and resuming it afterwards is harmless. Destroying the last reference to a
// source cancels it.
//
// The source never closes the caller's descriptor and never changes its flags; closing it is the
// cancel handler's business.
class DispatchSource {
 public:
  using Handler = std::function<void()>;

  static std::shared_ptr<DispatchSource> makeRead(int fileDescriptor,
                                                  std::shared_ptr<DispatchQueue> queue);

  // Handlers may be set or replaced at any time; they apply from the next event (or cancel).
  void setEventHandler(Handler handler);
  void setCancelHandler(Handler handler);
  void resume();
  void suspend();
  void cancel();
  bool isCancelled() const;
  // Inside the event handler: an estimate of the bytes waiting to be read (on a listening
  // socket, 1: Linux does not count pending connections).
  std::size_t data() const;

  ~DispatchSource();
  DispatchSource(const DispatchSource&) = delete;
  DispatchSource& operator=(const DispatchSource&) = delete;

  struct Core;

 private:
  struct Passkey {};

 public:
  DispatchSource(Passkey, std::shared_ptr<Core> core);

 private:
  const std::shared_ptr<Core> core_;
};

}  // namespace velloran
