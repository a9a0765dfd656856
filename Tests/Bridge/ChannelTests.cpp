/*
 * Checks Channel, which wraps one file descriptor. Its reading side hands non-empty byte chunks to
 * a Chunks stream until end of input or a BridgeError, and each write resumes its caller once all
 * its bytes are out. The tests connect channels to socket pairs or pipes from the dispatch
 * fixtures and drive coroutines with the fixture's run. They watch the other end through a raw
 * descriptor whose reads poll with a time limit. With true as the second argument to
 * Channel::make, the channel closes its descriptor when it ends. With false, as used for standard
 * input and output, the descriptor stays open. Failures are compared as BridgeError::system values
 * holding the operation name and errno.
 */
#include "Bridge/Channel.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "Bridge/BridgeError.hpp"
#include "Concurrency/AsyncStream.hpp"
#include "Concurrency/Task.hpp"
#include "Tests/Concurrency/ConcurrencyFixture.hpp"
#include "Tests/Dispatch/DescriptorFixtures.hpp"

namespace velloran::channeltests {
namespace {

using Bytes = std::vector<std::uint8_t>;
using dispatchtest::EndsKind;
using dispatchtest::makeEnds;
using dispatchtest::UniqueFd;

Bytes bytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

void sendAll(int descriptor, const Bytes& data) {
  // A short write fails the test, so the peer sees either all the bytes or a test failure. The
  // ASSERT only returns from this helper.
  ASSERT_EQ(::write(descriptor, data.data(), data.size()), static_cast<ssize_t>(data.size()));
}

// Reads until end of input; false when it doesn't come (the limit only keeps a broken build
// from hanging the run).
bool readToEnd(int descriptor, Bytes* received = nullptr) {
  std::uint8_t buffer[64 * 1024];
  while (true) {
    pollfd ready{descriptor, POLLIN, 0};
    // Each wait is limited to 30 seconds. A timeout (0) or a poll error (-1) both yield false.
    if (::poll(&ready, 1, 30'000) != 1) return false;
    const auto count = ::read(descriptor, buffer, sizeof buffer);
    if (count < 0) return false;
    // A zero-byte read is end of input, which comes only once every write end is closed.
    if (count == 0) return true;
    if (received) received->insert(received->end(), buffer, buffer + count);
  }
}

// Holds the concatenated bytes, and the BridgeError if the stream threw one.
struct Reading {
  Bytes bytes;
  std::optional<BridgeError> failure;
};

// Reads a channel's chunk stream to its end.
Task<Reading> readAll(std::shared_ptr<Channel> channel) {
  // The start callback captures the local pointer by reference and hands the stream's continuation
  // to startReading while the pointer still holds the channel.
  Channel::Chunks chunks(BufferingPolicy::unbounded(), [&](Channel::Chunks::Continuation input) {
    channel->startReading(input);
  });
  channel.reset();  // the stream keeps the channel alive
  Reading reading;
  try {
    // A clean end yields an empty optional. A read failure is thrown as BridgeError and caught
    // below.
    while (auto chunk = co_await chunks.next()) {
      EXPECT_FALSE(chunk->empty()) << "empty chunks are not handed out";
      reading.bytes.insert(reading.bytes.end(), chunk->begin(), chunk->end());
    }
  } catch (const BridgeError& error) {
    reading.failure = error;
  }
  co_return reading;
}

class ChannelTest : public testing::ConcurrencyTest {};

TEST_F(ChannelTest, ReadsEveryChunkUntilThePeerClosesAndThenClosesItsDescriptor) {
  auto ends = makeEnds(EndsKind::socketPair);
  // release() moves ownership of the reader end into the channel, so the UniqueFd no longer closes
  // it.
  auto channel = Channel::make(ends.reader.release(), true);
  // The writer end moves into the thread, so its close after the two writes gives the channel end
  // of input.
  std::thread peer([writer = std::move(ends.writer)] {
    sendAll(writer.get(), bytes("abc"));
    sendAll(writer.get(), bytes("def"));
  });  // the peer's end closes when the thread is done
  const auto reading = run(readAll(std::move(channel)));
  peer.join();
  // The two writes may arrive as one chunk or two, so only their concatenation is compared.
  EXPECT_EQ(reading.bytes, bytes("abcdef"));
  EXPECT_FALSE(reading.failure);
}

TEST_F(ChannelTest, AReadFailureEndsTheStreamWithTheReadingError) {
  // A Unix socket closed with unread bytes resets its peer.
  auto ends = makeEnds(EndsKind::socketPair);
  // The bytes are written on the reader's end, so they sit unread at the writer's end. Closing the
  // writer's end then resets the reader.
  sendAll(ends.reader.get(), bytes("never read"));
  auto channel = Channel::make(ends.reader.release(), true);
  ends.writer.reset();
  const auto reading = run(readAll(std::move(channel)));
  // The error names the operation that failed and carries the reset's errno.
  EXPECT_EQ(reading.failure, BridgeError::system("Reading", ECONNRESET));
}

TEST_F(ChannelTest, AConsumerThatStopsClosesTheChannelWithoutAnError) {
  auto ends = makeEnds(EndsKind::socketPair);
  auto channel = Channel::make(ends.reader.release(), true);
  // Keeps the raw peer descriptor while its UniqueFd still owns it and keeps it open.
  const int peer = ends.writer.get();
  run([&]() -> Task<void> {
    Channel::Chunks chunks(BufferingPolicy::unbounded(), [&](Channel::Chunks::Continuation input) {
      channel->startReading(input);
    });
    sendAll(peer, bytes("hello"));
    // After one chunk the coroutine returns, destroying the stream while the peer can still send.
    const auto first = co_await chunks.next();
    EXPECT_EQ(first, bytes("hello"));
  }());  // the consumer end goes away with more input still to come
  // With the consumer and the last pointer gone, the channel closes its descriptor. This makes
  // readToEnd see end of input instead of timing out.
  channel.reset();
  EXPECT_TRUE(readToEnd(peer)) << "the channel closed its descriptor";
}

TEST_F(ChannelTest, WritesCompleteInOrderEachResumingOnceWhenAllItsBytesAreWritten) {
  auto ends = makeEnds(EndsKind::socketPair);
  auto channel = Channel::make(ends.writer.release(), true);
  // Far more than the socket buffer holds, so the write is carried out in many steps.
  Bytes large(4 * 1024 * 1024);
  for (std::size_t index = 0; index < large.size(); ++index) {
    // Truncating index * 7 to a byte gives a pattern that repeats every 256 bytes, so a lost,
    // repeated or reordered block changes the bytes compared.
    large[index] = static_cast<std::uint8_t>(index * 7);
  }
  Bytes received;
  // Reading on another thread drains the socket buffer while the channel writes; without it the
  // large write could not finish.
  auto reader =
      std::async(std::launch::async, [&] { return readToEnd(ends.reader.get(), &received); });
  run([&]() -> Task<void> {
    // Each co_await resumes only after all of that write's bytes are out, so the three writes
    // reach the peer in this order.
    co_await channel->write(bytes("first "));
    co_await channel->write(large);
    co_await channel->write(bytes(" last"));
  }());
  // Releasing the channel closes the writer end, which lets the reader thread see end of input and
  // return true.
  channel.reset();
  ASSERT_TRUE(reader.get());
  Bytes expected = bytes("first ");
  expected.insert(expected.end(), large.begin(), large.end());
  const auto last = bytes(" last");
  expected.insert(expected.end(), last.begin(), last.end());
  EXPECT_EQ(received, expected);
}

class ChannelWriteFailureTest : public ChannelTest,
                                public ::testing::WithParamInterface<EndsKind> {};

// Runs once for a pipe and once for a socket pair. In both, the write fails with EPIPE and no
// SIGPIPE stops the test process.
TEST_P(ChannelWriteFailureTest, WritingToAGonePeerFailsWithEPIPEAndNoSignal) {
  auto ends = makeEnds(GetParam());
  auto channel = Channel::make(ends.writer.release(), true);
  // The reading end is closed before anything is written.
  ends.reader.reset();
  const auto failure = run([&]() -> Task<std::optional<BridgeError>> {
    try {
      co_await channel->write(bytes("nobody listens"));
    } catch (const BridgeError& error) {
      co_return error;
    }
    co_return std::nullopt;
  }());
  EXPECT_EQ(failure, BridgeError::system("Writing", EPIPE));
}

// kindName turns each parameter into a readable test name.
INSTANTIATE_TEST_SUITE_P(Ends, ChannelWriteFailureTest,
                         ::testing::Values(EndsKind::pipe, EndsKind::socketPair),
                         [](const auto& test) { return dispatchtest::kindName(test.param); });

// Once the read stream has reached end of input, the channel is closed, and a later write fails
// with ECANCELED.
TEST_F(ChannelTest, WritesAfterTheChannelClosedFail) {
  auto ends = makeEnds(EndsKind::socketPair);
  auto channel = Channel::make(ends.reader.release(), true);
  ends.writer.reset();
  const auto failure = run([&]() -> Task<std::optional<BridgeError>> {
    {
      Channel::Chunks chunks(
          BufferingPolicy::unbounded(),
          [&](Channel::Chunks::Continuation input) { channel->startReading(input); });
      // The writer end is already closed, so the stream ends without a single chunk.
      while (co_await chunks.next()) {
        ADD_FAILURE() << "no input was sent";
      }
    }
    try {
      co_await channel->write(bytes("too late"));
    } catch (const BridgeError& error) {
      co_return error;
    }
    co_return std::nullopt;
  }());
  EXPECT_EQ(failure, BridgeError::system("Writing", ECANCELED));
}

// Returns 0 when fstat fails. Otherwise the inode identifies the pipe, so equal values mean the
// same open pipe.
ino_t inodeOf(int descriptor) {
  struct stat status {};
  if (::fstat(descriptor, &status) != 0) return 0;
  return status.st_ino;
}

// Puts `replacement` at `target` (standard input or output) for the object's life.
class Substitute {
 public:
  // dup keeps the original descriptor for the destructor. Flushing first keeps buffered stdout
  // text from being written into the replacement.
  Substitute(int target, int replacement) : target_(target), saved_(::dup(target)) {
    std::fflush(stdout);
    ::dup2(replacement, target);
  }
  // Flushes text written to the replacement, then puts the saved descriptor back. dup2 closes the
  // replacement's copy at the target.
  ~Substitute() {
    std::fflush(stdout);
    ::dup2(saved_.get(), target_);
  }

 private:
  int target_;
  // Closes the saved duplicate when the substitute ends.
  UniqueFd saved_;
};

TEST_F(ChannelTest, StandardInputAndOutputStayOpenAfterTheirChannelsEnd) {
  auto input = makeEnds(EndsKind::pipe);
  auto output = makeEnds(EndsKind::pipe);
  // Inodes are taken before the swap so they can identify the pipes later through descriptors 0
  // and 1.
  const ino_t inputPipe = inodeOf(input.reader.get());
  const ino_t outputPipe = inodeOf(output.writer.get());
  std::shared_ptr<DispatchQueue> inputQueue;
  std::shared_ptr<DispatchQueue> outputQueue;
  Reading reading;
  {
    const Substitute standardInput(0, input.reader.get());
    const Substitute standardOutput(1, output.writer.get());
    // After these resets, descriptors 0 and 1 are the only holders of these pipe ends here. If a
    // channel closed them, the inode checks below would fail.
    input.reader.reset();
    output.writer.reset();

    sendAll(input.writer.get(), bytes("from the browser"));
    // Closing the write end lets the read end after exactly these bytes.
    input.writer.reset();
    // false keeps the channels from closing descriptors 0 and 1.
    auto in = Channel::make(0, false);
    auto out = Channel::make(1, false);
    // The queues are kept because the channels themselves are released below.
    inputQueue = in->queue();
    outputQueue = out->queue();
    reading = run(readAll(std::move(in)));
    run([&]() -> Task<void> { co_await out->write(bytes("to the browser")); }());
    out.reset();
    // Closing and the cleanup run on the channels' queues; once these are empty both are done.
    for (int round = 0; round < 3; ++round) {
      dispatchtest::drain(*inputQueue);
      dispatchtest::drain(*outputQueue);
    }
    EXPECT_EQ(inodeOf(0), inputPipe) << "standard input is still the same open pipe";
    EXPECT_EQ(inodeOf(1), outputPipe) << "standard output is still the same open pipe";
  }
  EXPECT_EQ(reading.bytes, bytes("from the browser"));
  EXPECT_FALSE(reading.failure);
  Bytes written;
  // Leaving the scope restored descriptor 1, closing the last write end of the output pipe, so
  // this read reaches end of input.
  ASSERT_TRUE(readToEnd(output.reader.get(), &written));
  EXPECT_EQ(written, bytes("to the browser"));
}

}  // namespace
}  // namespace velloran::channeltests
