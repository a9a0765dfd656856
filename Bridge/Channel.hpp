#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "Concurrency/AsyncStream.hpp"
#include "Concurrency/Task.hpp"
#include "Platform/Dispatch/DispatchIO.hpp"
#include "Platform/Dispatch/DispatchQueue.hpp"

namespace velloran {

// One descriptor as an asynchronous byte channel: reading gives a stream of byte chunks, writing
// hands over a whole buffer and resumes the writer once it is written. Every delivery runs on the
// channel's own serial queue.
//
//   auto channel = Channel::make(socket, true);
//   Channel::Chunks chunks(BufferingPolicy::unbounded(),
//                          [&](auto input) { channel->startReading(input); });
//   while (auto chunk = co_await chunks.next()) ...
//   co_await channel->write(frame(payload));
//
// A channel either owns its descriptor and closes it once the I/O channel has let go of it, or
// leaves it open: standard input and output are shared with the process that started us and are
// wrapped with `closesDescriptor` false. The channel is open until its chunk stream terminates
// (for any reason, end of input included) or the last reference to it goes away; later writes
// fail.
class Channel : public std::enable_shared_from_this<Channel> {
 public:
  using Chunk = std::vector<std::uint8_t>;
  // Ends normally at end of input or when the channel is closed, and with BridgeError system
  // ("Reading") when reading fails.
  using Chunks = AsyncThrowingStream<Chunk>;

  static std::shared_ptr<Channel> make(int fileDescriptor, bool closesDescriptor);

  // Reads the descriptor into `chunks` until end of input, a failure or closing; meant to be the
  // set-up of an unbounded chunk stream. Call it once per channel. However the stream
  // terminates, also when its consumer stops, the channel is closed with the stop flag; the
  // stream keeps the channel alive until then.
  void startReading(Chunks::Continuation chunks);

  // Reads with back-pressure: see ChannelInput, which calls this.
  struct ReadBudget;
  void startReading(Chunks::Continuation chunks, std::shared_ptr<ReadBudget> budget);

  // Writes all of `bytes`, after every write made before it. Throws BridgeError system
  // ("Writing") with the error number: EPIPE when the peer has gone (no signal is raised),
  // ECANCELED when the channel was closed first. Cancelling the writer's task doesn't cut the
  // wait short: a write under way always runs to its end.
  Task<void> write(std::vector<std::uint8_t> bytes);

  const std::shared_ptr<DispatchIO>& io() const { return io_; }
  const std::shared_ptr<DispatchQueue>& queue() const { return queue_; }

  // Closes the I/O channel with the stop flag: pending reads and writes are abandoned.
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

 private:
  struct Passkey {};

 public:
  Channel(Passkey, int fileDescriptor, bool closesDescriptor);

 private:
  // Reads as much as the budget has room for, then reads on or stops.
  void readWithin(Chunks::Continuation chunks, std::shared_ptr<ReadBudget> budget);

  std::shared_ptr<DispatchQueue> queue_;
  std::shared_ptr<DispatchIO> io_;
};

// What a channel receives, read with back-pressure: reading stops while more than `limit` bytes
// have arrived and not yet been taken with next(), and goes on as they are taken, so a peer that
// sends faster than its consumer reads waits in its own socket buffer instead of our memory. The
// bytes come out whole and in order. A chunk source for FrameReader; one task reads it.
//
//   FrameReader frames(ChannelInput(channel, 2 * maximumFrameLength), maximumFrameLength);
class ChannelInput {
 public:
  ChannelInput(const std::shared_ptr<Channel>& channel, std::size_t limit);

  // The next chunk, none at the end of input; throws BridgeError system ("Reading").
  Task<std::optional<Channel::Chunk>> next();

 private:
  std::shared_ptr<Channel::ReadBudget> budget_;
  Channel::Chunks chunks_;
};

}  // namespace velloran
