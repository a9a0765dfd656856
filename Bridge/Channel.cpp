#include "Bridge/Channel.hpp"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "Bridge/BridgeError.hpp"

namespace velloran {

namespace {

// What a write's deliveries and its suspended writer share. The wake-up lives here rather than
// in the writer's frame, so a delivery never touches a frame that has already moved on.
struct WriteOutcome {
  detail::Wakeup wakeup;
  int error = 0;
  // Set, on the channel's queue, by the delivery that resumes the writer.
  bool ended = false;
};

class WriteAwaiter {
 public:
  WriteAwaiter(std::shared_ptr<DispatchIO> io, DispatchData data)
      : io_(std::move(io)), data_(std::move(data)), outcome_(std::make_shared<WriteOutcome>()) {}

  bool await_ready() const noexcept { return false; }

  template <detail::TaskPromise P>
  bool await_suspend(std::coroutine_handle<P> handle) {
    outcome_->wakeup.prepare(handle, handle.promise().context);
    io_->write(std::move(data_), [outcome = outcome_](bool done, DispatchData, int error) {
      // Progress reports change nothing; the first failure or the last delivery ends the wait.
      if (outcome->ended || (!done && error == 0)) return;
      outcome->ended = true;
      outcome->error = error;
      outcome->wakeup.fire();
    });
    return outcome_->wakeup.commit();
  }

  void await_resume() const {
    if (outcome_->error != 0) throw BridgeError::system("Writing", outcome_->error);
  }

 private:
  std::shared_ptr<DispatchIO> io_;
  DispatchData data_;
  std::shared_ptr<WriteOutcome> outcome_;
};

}  // namespace

std::shared_ptr<Channel> Channel::make(int fileDescriptor, bool closesDescriptor) {
  return std::make_shared<Channel>(Passkey{}, fileDescriptor, closesDescriptor);
}

Channel::Channel(Passkey, int fileDescriptor, bool closesDescriptor)
    : queue_(DispatchQueue::make("app.corbelwick.velloran.channel")),
      // The cleanup handler must not hold the channel: it runs after the channel may be gone.
      io_(DispatchIO::makeStream(fileDescriptor, queue_, [fileDescriptor, closesDescriptor](int) {
        if (closesDescriptor) ::close(fileDescriptor);
      })) {
  // Messages are small and latency matters more than batching: deliver whatever has arrived.
  io_->setLowWater(1);
}

Channel::~Channel() {
  io_->close(DispatchIO::CloseFlags::stop);
}

void Channel::startReading(Chunks::Continuation chunks) {
  io_->read([chunks](bool done, DispatchData data, int error) {
    if (!data.empty()) chunks.yield(data.toVector());
    if (error == ECANCELED) {
      // Closed while reading: that is how a channel is meant to stop, not a failure.
      chunks.finish();
    } else if (error != 0) {
      chunks.finish(BridgeError::system("Reading", error));
    } else if (done) {
      chunks.finish();
    }
  });
  // Every termination closes the channel, also when the consumer stops first; holding the
  // channel here keeps it alive as long as the stream.
  chunks.onTermination([self = shared_from_this()](TerminationReason) {
    self->io_->close(DispatchIO::CloseFlags::stop);
  });
}

Task<void> Channel::write(std::vector<std::uint8_t> bytes) {
  co_await WriteAwaiter(io_, DispatchData(std::move(bytes)));
}

}  // namespace velloran
