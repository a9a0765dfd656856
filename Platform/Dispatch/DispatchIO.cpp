#include "Platform/Dispatch/DispatchIO.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/bind_executor.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <limits>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include "Platform/Dispatch/AlternateSignalStack.hpp"
#include "Platform/Dispatch/DescriptorIO.hpp"
#include "Platform/Dispatch/DispatchRuntime.hpp"

namespace velloran {
namespace {

// The most one read call asks for.
constexpr std::size_t kReadStep = 64 * 1024;
constexpr std::size_t kToTheEnd = std::numeric_limits<std::size_t>::max();

// Read buffers that writes have let go of, for the next reads of any channel: a relay that reads
// on one channel and writes what it read on another keeps using a few buffers instead of asking
// the allocator, and through it the kernel, for fresh pages for every read.
class ReadBuffers {
 public:
  static ReadBuffers& shared() {
    // Never destroyed: channels may still read and write while the process exits.
    static auto* buffers = new ReadBuffers;
    return *buffers;
  }

  // An empty buffer with room for one read step.
  std::vector<std::uint8_t> take() {
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        auto buffer = std::move(free_.back());
        free_.pop_back();
        return buffer;
      }
    }
    std::vector<std::uint8_t> buffer;
    buffer.reserve(kReadStep);
    return buffer;
  }

  // Keeps a buffer of a read step's size; others (and more than a few) go.
  void give(std::vector<std::uint8_t> buffer) {
    if (buffer.capacity() != kReadStep) return;
    buffer.clear();
    std::lock_guard lock(mutex_);
    if (free_.size() < kKept) free_.push_back(std::move(buffer));
  }

 private:
  static constexpr std::size_t kKept = 16;
  std::mutex mutex_;
  std::vector<std::vector<std::uint8_t>> free_;
};

// One thread that makes a channel's blocking calls one after another, for a descriptor the
// reactor cannot watch. Such descriptors (regular files, block devices) never wait for a peer,
// so reads and writes taking turns on one thread hold each other up only briefly.
class BlockingWorker {
 public:
  static std::shared_ptr<BlockingWorker> start() {
    auto worker = std::make_shared<BlockingWorker>();
    std::thread([worker] {
      AlternateSignalStack::forThisThread();
      worker->run();
    }).detach();
    return worker;
  }

  void submit(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    wake_.notify_one();
  }

  // The thread ends once the jobs already submitted have run.
  void finish() {
    std::lock_guard lock(mutex_);
    finishing_ = true;
    wake_.notify_one();
  }

 private:
  void run() {
    ::pthread_setname_np(::pthread_self(), "velloran-io");
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return finishing_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool finishing_ = false;
};

// A descriptor that cannot be watched but still says EAGAIN (one that its owner made
// non-blocking) is simply tried again a little later.
template <class Call>
ssize_t retryingUntilReady(Call call, const std::atomic<bool>& stopping) {
  for (;;) {
    const ssize_t result = call();
    if (result >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK) ||
        stopping.load(std::memory_order_relaxed)) {
      return result;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

struct DispatchIO::Core : std::enable_shared_from_this<Core> {
  Core(int fileDescriptor, std::shared_ptr<DispatchQueue> owningQueue, CleanupHandler handler)
      : queue(std::move(owningQueue)), cleanup(std::move(handler)) {
    struct stat status {};
    if (::fstat(fileDescriptor, &status) != 0) {
      setupError = errno;
      return;
    }
    isSocket = S_ISSOCK(status.st_mode);
    own = dispatch::reopenPrivately(fileDescriptor);
    const bool isPrivate = own >= 0;
    if (!isPrivate) own = dispatch::duplicate(fileDescriptor);
    if (own < 0) {
      setupError = errno;
      return;
    }

    const int readable = dispatch::makeWatch(own, false);
    if (readable < 0 && errno == EPERM) {
      // Blocking calls from here on; a private description was opened non-blocking.
      if (isPrivate) ::fcntl(own, F_SETFL, ::fcntl(own, F_GETFL) & ~O_NONBLOCK);
      try {
        worker = BlockingWorker::start();
      } catch (const std::system_error& error) {
        setupError = error.code().value() != 0 ? error.code().value() : EAGAIN;
        releaseDescriptor();
      }
      return;
    }
    readWatch = adoptWatch(readable);
    if (readWatch) writeWatch = adoptWatch(dispatch::makeWatch(own, true));
    if (!readWatch || !writeWatch) {
      releaseDescriptor();
      return;
    }
    if (!isSocket) {
      const int flags = ::fcntl(own, F_GETFL);
      if (flags >= 0 && (flags & O_NONBLOCK) == 0 &&
          ::fcntl(own, F_SETFL, flags | O_NONBLOCK) == 0 && !isPrivate) {
        flagsToRestore = flags;
      }
    }
  }

  // Hands a watch (see makeWatch) to the reactor; on failure records the error.
  std::unique_ptr<asio::posix::stream_descriptor> adoptWatch(int watch) {
    if (watch < 0) {
      setupError = errno;
      return nullptr;
    }
    auto adopted = std::make_unique<asio::posix::stream_descriptor>(dispatch::sharedContext());
    std::error_code error;
    adopted->assign(watch, error);
    if (error) {
      ::close(watch);
      setupError = error.value();
      return nullptr;
    }
    return adopted;
  }

  ~Core() { releaseDescriptor(); }

  // Runs `job` on the queue, from any thread.
  template <class Job>
  void post(Job job) {
    asio::post(queue->strand().executor, [self = shared_from_this(),
                                          job = std::move(job)]() mutable noexcept { job(*self); });
  }

  // Everything below runs on the queue.

  int refusal() const { return closing ? ECANCELED : setupError; }

  void startRead(std::size_t length, ReadHandler handler) {
    if (!handler) return;
    if (closing || setupError != 0) {
      handler(true, {}, refusal());
      return;
    }
    if (length == 0) {
      handler(true, {}, 0);
      return;
    }
    reads.push_back(PendingRead{std::move(handler), length});
    pumpReads();
  }

  // What the front read may still take in one call.
  std::size_t readStep() const { return std::min(kReadStep, reads.front().remaining); }

  void pumpReads() {
    if (readBusy) return;
    while (!reads.empty() && endOfInput) deliverRead(true, 0);
    if (reads.empty()) {
      finishIfIdle();
      return;
    }
    if (worker) {
      readBusy = true;
      worker->submit([self = shared_from_this(), descriptor = own, step = readStep()] {
        std::vector<std::uint8_t> buffer(step);
        const ssize_t count = retryingUntilReady(
            [&] { return dispatch::readSome(descriptor, false, buffer.data(), buffer.size()); },
            self->stopping);
        const int error = count < 0 ? errno : 0;
        buffer.resize(count > 0 ? static_cast<std::size_t>(count) : 0);
        self->post([count, error, buffer = std::move(buffer)](Core& core) mutable {
          core.readBusy = false;
          if (core.pending.empty()) {
            core.pending = std::move(buffer);
          } else {
            core.pending.insert(core.pending.end(), buffer.begin(), buffer.end());
          }
          core.readFinished(count, error);
        });
      });
      return;
    }
    // Straight into the bytes the next delivery hands over.
    if (pending.capacity() == 0) pending = ReadBuffers::shared().take();
    const std::size_t held = pending.size();
    pending.resize(held + readStep());
    const ssize_t count = dispatch::readSome(own, isSocket, pending.data() + held, readStep());
    pending.resize(held + (count > 0 ? static_cast<std::size_t>(count) : 0));
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      readBusy = true;
      readWatch->async_wait(
          asio::posix::stream_descriptor::wait_read,
          asio::bind_executor(queue->strand().executor,
                              [self = shared_from_this()](const std::error_code&) noexcept {
                                self->readBusy = false;
                                self->pumpReads();
                              }));
      return;
    }
    const int error = count < 0 ? errno : 0;
    readFinished(count, error);
  }

  // The bytes a read call added are already at the end of `pending`.
  void readFinished(ssize_t count, int error) {
    // After a stop the reads are gone, and whatever was read meanwhile is dropped with them.
    if (reads.empty()) {
      pending.clear();
      finishIfIdle();
      return;
    }
    if (count > 0) {
      auto& remaining = reads.front().remaining;
      if (remaining != kToTheEnd) remaining -= std::min(remaining, static_cast<std::size_t>(count));
      if (remaining == 0) {
        deliverRead(true, 0);
      } else if (pending.size() >= lowWater) {
        deliverRead(false, 0);
      }
    } else if (count == 0) {
      endOfInput = true;
      deliverRead(true, 0);
    } else {
      deliverRead(true, error);
    }
    // Through the queue, so that a close the handler asked for is seen before the next read.
    post([](Core& core) { core.pumpReads(); });
  }

  // Hands the pending bytes over. A buffer they fill well goes with them; a few bytes in a large
  // buffer are copied out instead, and the buffer is kept for the next read, so that what a
  // reader holds stays close to what it was sent.
  DispatchData takePending() {
    if (pending.size() * 4 >= pending.capacity()) {
      DispatchData data(std::move(pending));
      pending = {};
      return data;
    }
    auto data = DispatchData::copying(pending);
    pending.clear();
    return data;
  }

  void deliverRead(bool done, int error) {
    DispatchData data = takePending();
    if (!done) {
      reads.front().handler(false, std::move(data), 0);
      return;
    }
    auto handler = std::move(reads.front().handler);
    reads.pop_front();
    handler(true, std::move(data), error);
  }

  void startWrite(DispatchData data, WriteHandler handler) {
    if (closing || setupError != 0) {
      if (handler) handler(true, std::move(data), refusal());
      return;
    }
    writes.push_back(PendingWrite{std::move(data), 0, 0, std::move(handler)});
    pumpWrites();
  }

  void pumpWrites() {
    if (writeBusy) return;
    if (writes.empty()) {
      finishIfIdle();
      return;
    }
    const PendingWrite& current = writes.front();
    if (current.written >= current.data.size()) {
      completeWrite(0);
      post([](Core& core) { core.pumpWrites(); });
      return;
    }
    if (worker) {
      writeBusy = true;
      worker->submit([self = shared_from_this(), descriptor = own,
                      rest = current.data.subdata(current.written, kToTheEnd)]() mutable {
        const ssize_t count = retryingUntilReady(
            [&] {
              return dispatch::writeSome(descriptor, false, rest.bytes().data(), rest.size());
            },
            self->stopping);
        const int error = count < 0 ? errno : 0;
        // Let go of the bytes before the queue hears of it, so the write, once complete, holds them
        // alone.
        rest = DispatchData();
        self->post([count, error](Core& core) {
          core.writeBusy = false;
          core.writeFinished(count, error);
        });
      });
      return;
    }
    // A view rather than a share of the bytes, so that the write, once complete, holds them alone
    // and can give their buffer back.
    const auto rest = current.data.bytes().subspan(current.written);
    const ssize_t count = dispatch::writeSome(own, isSocket, rest.data(), rest.size());
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      writeBusy = true;
      // The watch is readable while the descriptor is writable.
      writeWatch->async_wait(
          asio::posix::stream_descriptor::wait_read,
          asio::bind_executor(queue->strand().executor,
                              [self = shared_from_this()](const std::error_code&) noexcept {
                                self->writeBusy = false;
                                self->pumpWrites();
                              }));
      return;
    }
    writeFinished(count, count < 0 ? errno : 0);
  }

  void writeFinished(ssize_t count, int error) {
    if (writes.empty()) {
      finishIfIdle();
      return;
    }
    PendingWrite& current = writes.front();
    if (count < 0) {
      completeWrite(error);
    } else {
      current.written += static_cast<std::size_t>(count);
      current.sinceReport += static_cast<std::size_t>(count);
      if (current.written >= current.data.size()) {
        completeWrite(0);
      } else if (current.sinceReport >= lowWater) {
        current.sinceReport = 0;
        if (current.handler)
          current.handler(false, current.data.subdata(current.written, kToTheEnd), 0);
      }
    }
    post([](Core& core) { core.pumpWrites(); });
  }

  void completeWrite(int error) {
    PendingWrite completed = std::move(writes.front());
    writes.pop_front();
    if (completed.handler) {
      completed.handler(true, completed.data.subdata(completed.written, kToTheEnd), error);
    }
    if (auto buffer = std::move(completed.data).releaseStorage()) {
      ReadBuffers::shared().give(std::move(*buffer));
    }
  }

  void startClose(bool stop) {
    closing = true;
    if (stop && !stopped) {
      stopped = true;
      stopping.store(true, std::memory_order_relaxed);
      // The waits end; their handlers find nothing left to do.
      for (auto* watch : {readWatch.get(), writeWatch.get()}) {
        std::error_code ignored;
        if (watch) watch->cancel(ignored);
      }
      auto abandonedReads = std::move(reads);
      reads.clear();
      auto abandonedWrites = std::move(writes);
      writes.clear();
      for (auto& read : abandonedReads) {
        read.handler(true, takePending(), ECANCELED);
      }
      for (auto& write : abandonedWrites) {
        if (write.handler)
          write.handler(true, write.data.subdata(write.written, kToTheEnd), ECANCELED);
      }
    }
    finishIfIdle();
  }

  void finishIfIdle() {
    if (finished || !closing || readBusy || writeBusy || !reads.empty() || !writes.empty()) return;
    finished = true;
    releaseDescriptor();
    auto handler = std::move(cleanup);
    cleanup = nullptr;
    if (handler) handler(setupError);
  }

  void releaseDescriptor() {
    for (auto* watch : {&readWatch, &writeWatch}) {
      // Through Asio, which takes the watch out of its epoll set before closing it.
      std::error_code ignored;
      if (*watch) (*watch)->close(ignored);
      watch->reset();
    }
    if (own >= 0 && flagsToRestore >= 0) ::fcntl(own, F_SETFL, flagsToRestore);
    flagsToRestore = -1;
    if (own >= 0) ::close(own);
    own = -1;
    if (worker) {
      worker->finish();
      worker.reset();
    }
  }

  struct PendingWrite {
    DispatchData data;
    std::size_t written = 0;
    std::size_t sinceReport = 0;
    WriteHandler handler;
  };

  const std::shared_ptr<DispatchQueue> queue;
  CleanupHandler cleanup;
  int setupError = 0;
  bool isSocket = false;
  // The channel's own descriptor: a private reopening or a duplicate of the caller's.
  int own = -1;
  // The caller's flags, when O_NONBLOCK had to be set on a description it shares.
  int flagsToRestore = -1;
  // Readiness of `own` for the reactor; or, for a descriptor it cannot watch, the worker.
  std::unique_ptr<asio::posix::stream_descriptor> readWatch;
  std::unique_ptr<asio::posix::stream_descriptor> writeWatch;
  std::shared_ptr<BlockingWorker> worker;
  std::atomic<bool> stopping = false;

  // Touched only on the queue.
  std::size_t lowWater = defaultLowWater;
  struct PendingRead {
    ReadHandler handler;
    // Bytes still to read before the read is done (kToTheEnd: until end of input).
    std::size_t remaining;
  };
  std::deque<PendingRead> reads;
  std::vector<std::uint8_t> pending;
  bool endOfInput = false;
  bool readBusy = false;
  std::deque<PendingWrite> writes;
  bool writeBusy = false;
  bool closing = false;
  bool stopped = false;
  bool finished = false;
};

std::shared_ptr<DispatchIO> DispatchIO::makeStream(int fileDescriptor,
                                                   std::shared_ptr<DispatchQueue> queue,
                                                   CleanupHandler cleanupHandler) {
  return std::make_shared<DispatchIO>(
      Passkey{},
      std::make_shared<Core>(fileDescriptor, std::move(queue), std::move(cleanupHandler)));
}

DispatchIO::DispatchIO(Passkey, std::shared_ptr<Core> core) : core_(std::move(core)) {}

DispatchIO::~DispatchIO() {
  core_->post([](Core& core) { core.startClose(false); });
}

void DispatchIO::setLowWater(std::size_t bytes) {
  core_->post([bytes](Core& core) { core.lowWater = std::max<std::size_t>(bytes, 1); });
}

void DispatchIO::read(ReadHandler handler) {
  read(kToTheEnd, std::move(handler));
}

void DispatchIO::read(std::size_t length, ReadHandler handler) {
  core_->post([length, handler = std::move(handler)](Core& core) mutable {
    core.startRead(length, std::move(handler));
  });
}

void DispatchIO::write(DispatchData data, WriteHandler handler) {
  core_->post([data = std::move(data), handler = std::move(handler)](Core& core) mutable {
    core.startWrite(std::move(data), std::move(handler));
  });
}

void DispatchIO::close(CloseFlags flags) {
  core_->post([stop = flags == CloseFlags::stop](Core& core) { core.startClose(stop); });
}

}  // namespace velloran
