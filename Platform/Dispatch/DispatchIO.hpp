#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "Platform/Dispatch/DispatchData.hpp"
#include "Platform/Dispatch/DispatchQueue.hpp"

namespace velloran {

// A stream I/O channel on a descriptor: reads until end of input and writes whole buffers in
// the background, delivering progress on a serial queue.
//
//   auto io = DispatchIO::makeStream(descriptor, queue, [descriptor](int) { ::close(descriptor);
//   }); io->setLowWater(1); io->read([](bool done, DispatchData data, int error) { ... });
//   io->write(DispatchData(std::move(bytes)), [](bool done, DispatchData remaining, int error) {
//   ... }); io->close(DispatchIO::CloseFlags::stop);
//
// Every handler runs on the channel's queue; calls may come from any thread and take effect in
// the order they are made.
//
// Reading: each read delivers the bytes as they arrive, once at least the low-water mark has
// gathered, with `done` false; the last delivery has `done` true and carries what is left: at
// end of input with error 0, on failure with the error number (ECONNRESET, ...), when stopped
// with ECANCELED. Reads run one after another; one made after end of input is done at once.
//
// Writing: writes are carried out in the order they were made, each whole before the next.
// While a write is under way its handler may hear of progress (`done` false, the bytes not yet
// written) each time at least the low-water mark has been written; it ends with `done` true and
// error 0 and no bytes left, or with an error number and the bytes that were not written. A
// write to a socket or pipe whose reader has gone fails with EPIPE; no SIGPIPE is raised.
//
// Closing: `close()` takes no more reads or writes (later ones end at once with ECANCELED) and
// lets those already made finish; `close(CloseFlags::stop)` also abandons them: they end with
// ECANCELED, a write with the bytes it did not write. Once no operation is left the channel
// lets go of the descriptor and runs the cleanup handler once, on the queue, after the last
// delivery. Its argument is 0, or the error that kept the channel from using the descriptor at
// all (then every operation ends with that error, EBADF for instance). Destroying the last
// reference to a channel closes it (without stop).
//
// The descriptor itself is never closed by the channel: whether to close it is the cleanup
// handler's decision (the owner of standard input and output leaves them open). Nor are the
// descriptor's flags changed where anyone else could see it:
// - sockets are used through recv/send with MSG_DONTWAIT and MSG_NOSIGNAL, in whatever mode
//   they are;
// - pipes, FIFOs and terminals (standard input and output, shared with the parent process) are
//   opened again through /proc/self/fd, and only that private file description is made
//   non-blocking. If that is impossible, O_NONBLOCK is set on the shared description for the
//   channel's lifetime and the original flags are put back before the cleanup handler runs;
// - descriptors the reactor cannot watch (regular files, block devices, /dev/null) are read and
//   written with plain blocking calls on a worker thread of the channel's own, delivering the
//   same way. A stop then takes effect once the call under way returns.
class DispatchIO {
 public:
  using CleanupHandler = std::function<void(int error)>;
  using ReadHandler = std::function<void(bool done, DispatchData data, int error)>;
  using WriteHandler = std::function<void(bool done, DispatchData remaining, int error)>;
  enum class CloseFlags { none, stop };

  // Before any low-water mark is set, reads deliver in steps of this size (or less at the end).
  static constexpr std::size_t defaultLowWater = 64 * 1024;

  static std::shared_ptr<DispatchIO> makeStream(int fileDescriptor,
                                                std::shared_ptr<DispatchQueue> queue,
                                                CleanupHandler cleanupHandler);

  // The least number of bytes a delivery that is not the last carries; 0 counts as 1.
  void setLowWater(std::size_t bytes);
  // Reads until end of input.
  void read(ReadHandler handler);
  // Reads `length` bytes, or fewer at end of input: the last delivery comes once they are all
  // read (error 0) and carries what is left of them. A reader that reads a bounded amount at a
  // time decides when to read more, which is how it stops a peer that sends faster than its
  // consumer takes.
  void read(std::size_t length, ReadHandler handler);
  void write(DispatchData data, WriteHandler handler);
  void close(CloseFlags flags = CloseFlags::none);

  ~DispatchIO();
  DispatchIO(const DispatchIO&) = delete;
  DispatchIO& operator=(const DispatchIO&) = delete;

  struct Core;

 private:
  struct Passkey {};

 public:
  DispatchIO(Passkey, std::shared_ptr<Core> core);

 private:
  const std::shared_ptr<Core> core_;
};

}  // namespace velloran
