#include "Bridge/Channel.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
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
    if (!data.empty()) chunks.yield(std::move(data).takeVector());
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

// What a channel reading with back-pressure and its consumer share.
struct Channel::ReadBudget {
  explicit ReadBudget(std::size_t most) : limit(std::max<std::size_t>(most, 1)) {}

  const std::size_t limit;
  std::mutex mutex;
  // Received and not yet taken by the consumer.
  std::size_t buffered = 0;
  // Reading stopped for want of room; the consumer starts it again.
  bool stopped = false;
  std::weak_ptr<Channel> channel;
  std::optional<Chunks::Continuation> chunks;

  // Called by the consumer for every chunk it takes; `self` is this budget.
  static void taken(const std::shared_ptr<ReadBudget>& self, std::size_t count) {
    auto& budget = *self;
    std::shared_ptr<Channel> resumed;
    std::optional<Chunks::Continuation> input;
    {
      std::lock_guard lock(budget.mutex);
      budget.buffered -= std::min(budget.buffered, count);
      if (!budget.stopped || budget.buffered >= budget.limit) return;
      budget.stopped = false;
      resumed = budget.channel.lock();
      input = budget.chunks;
    }
    if (resumed && input) resumed->readWithin(std::move(*input), self);
  }
};

void Channel::startReading(Chunks::Continuation chunks, std::shared_ptr<ReadBudget> budget) {
  {
    std::lock_guard lock(budget->mutex);
    budget->channel = weak_from_this();
    budget->chunks = chunks;
  }
  readWithin(chunks, std::move(budget));
  chunks.onTermination([self = shared_from_this()](TerminationReason) {
    self->io_->close(DispatchIO::CloseFlags::stop);
  });
}

void Channel::readWithin(Chunks::Continuation chunks, std::shared_ptr<ReadBudget> budget) {
  std::size_t room = 0;
  {
    std::lock_guard lock(budget->mutex);
    if (budget->buffered >= budget->limit) {
      budget->stopped = true;
      return;
    }
    room = budget->limit - budget->buffered;
  }
  auto received = std::make_shared<std::size_t>(0);
  io_->read(room, [weak = weak_from_this(), chunks, budget, room, received](
                      bool done, DispatchData data, int error) {
    if (!data.empty()) {
      *received += data.size();
      {
        std::lock_guard lock(budget->mutex);
        budget->buffered += data.size();
      }
      chunks.yield(std::move(data).takeVector());
    }
    if (error == ECANCELED) {
      chunks.finish();
    } else if (error != 0) {
      chunks.finish(BridgeError::system("Reading", error));
    } else if (done && *received < room) {
      // Fewer bytes than asked for: the input ended.
      chunks.finish();
    } else if (done) {
      if (const auto channel = weak.lock()) channel->readWithin(chunks, budget);
    }
  });
}

ChannelInput::ChannelInput(const std::shared_ptr<Channel>& channel, std::size_t limit)
    : budget_(std::make_shared<Channel::ReadBudget>(limit)),
      chunks_(BufferingPolicy::unbounded(), [&](Channel::Chunks::Continuation chunks) {
        channel->startReading(std::move(chunks), budget_);
      }) {}

Task<std::optional<Channel::Chunk>> ChannelInput::next() {
  auto chunk = co_await chunks_.next();
  if (chunk) Channel::ReadBudget::taken(budget_, chunk->size());
  co_return chunk;
}

Task<void> Channel::write(std::vector<std::uint8_t> bytes) {
  co_await WriteAwaiter(io_, DispatchData(std::move(bytes)));
}

}  // namespace velloran
