/*
 * Exercises DispatchIO stream channels over pipes, socket pairs, regular files, /dev/null and a
 * closed descriptor, along with how DispatchData shares byte buffers. Each test makes a channel on
 * a descriptor the test owns, with a serial queue on which the handlers run, records deliveries in
 * a ReadRecord, CleanupRecord or Journal, and waits on their promises through arrives. Handlers
 * touch these records on the queue, so the test reads them only after a promise is ready or the
 * queue is drained. The tests check that a channel leaves its descriptor open and its file status
 * flags unchanged.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <numeric>
#include <string>
#include <vector>

#include "Platform/Dispatch/DispatchIO.hpp"
#include "Tests/Dispatch/DescriptorFixtures.hpp"

namespace velloran::dispatchiotests {
namespace {

using dispatchtest::arrives;
using dispatchtest::drain;
using dispatchtest::EndsKind;
using dispatchtest::eventually;
using dispatchtest::isOpen;
using dispatchtest::makeEnds;
using dispatchtest::UniqueFd;

// Neighbouring bytes differ, and the index / 251 term shifts the values so they do not simply
// repeat every 256 bytes, so a dropped or misplaced chunk shows in a comparison. For seed 3, index
// 0 gives 3, index 1 gives 10, and index 251 gives 3 + 1757 + 1 = 1761, which wraps to 225.
std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t index = 0; index < size; ++index) {
    bytes[index] = static_cast<std::uint8_t>(seed + index * 7 + index / 251);
  }
  return bytes;
}

std::vector<std::uint8_t> bytesOf(const std::string& text) {
  return {text.begin(), text.end()};
}

// Loops because a pipe or socket may take only part of the buffer; ASSERT_GT returns only from
// this helper, so a failed write ends the loop but not the test.
void writeAll(int descriptor, const std::vector<std::uint8_t>& bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t count = ::write(descriptor, bytes.data() + written, bytes.size() - written);
    ASSERT_GT(count, 0);
    written += static_cast<std::size_t>(count);
  }
}

// Keeps reading until size bytes have come or a read returns end of input or an error, and then
// returns only what arrived, so a short result fails the comparison.
std::vector<std::uint8_t> readExactly(int descriptor, std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t count = ::read(descriptor, bytes.data() + done, size - done);
    if (count <= 0) break;
    done += static_cast<std::size_t>(count);
  }
  bytes.resize(done);
  return bytes;
}

// Everything one read delivered. Deliveries run one at a time on the channel's queue; the test
// looks at the record only once `finished` is ready.
struct ReadRecord {
  std::vector<std::vector<std::uint8_t>> chunks;  // the data of every delivery, the last included
  // One flag per delivery, in step with chunks.
  std::vector<bool> doneFlags;
  // Stays -1 until the done delivery stores its error number.
  int error = -1;
  // Set once any delivery runs off the channel's queue, and never cleared.
  bool offQueue = false;
  // Fulfilled by the done delivery; a second done delivery would make set_value throw.
  std::promise<void> finished;

  // Captures this, so the record must outlive every delivery; the queue is kept so the handler can
  // ask whether it is running on it.
  DispatchIO::ReadHandler handler(std::shared_ptr<DispatchQueue> queue) {
    return [this, queue](bool done, DispatchData data, int errorNumber) {
      offQueue = offQueue || !queue->isCurrent();
      chunks.push_back(data.toVector());
      doneFlags.push_back(done);
      if (done) {
        error = errorNumber;
        finished.set_value();
      }
    };
  }

  // Every chunk joined in delivery order, for comparison with what was written.
  std::vector<std::uint8_t> all() const {
    std::vector<std::uint8_t> joined;
    for (const auto& chunk : chunks) joined.insert(joined.end(), chunk.begin(), chunk.end());
    return joined;
  }
};

// A cleanup handler that remembers its error and runs only once.
struct CleanupRecord {
  // Atomic because the test reads it without knowing whether the cleanup has run.
  std::atomic<int> calls = 0;
  int error = -1;
  bool offQueue = false;
  std::promise<void> finished;

  DispatchIO::CleanupHandler handler(std::shared_ptr<DispatchQueue> queue) {
    return [this, queue](int errorNumber) {
      offQueue = !queue->isCurrent();
      error = errorNumber;
      // Only the first call fulfils the promise, so a second cleanup is counted instead of
      // throwing.
      if (calls.fetch_add(1) == 0) finished.set_value();
    };
  }
};

// Each test in this suite runs once with a pipe and once with a socket pair.
class DispatchIOEndsTests : public ::testing::TestWithParam<EndsKind> {};

// Reads three writes, over 300 KiB in all, until the writer closes, and checks that every byte
// arrives in order, exactly one delivery is done, and only the last may be empty. The descriptor's
// file status flags are compared during the read and after cleanup, and the descriptor is still
// open at the end.
TEST_P(DispatchIOEndsTests, DeliversUntilEndOfInputAndLeavesTheDescriptorAlone) {
  auto ends = makeEnds(GetParam());
  const int flagsBefore = ::fcntl(ends.reader.get(), F_GETFL);
  const auto queue = DispatchQueue::make("app.corbelwick.velloran.channel");
  CleanupRecord cleanup;
  auto io = DispatchIO::makeStream(ends.reader.get(), queue, cleanup.handler(queue));
  // A low-water mark of 1 lets each delivery carry whatever has arrived.
  io->setLowWater(1);
  ReadRecord record;
  int flagsWhileReading = -1;
  auto deliver = record.handler(queue);
  io->read([&](bool done, DispatchData data, int error) {
    // Sampled at the first delivery, while the read is in progress; the check below requires these
    // flags to match the ones from before the read.
    if (flagsWhileReading == -1) flagsWhileReading = ::fcntl(ends.reader.get(), F_GETFL);
    deliver(done, std::move(data), error);
  });

  const auto large = pattern(300 * 1024, 3);
  std::vector<std::uint8_t> sent;
  for (const auto& piece : {bytesOf("hello"), bytesOf(" world"), large}) {
    writeAll(ends.writer.get(), piece);
    sent.insert(sent.end(), piece.begin(), piece.end());
  }
  // Closing the only write end gives the reader end of input, which ends the read with done.
  ends.writer.reset();
  auto finished = record.finished.get_future();
  ASSERT_TRUE(arrives(finished));

  EXPECT_EQ(record.error, 0);
  EXPECT_EQ(record.all(), sent);
  ASSERT_FALSE(record.doneFlags.empty());
  EXPECT_EQ(std::count(record.doneFlags.begin(), record.doneFlags.end(), true), 1);
  EXPECT_TRUE(record.doneFlags.back());
  for (std::size_t index = 0; index + 1 < record.chunks.size(); ++index) {
    EXPECT_FALSE(record.chunks[index].empty()) << "delivery " << index;
  }
  EXPECT_FALSE(record.offQueue);
  EXPECT_EQ(flagsWhileReading, flagsBefore) << "the caller's file description stays as it was";

  // A read after end of input is done at once.
  ReadRecord again;
  io->read(again.handler(queue));
  auto againFinished = again.finished.get_future();
  ASSERT_TRUE(arrives(againFinished));
  // A single delivery: done, with no data and error 0.
  EXPECT_EQ(again.chunks, (std::vector<std::vector<std::uint8_t>>{{}}));
  EXPECT_EQ(again.error, 0);

  EXPECT_EQ(cleanup.calls.load(), 0) << "no cleanup before the channel is closed";
  // Cleanup runs only after close.
  io->close();
  auto cleaned = cleanup.finished.get_future();
  ASSERT_TRUE(arrives(cleaned));
  // Dropping the last reference after close must not run cleanup again; draining the queue lets
  // any second call happen before the count is checked.
  io.reset();
  drain(*queue);
  EXPECT_EQ(cleanup.calls.load(), 1);
  EXPECT_EQ(cleanup.error, 0);
  EXPECT_FALSE(cleanup.offQueue);
  EXPECT_TRUE(isOpen(ends.reader.get())) << "closing the descriptor is the owner's decision";
  EXPECT_EQ(::fcntl(ends.reader.get(), F_GETFL), flagsBefore);
}

// Five writes, four over 1 MiB with a small one among them, go through one channel while the test
// reads the other end; each must complete in submission order with nothing left, and each partial
// report's remaining bytes must be the unwritten tail of its payload.
TEST_P(DispatchIOEndsTests, WritesCompleteInSubmissionOrderThroughPartialWrites) {
  auto ends = makeEnds(GetParam());
  const int flagsBefore = ::fcntl(ends.writer.get(), F_GETFL);
  const auto queue = DispatchQueue::make("app.corbelwick.velloran.channel");
  CleanupRecord cleanup;
  auto io = DispatchIO::makeStream(ends.writer.get(), queue, cleanup.handler(queue));
  io->setLowWater(1);

  // Each payload is far larger than a pipe's or socket's buffer, so the writes take several
  // steps while the reader below drains the other end.
  std::vector<std::vector<std::uint8_t>> payloads;
  for (std::uint8_t seed = 0; seed < 4; ++seed)
    payloads.push_back(pattern(1024 * 1024 + seed, seed));
  // At index 2, so completion order 0 to 4 also shows the small write waiting for the large one
  // before it.
  payloads.insert(payloads.begin() + 2, bytesOf("a small one in between"));
  struct Progress {
    std::vector<std::size_t> remaining;  // of every delivery
    int error = -1;
    bool done = false;
  };
  std::vector<Progress> progress(payloads.size());  // touched only on the queue
  std::vector<std::size_t> completionOrder;
  std::promise<void> firstProgress;
  std::promise<void> allWritten;
  for (std::size_t index = 0; index < payloads.size(); ++index) {
    io->write(DispatchData(payloads[index]),
              [&, index](bool done, DispatchData remaining, int error) {
                auto& entry = progress[index];
                EXPECT_FALSE(entry.done) << "no delivery after the last";
                entry.remaining.push_back(remaining.size());
                // The first partial report from payload 0 means the buffer is full, and only then
                // does the test begin reading.
                if (index == 0 && entry.remaining.size() == 1 && !done) firstProgress.set_value();
                if (!remaining.empty()) {
                  const auto& payload = payloads[index];
                  // The remaining bytes must equal the last remaining.size() bytes of the payload.
                  EXPECT_TRUE(std::equal(remaining.bytes().begin(), remaining.bytes().end(),
                                         payload.end() - static_cast<long>(remaining.size())));
                }
                // Partial reports only record progress; the done report stores the error and the
                // completion order.
                if (!done) return;
                entry.done = true;
                entry.error = error;
                completionOrder.push_back(index);
                // Set once all five writes are done; the handlers run one at a time on the queue,
                // so the vector needs no lock.
                if (completionOrder.size() == payloads.size()) allWritten.set_value();
              });
  }
  std::vector<std::uint8_t> expected;
  for (const auto& payload : payloads)
    expected.insert(expected.end(), payload.begin(), payload.end());
  // Nothing is read until the first write has filled the pipe or socket buffer and said so.
  auto progressed = firstProgress.get_future();
  ASSERT_TRUE(arrives(progressed));
  // Reads the total of all payloads in one go, which lets the channel finish every write.
  const auto received = readExactly(ends.reader.get(), expected.size());
  auto written = allWritten.get_future();
  ASSERT_TRUE(arrives(written));
  EXPECT_TRUE(received == expected) << "the bytes arrive whole and in order";

  std::vector<std::size_t> inOrder(payloads.size());
  std::iota(inOrder.begin(), inOrder.end(), 0);
  EXPECT_EQ(completionOrder, inOrder);
  for (std::size_t index = 0; index < payloads.size(); ++index) {
    const auto& entry = progress[index];
    EXPECT_EQ(entry.error, 0);
    EXPECT_EQ(entry.remaining.back(), 0u);
    // Read backwards the sizes may only grow, so each report has no more left than the one before.
    EXPECT_TRUE(std::is_sorted(entry.remaining.rbegin(), entry.remaining.rend()));
  }
  EXPECT_EQ(::fcntl(ends.writer.get(), F_GETFL), flagsBefore);
  io.reset();  // the last reference closes the channel
  auto cleaned = cleanup.finished.get_future();
  ASSERT_TRUE(arrives(cleaned));
  EXPECT_TRUE(isOpen(ends.writer.get()));
}

// Four 3-byte pieces are written one at a time, the channel catching up after each. With a
// low-water mark of 1 each piece is its own delivery and end of input brings an empty done; with 8
// the first delivery waits for 9 bytes and the last 3 come with done; with 100 all 12 come only at
// end of input.
TEST_P(DispatchIOEndsTests, HoldsDataBackUntilTheLowWaterMark) {
  struct Case {
    std::size_t lowWater;
    std::vector<std::pair<std::size_t, bool>> deliveries;  // size and done flag
  };
  const std::vector<Case> cases = {
      {1, {{3, false}, {3, false}, {3, false}, {3, false}, {0, true}}},
      {8, {{9, false}, {3, true}}},
      {100, {{12, true}}},
  };
  for (const auto& [lowWater, expected] : cases) {
    SCOPED_TRACE("low-water mark " + std::to_string(lowWater));
    auto ends = makeEnds(GetParam());
    const auto queue = DispatchQueue::make("app.corbelwick.velloran.channel");
    // This channel is given no cleanup handler.
    auto io = DispatchIO::makeStream(ends.reader.get(), queue, nullptr);
    io->setLowWater(lowWater);
    ReadRecord record;
    io->read(record.handler(queue));
    for (int piece = 0; piece < 4; ++piece) {
      ASSERT_EQ(::write(ends.writer.get(), "abc", 3), 3);
      // The channel has taken the piece off the descriptor before the next one comes. A socket
      // looks empty as soon as a receive has begun, and that receive takes whatever else has
      // arrived meanwhile, so the queue is drained too: the receive runs in one of its jobs.
      ASSERT_TRUE(eventually([&] { return dispatchtest::unread(ends.reader.get()) == 0; }));
      drain(*queue);
    }
    // End of input sends whatever is held below the mark, together with the done flag.
    ends.writer.reset();
    auto finished = record.finished.get_future();
    ASSERT_TRUE(arrives(finished));
    std::vector<std::pair<std::size_t, bool>> seen;
    for (std::size_t index = 0; index < record.chunks.size(); ++index) {
      seen.emplace_back(record.chunks[index].size(), record.doneFlags[index]);
    }
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(record.all(), bytesOf("abcabcabcabc"));
  }
}

// A SIGPIPE handler that only counts, installed for one test.
std::atomic<int> pipeSignals = 0;

// Swaps in the counting handler for the object's lifetime and puts the previous disposition back
// on destruction; the count is reset after the handler is in place.
class CountingSigpipe {
 public:
  CountingSigpipe() {
    struct sigaction counting {};
    // A lambda without captures converts to the plain function pointer sa_handler takes.
    counting.sa_handler = [](int) { pipeSignals.fetch_add(1); };
    sigemptyset(&counting.sa_mask);
    ::sigaction(SIGPIPE, &counting, &previous_);
    pipeSignals = 0;
  }
  ~CountingSigpipe() { ::sigaction(SIGPIPE, &previous_, nullptr); }

 private:
  struct sigaction previous_ {};
};

// With the reader already closed, two writes each end with EPIPE and the whole payload still
// remaining, and the counting handler sees no SIGPIPE.
TEST_P(DispatchIOEndsTests, WritingToAGonePeerFailsWithEpipeAndNoSignal) {
  CountingSigpipe counter;
  auto ends = makeEnds(GetParam());
  ends.reader.reset();
  const auto queue = DispatchQueue::make("app.corbelwick.velloran.channel");
  auto io = DispatchIO::makeStream(ends.writer.get(), queue, nullptr);
  const auto payload = bytesOf("a frame for nobody");
  // Twice, so the second write is also checked after the first has failed.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::promise<std::pair<int, DispatchData>> result;
    io->write(DispatchData(payload), [&](bool done, DispatchData remaining, int error) {
      if (done) result.set_value({error, remaining});
    });
    auto future = result.get_future();
    ASSERT_TRUE(arrives(future));
    const auto [error, remaining] = future.get();
    EXPECT_EQ(error, EPIPE);
    EXPECT_EQ(remaining, DispatchData(payload)) << "nothing was written";
  }
  EXPECT_EQ(pipeSignals.load(), 0);
}

// The name function gives the instances the suffixes Pipe and SocketPair.
INSTANTIATE_TEST_SUITE_P(Kinds, DispatchIOEndsTests,
                         ::testing::Values(EndsKind::pipe, EndsKind::socketPair),
                         [](const auto& parameter) {
                           return dispatchtest::kindName(parameter.param);
                         });

// What happened to a channel, in order, as seen from its queue.
struct Journal {
  std::vector<std::string> entries;  // touched only on the queue
  // Fulfilled by the cleanup; a second cleanup call would throw.
  std::promise<void> cleaned;

  DispatchIO::CleanupHandler cleanup() {
    return [this](int error) {
      entries.push_back("cleanup " + std::to_string(error));
      cleaned.set_value();
    };
  }
};

// takeVector moves the buffer out only when this DispatchData is its only holder; when a copy or a
// subrange shares the buffer, the caller gets a copy and the other holder keeps its bytes.
TEST(DispatchDataTests, TakingTheBytesMovesTheBufferOnlyFromItsSoleHolder) {
  std::vector<std::uint8_t> bytes{1, 2, 3, 4};
  const auto* buffer = bytes.data();
  DispatchData alone(std::move(bytes));
  // alone is the only holder, so the vector comes back with the same data pointer.
  const auto taken = std::move(alone).takeVector();
  EXPECT_EQ(taken.data(), buffer) << "moved, not copied";
  EXPECT_TRUE(alone.empty());

  const DispatchData shared(std::vector<std::uint8_t>{1, 2, 3, 4});
  // holder is a copy of shared or a subrange of it, so either way the buffer has more than one
  // holder.
  for (auto holder : {shared, shared.subdata(1, 2)}) {
    const auto expected = holder.toVector();
    // releaseStorage on a temporary copy gives nullopt while the storage is shared.
    EXPECT_EQ(DispatchData(holder).releaseStorage(), std::nullopt);
    EXPECT_EQ(std::move(holder).takeVector(), expected) << "a copy";
    EXPECT_EQ(shared.size(), 4u) << "the other holder keeps its bytes";
  }
}

// A socket-pair channel with a pending read and a write that has filled the buffer is closed with
// stop: both end with ECANCELED before the cleanup, which reports 0, and a write after close fails
// at once with its payload untouched.
TEST(DispatchIOTests, CloseWithStopAbandonsPendingReadsAndWrites) {
  auto ends = makeEnds(EndsKind::socketPair);
  const auto queue = DispatchQueue::make("app.corbelwick.velloran.channel");
  Journal journal;
  auto io = DispatchIO::makeStream(ends.reader.get(), queue, journal.cleanup());
  io->setLowWater(1);
  io->read([&](bool done, DispatchData data, int error) {
    journal.entries.push_back("read " + std::to_string(done) + " " + std::to_string(data.size()) +
                              " " + std::to_string(error));
  });
  // Nobody reads the other end, so this write can never finish.
  const auto payload = pattern(8 * 1024 * 1024, 9);
  // An 8 MiB payload is more than the socket buffer takes, so the write stays partly done.
  std::promise<void> started;
  bool reportedStart = false;
  DispatchData left;
  io->write(DispatchData(payload), [&](bool done, DispatchData remaining, int error) {
    if (!done) {
      // Only the first partial report fulfils the promise; later ones just return.
      if (!reportedStart) started.set_value();
      reportedStart = true;
      return;
    }
    // The remaining data at the done report is what the stop abandoned.
    left = remaining;
    journal.entries.push_back("write " + std::to_string(error));
  });
  auto startedFuture = started.get_future();
  ASSERT_TRUE(arrives(startedFuture));

  io->close(DispatchIO::CloseFlags::stop);
  auto cleaned = journal.cleaned.get_future();
  ASSERT_TRUE(arrives(cleaned));
  // After cleanup a write is refused at once: done, all 8 bytes left, ECANCELED.
  io->write(DispatchData(bytesOf("too late")), [&](bool done, DispatchData remaining, int error) {
    journal.entries.push_back("late write " + std::to_string(done) + " " +
                              std::to_string(remaining.size()) + " " + std::to_string(error));
  });
  drain(*queue);
  const std::string canceled = std::to_string(ECANCELED);
  EXPECT_EQ(journal.entries, (std::vector<std::string>{"read 1 0 " + canceled, "write " + canceled,
                                                       "cleanup 0", "late write 1 8 " + canceled}));
  EXPECT_GT(left.size(), 0u);
  EXPECT_LT(left.size(), payload.size());
  // What was abandoned is exactly the payload's tail, so the part already written was a prefix.
  EXPECT_EQ(left, DispatchData(payload).subdata(payload.size() - left.size(), left.size()));
  EXPECT_TRUE(isOpen(ends.reader.get()));
}

// A plain close lets the pending write finish and the read run to end of input, while a read made
// after close is canceled at once; the cleanup comes only after both.
TEST(DispatchIOTests, PlainCloseLetsPendingWorkFinishBeforeTheCleanup) {
  auto ends = makeEnds(EndsKind::socketPair);
  const auto queue = DispatchQueue::make("app.corbelwick.velloran.channel");
  Journal journal;
  auto io = DispatchIO::makeStream(ends.reader.get(), queue, journal.cleanup());
  io->setLowWater(1);
  std::vector<std::uint8_t> received;
  io->read([&](bool done, DispatchData data, int error) {
    const auto bytes = data.bytes();
    received.insert(received.end(), bytes.begin(), bytes.end());
    if (done) journal.entries.push_back("read " + std::to_string(error));
  });
  const auto payload = pattern(1024 * 1024, 5);
  io->write(DispatchData(payload), [&](bool done, DispatchData, int error) {
    if (done) journal.entries.push_back("write " + std::to_string(error));
  });
  // Close comes before the peer has read anything, so both operations are still pending.
  io->close();
  io->read([&](bool done, DispatchData, int error) {
    journal.entries.push_back("late read " + std::to_string(done) + " " + std::to_string(error));
  });
  // Draining lets the late read's cancellation run before the peer acts, so its entry comes first
  // in the journal.
  drain(*queue);

  // The peer takes the whole payload, answers and hangs up.
  EXPECT_TRUE(readExactly(ends.writer.get(), payload.size()) == payload);
  writeAll(ends.writer.get(), bytesOf("bye"));
  // The hang-up gives the read end of input after the three bytes.
  ends.writer.reset();
  auto cleaned = journal.cleaned.get_future();
  ASSERT_TRUE(arrives(cleaned));
  drain(*queue);
  EXPECT_EQ(journal.entries, (std::vector<std::string>{"late read 1 " + std::to_string(ECANCELED),
                                                       "write 0", "read 0", "cleanup 0"}));
  // Only the peer's reply reaches the read.
  EXPECT_EQ(received, bytesOf("bye"));
}

// A regular file is written through one channel and read back through another, with handlers still
// running on the queue; both writes end with nothing left and error 0, and the read returns every
// byte.
TEST(DispatchIOTests, RegularFilesAreReadAndWrittenOnAWorker) {
  char pathTemplate[] = "/tmp/velloran-io-file-XXXXXX";
  // mkstemp fills in the XXXXXX and opens the file for reading and writing; this UniqueFd owns the
  // descriptor.
  UniqueFd file(::mkstemp(pathTemplate));
  ASSERT_GE(file.get(), 0);
  const std::string path = pathTemplate;
  const auto queue = DispatchQueue::make("app.corbelwick.velloran.channel");

  // Written through a channel...
  const auto first = pattern(200 * 1024, 1);
  const auto second = bytesOf("and the tail");
  {
    Journal journal;
    auto io = DispatchIO::makeStream(file.get(), queue, journal.cleanup());
    for (const auto* payload : {&first, &second}) {
      io->write(DispatchData(*payload), [&](bool done, DispatchData remaining, int error) {
        if (done)
          journal.entries.push_back("write " + std::to_string(remaining.size()) + " " +
                                    std::to_string(error));
      });
    }
    io->close();
    auto cleaned = journal.cleaned.get_future();
    ASSERT_TRUE(arrives(cleaned));
    // Each done write reports 0 bytes left and error 0, and the cleanup follows them.
    EXPECT_EQ(journal.entries, (std::vector<std::string>{"write 0 0", "write 0 0", "cleanup 0"}));
  }
  std::vector<std::uint8_t> expected = first;
  expected.insert(expected.end(), second.begin(), second.end());

  // ...and read back through another, as standard input redirected from a file would be.
  UniqueFd input(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ::unlink(path.c_str());
  ASSERT_GE(input.get(), 0);
  CleanupRecord cleanup;
  auto io = DispatchIO::makeStream(input.get(), queue, cleanup.handler(queue));
  io->setLowWater(1);
  ReadRecord record;
  io->read(record.handler(queue));
  auto finished = record.finished.get_future();
  ASSERT_TRUE(arrives(finished));
  EXPECT_EQ(record.error, 0);
  EXPECT_TRUE(record.all() == expected);
  EXPECT_FALSE(record.offQueue);
  // The read has already ended, so stop has nothing to cancel; the cleanup still runs and the
  // descriptor stays open.
  io->close(DispatchIO::CloseFlags::stop);
  auto cleaned = cleanup.finished.get_future();
  ASSERT_TRUE(arrives(cleaned));
  EXPECT_TRUE(isOpen(input.get()));

  // /dev/null cannot be watched either: at once at its end.
  UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  // This channel has no cleanup handler.
  auto nullIO = DispatchIO::makeStream(null.get(), queue, nullptr);
  ReadRecord nothing;
  nullIO->read(nothing.handler(queue));
  auto nothingFinished = nothing.finished.get_future();
  ASSERT_TRUE(arrives(nothingFinished));
  EXPECT_EQ(nothing.error, 0);
  EXPECT_TRUE(nothing.all().empty());
}

// Both ends of the pipe are closed before the channel is made, so read fails with EBADF, the write
// fails with its one byte left, and the cleanup reports EBADF when the last reference goes.
TEST(DispatchIOTests, ABadDescriptorFailsEveryOperation) {
  int descriptors[2];
  ASSERT_EQ(::pipe(descriptors), 0);
  ::close(descriptors[0]);
  ::close(descriptors[1]);
  const auto queue = DispatchQueue::make("app.corbelwick.velloran.channel");
  Journal journal;
  auto io = DispatchIO::makeStream(descriptors[0], queue, journal.cleanup());
  io->read([&](bool done, DispatchData, int error) {
    journal.entries.push_back("read " + std::to_string(done) + " " + std::to_string(error));
  });
  io->write(DispatchData(bytesOf("x")), [&](bool done, DispatchData remaining, int error) {
    journal.entries.push_back("write " + std::to_string(done) + " " +
                              std::to_string(remaining.size()) + " " + std::to_string(error));
  });
  // Dropping the only reference closes the channel and runs the cleanup.
  io.reset();
  auto cleaned = journal.cleaned.get_future();
  ASSERT_TRUE(arrives(cleaned));
  const std::string bad = std::to_string(EBADF);
  EXPECT_EQ(journal.entries,
            (std::vector<std::string>{"read 1 " + bad, "write 1 1 " + bad, "cleanup " + bad}));
}

// subdata clips the length to what is left: from offset 8 a length of 100 gives the two bytes 89,
// and offset 10 or length 0 gives nothing. A subrange of a subrange counts from its own start: (2,
// 6) gives 234567, and (1, 2) of that gives 34.
TEST(DispatchDataTests, SharesBytesAcrossCopiesAndSubranges) {
  const DispatchData data(bytesOf("0123456789"));
  EXPECT_EQ(data.size(), 10u);
  EXPECT_EQ(data.subdata(4, 3), DispatchData(bytesOf("456")));
  EXPECT_EQ(data.subdata(8, 100), DispatchData(bytesOf("89")));
  EXPECT_TRUE(data.subdata(10, 1).empty());
  EXPECT_TRUE(data.subdata(3, 0).empty());
  EXPECT_EQ(data.subdata(2, 6).subdata(1, 2).toVector(), bytesOf("34"));
  // copying makes a buffer of its own from a view, and equality compares the bytes.
  EXPECT_EQ(DispatchData::copying(data.bytes()), data);
  // A default DispatchData equals one built from an empty vector.
  EXPECT_EQ(DispatchData(), DispatchData(std::vector<std::uint8_t>{}));
}

}  // namespace
}  // namespace velloran::dispatchiotests
