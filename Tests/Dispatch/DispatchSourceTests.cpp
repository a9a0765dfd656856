/*
 * Tests read sources that watch a descriptor and run handlers on a dispatch queue. They cover
 * pipes, socket pairs, listening sockets and regular files. A source is made suspended, fires
 * level-triggered while its descriptor stays readable, reports an estimate through `data`, and
 * counts nested suspensions. It runs its cancel handler exactly once, on the queue, after any
 * running event handler. That holds whether it is cancelled, cancelled while suspended, or
 * released. Helpers from the descriptor fixtures create descriptor ends, wait for futures, and
 * drain queues. One test exhausts the process's descriptors to check that a source without a watch
 * does not spin, and a death test checks that over-resuming aborts.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Dispatch/DispatchSource.hpp"
#include "Tests/Dispatch/DescriptorFixtures.hpp"

namespace velloran {
namespace {

using namespace std::chrono_literals;
using dispatchtest::arrives;
using dispatchtest::drain;
using dispatchtest::EndsKind;
using dispatchtest::makeEnds;
using dispatchtest::UniqueFd;

// What a source's handlers did, in order (each handler appends from the queue).
struct Journal {
  // Handlers append from the queue while the test thread takes snapshots, so both sides lock.
  std::mutex mutex;
  std::vector<std::string> entries;
  void add(std::string entry) {
    std::lock_guard lock(mutex);
    entries.push_back(std::move(entry));
  }
  // Returns a copy made under the lock, so the caller compares without holding it.
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return entries;
  }
};

TEST(DispatchSourceTests, KeepsFiringWhileTheDescriptorStaysReadable) {
  auto ends = makeEnds(EndsKind::pipe);
  ASSERT_EQ(::write(ends.writer.get(), "x", 1), 1);
  // Recorded so the end of the test can check the source left the descriptor's flags as they were.
  const int flagsBefore = ::fcntl(ends.reader.get(), F_GETFL);
  const auto queue = DispatchQueue::make("source");
  auto source = DispatchSource::makeRead(ends.reader.get(), queue);
  int calls = 0;  // touched only on the queue
  std::vector<std::size_t> estimates;
  // Becomes false as soon as any handler call runs off the queue.
  bool alwaysOnQueue = true;
  std::promise<void> consumed;
  source->setEventHandler([&] {
    alwaysOnQueue = alwaysOnQueue && queue->isCurrent();
    estimates.push_back(source->data());
    // Left unread twice: a level-triggered source calls again all the same.
    if (++calls == 3) {
      char byte = 0;
      EXPECT_EQ(::read(ends.reader.get(), &byte, 1), 1);
      consumed.set_value();
    }
  });
  std::promise<int> cancelled;
  source->setCancelHandler([&] { cancelled.set_value(calls); });

  // Flushing the queue before `resume` shows no event handler was queued while the source was
  // suspended.
  drain(*queue);
  EXPECT_EQ(calls, 0) << "a source is made suspended";
  source->resume();
  auto consumedFuture = consumed.get_future();
  ASSERT_TRUE(arrives(consumedFuture));
  source->cancel();
  auto cancelledFuture = cancelled.get_future();
  ASSERT_TRUE(arrives(cancelledFuture));
  // The cancel handler reports `calls`, so 3 also shows nothing fired between the read and the
  // cancel.
  EXPECT_EQ(cancelledFuture.get(), 3);
  EXPECT_TRUE(alwaysOnQueue);
  // The single byte stays unread until the third call, so each estimate is 1.
  EXPECT_EQ(estimates, (std::vector<std::size_t>{1, 1, 1}));
  EXPECT_TRUE(dispatchtest::isOpen(ends.reader.get())) << "the source never closes the descriptor";
  EXPECT_EQ(::fcntl(ends.reader.get(), F_GETFL), flagsBefore) << "nor changes its flags";
}

TEST(DispatchSourceTests, SuspensionsAreCountedAndADelayedResumeRestartsEvents) {
  auto ends = makeEnds(EndsKind::socketPair);
  ASSERT_EQ(::write(ends.writer.get(), "x", 1), 1);  // never read: the source stays readable
  const auto queue = DispatchQueue::make("source");
  auto source = DispatchSource::makeRead(ends.reader.get(), queue);
  Journal journal;
  int events = 0;  // touched only on the queue
  std::promise<void> firstEvent;
  std::promise<void> cancelled;
  source->setEventHandler([&] {
    ++events;
    journal.add("event " + std::to_string(events));
    if (events == 1) {
      // Two suspensions here raise the count to 2. Events stay off until the test resumes twice.
      source->suspend();
      source->suspend();
      firstEvent.set_value();
    } else if (events == 2) {
      // The accept loop's pause: suspend now, resume from the queue a little later.
      source->suspend();
      // The resume runs as a separate queue job 1ms later, so the journal places "resume" between
      // events 2 and 3.
      queue->asyncAfter(1ms, [&] {
        journal.add("resume");
        source->resume();
      });
    } else {
      // Cancelling from inside the handler: the cancel handler still runs after this handler
      // returns.
      source->cancel();
    }
  });
  source->setCancelHandler([&] {
    journal.add("cancel");
    cancelled.set_value();
  });

  source->resume();
  auto first = firstEvent.get_future();
  ASSERT_TRUE(arrives(first));
  // The count drops from 2 to 1, so no event may fire. The two drains give a stray event time to
  // reach the journal.
  source->resume();  // one suspension is left
  drain(*queue);
  drain(*queue);
  EXPECT_EQ(journal.snapshot(), (std::vector<std::string>{"event 1"}));
  // The count reaches 0 and events restart. Event 2 suspends and schedules the resume, and event 3
  // cancels.
  source->resume();
  auto done = cancelled.get_future();
  ASSERT_TRUE(arrives(done));
  drain(*queue);
  EXPECT_EQ(journal.snapshot(),
            (std::vector<std::string>{"event 1", "event 2", "resume", "event 3", "cancel"}));
}

TEST(DispatchSourceTests, CancelRunsItsHandlerOnceAfterTheRunningEventHandler) {
  auto ends = makeEnds(EndsKind::pipe);
  ASSERT_EQ(::write(ends.writer.get(), "x", 1), 1);
  const auto queue = DispatchQueue::make("source");
  auto source = DispatchSource::makeRead(ends.reader.get(), queue);
  Journal journal;
  std::promise<void> entered;
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  std::atomic<int> events = 0;
  // Only the first call blocks on the gate. The byte is never read, so later calls could come and
  // are only counted.
  source->setEventHandler([&, opened] {
    if (events.fetch_add(1) == 0) {
      entered.set_value();
      opened.wait();
      journal.add("event ends");
    }
  });
  std::promise<void> cancelled;
  source->setCancelHandler([&] {
    journal.add(queue->isCurrent() ? "cancel on queue" : "cancel elsewhere");
    cancelled.set_value();
  });
  source->resume();
  auto enteredFuture = entered.get_future();
  ASSERT_TRUE(arrives(enteredFuture));

  // Cancelling twice while the event handler is blocked. The second call must not queue another
  // cancel handler.
  source->cancel();
  source->cancel();
  EXPECT_TRUE(source->isCancelled());
  // The pipe is still readable, so any later rise in `events` would be an event handler started
  // after cancel.
  const int eventsAtCancel = events.load();
  gate.set_value();
  auto cancelledFuture = cancelled.get_future();
  ASSERT_TRUE(arrives(cancelledFuture));
  // Two drains let a duplicate cancel handler, if queued, show up in the journal before the check.
  drain(*queue);
  drain(*queue);
  // "cancel on queue" after "event ends": the cancel handler waited for the running event handler
  // and ran on the queue.
  EXPECT_EQ(journal.snapshot(), (std::vector<std::string>{"event ends", "cancel on queue"}));
  EXPECT_EQ(events.load(), eventsAtCancel) << "no event handler starts after cancel";
}

// Ways a source can end without ever firing; each must still run its cancel handler once.
enum class Ending { cancelWhileSuspended, lastReferenceDropped };

class DispatchSourceEndingTests : public ::testing::TestWithParam<Ending> {};

TEST_P(DispatchSourceEndingTests, RunsTheCancelHandlerOnce) {
  auto ends = makeEnds(EndsKind::pipe);
  const auto queue = DispatchQueue::make("source");
  auto source = DispatchSource::makeRead(ends.reader.get(), queue);
  std::atomic<int> cancels = 0;
  std::promise<void> cancelled;
  source->setEventHandler([] { ADD_FAILURE() << "no event was due"; });
  source->setCancelHandler([&] {
    // Every call is counted, but only the first sets the promise, since setting it twice would
    // throw.
    if (cancels.fetch_add(1) == 0) cancelled.set_value();
  });
  if (GetParam() == Ending::cancelWhileSuspended) {
    source->cancel();
    // The write makes the descriptor readable, so the event handler's failure would catch any
    // firing after cancel.
    ASSERT_EQ(::write(ends.writer.get(), "x", 1), 1);
    source->resume();  // a delayed resume arriving after the cancel is harmless
  } else {
    // The only reference is released without a cancel call. The cancel handler must still run, and
    // what it captures by reference is still alive here.
    source.reset();
  }
  auto done = cancelled.get_future();
  ASSERT_TRUE(arrives(done));
  // Draining first lets a second cancel handler run before the count is checked.
  drain(*queue);
  EXPECT_EQ(cancels.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Endings, DispatchSourceEndingTests,
                         ::testing::Values(Ending::cancelWhileSuspended,
                                           Ending::lastReferenceDropped));

TEST(DispatchSourceTests, AcceptsEveryPendingConnectionOfAListeningSocket) {
  // `mkdtemp` replaces the `XXXXXX` in place, so the array then holds the created folder's path.
  char folderTemplate[] = "/tmp/velloran-source-XXXXXX";
  ASSERT_NE(::mkdtemp(folderTemplate), nullptr);
  const std::filesystem::path folder = folderTemplate;
  const std::string path = (folder / "bridge.sock").string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copying at most size − 1 bytes into the zeroed struct keeps `sun_path` terminated even if the
  // path is cut short.
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  const auto* generic = reinterpret_cast<const sockaddr*>(&address);

  // Non-blocking, so the accept loop ends with `EAGAIN` instead of blocking the queue.
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(::bind(listener, generic, sizeof(address)), 0);
  ASSERT_EQ(::listen(listener, 128), 0);
  std::vector<UniqueFd> clients;
  // All three connects are expected to succeed before any accept runs, so they wait in the
  // listener's backlog of 128.
  for (int index = 0; index < 3; ++index) {
    clients.emplace_back(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(clients.back().get(), generic, sizeof(address)), 0);
  }

  const auto queue = DispatchQueue::make("app.corbelwick.velloran.listener");
  auto source = DispatchSource::makeRead(listener, queue);
  std::vector<UniqueFd> accepted;  // touched only on the queue
  std::vector<std::size_t> estimates;
  std::promise<void> allAccepted;
  source->setEventHandler([&] {
    estimates.push_back(source->data());
    // Accepts until the listener has nothing pending, so one handler run takes every waiting
    // connection.
    for (;;) {
      const int connection = ::accept(listener, nullptr, nullptr);
      if (connection < 0) {
        EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
        break;
      }
      accepted.emplace_back(connection);
    }
    // Fires only when all three came in the first run. A second run would make `estimates` longer
    // than one.
    if (accepted.size() == 3 && estimates.size() == 1) allAccepted.set_value();
  });
  std::promise<void> closed;
  // The source never closes its descriptor, so the listener is closed and its socket file removed
  // here, once the source has ended.
  source->setCancelHandler([&] {
    ::close(listener);
    ::unlink(path.c_str());
    closed.set_value();
  });
  source->resume();
  auto acceptedFuture = allAccepted.get_future();
  ASSERT_TRUE(arrives(acceptedFuture));
  source->cancel();
  auto closedFuture = closed.get_future();
  ASSERT_TRUE(arrives(closedFuture));
  EXPECT_EQ(estimates, (std::vector<std::size_t>{1})) << "all three in one run, then EAGAIN";
  EXPECT_FALSE(std::filesystem::exists(path));

  // The listener's number, free again, is watched afresh by a new source.
  auto ends = makeEnds(EndsKind::pipe);
  auto next = DispatchSource::makeRead(ends.reader.get(), queue);
  std::promise<void> fired;
  std::atomic<bool> once = false;
  next->setEventHandler([&] {
    if (!once.exchange(true)) fired.set_value();
    // The byte is never read, so the handler suspends to stop level-triggered repeats. `once`
    // guards the promise against a second set.
    next->suspend();
  });
  next->resume();
  ASSERT_EQ(::write(ends.writer.get(), "x", 1), 1);
  auto firedFuture = fired.get_future();
  EXPECT_TRUE(arrives(firedFuture));
  next->cancel();
  drain(*queue);
  std::filesystem::remove_all(folder);
}

TEST(DispatchSourceTests, ARegularFileIsAlwaysReadable) {
  char pathTemplate[] = "/tmp/velloran-source-file-XXXXXX";
  // Unlinking right away leaves the file reachable only through this descriptor.
  UniqueFd file(::mkstemp(pathTemplate));
  ASSERT_GE(file.get(), 0);
  ::unlink(pathTemplate);
  ASSERT_EQ(::write(file.get(), "0123456789", 10), 10);
  // 10 bytes written with the offset moved to 4, so 10 − 4 = 6 bytes remain to read.
  ASSERT_EQ(::lseek(file.get(), 4, SEEK_SET), 4);

  const auto queue = DispatchQueue::make("source");
  auto source = DispatchSource::makeRead(file.get(), queue);
  std::promise<std::size_t> estimate;
  source->setEventHandler([&] {
    estimate.set_value(source->data());
    // Cancelling inside the handler keeps a second call from setting the promise twice.
    source->cancel();
  });
  std::promise<void> cancelled;
  source->setCancelHandler([&] { cancelled.set_value(); });
  source->resume();
  auto estimateFuture = estimate.get_future();
  ASSERT_TRUE(arrives(estimateFuture));
  EXPECT_EQ(estimateFuture.get(), 6u) << "the bytes from the file offset to the end";
  auto cancelledFuture = cancelled.get_future();
  EXPECT_TRUE(arrives(cancelledFuture));
}

// Runs `make` while this process has no descriptor left to open, then gives them back.
template <class Make>
auto withoutFreeDescriptors(Make make) {
  rlimit original{};
  EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  // A low limit keeps the number of fillers small.
  int highest = 0;
  // Finds the highest open descriptor number by listing `/proc/self/fd`.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  }
  rlimit lowered = original;
  // Never raises the limit. For example, a highest descriptor of 9 gives a limit of 25, so about
  // 16 fillers use up the rest.
  lowered.rlim_cur = std::min<rlim_t>(original.rlim_cur, static_cast<rlim_t>(highest) + 16);
  EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::vector<UniqueFd> fillers;
  // Each `dup` fills the lowest free number until the limit refuses. `UniqueFd` owns each filler,
  // so `clear` closes them all.
  for (int filler = ::dup(0); filler >= 0; filler = ::dup(0)) fillers.emplace_back(filler);
  // `EMFILE` confirms the loop stopped because of the lowered limit, not some other failure.
  EXPECT_EQ(errno, EMFILE);
  auto made = make();
  // The fillers are closed and the limit restored before returning, so later code has descriptors
  // again.
  fillers.clear();
  EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
  return made;
}

// Without a descriptor for its watch, a source can't wait for readiness. It must not take the
// descriptor for always readable and spin: it runs its handler only while the descriptor is
// readable and makes its watch once descriptors are free again.
TEST(DispatchSourceTests, ASourceThatCantWatchItsDescriptorDoesNotSpin) {
  auto ends = makeEnds(EndsKind::socketPair);
  const auto queue = DispatchQueue::make("source");
  // The shared reactor exists before descriptors run out.
  drain(*queue);
  // The source is made while no descriptor is free, so it cannot set up its watch at creation.
  auto source =
      withoutFreeDescriptors([&] { return DispatchSource::makeRead(ends.reader.get(), queue); });
  std::atomic<int> calls = 0;
  std::promise<void> readable;
  source->setEventHandler([&] {
    ++calls;
    char byte = 0;
    if (::recv(ends.reader.get(), &byte, 1, MSG_DONTWAIT) == 1 && byte == 'x') readable.set_value();
  });
  source->resume();
  // Nothing to read: a spinning source would call its handler many thousands of times meanwhile.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(calls.load(), 0) << "the handler ran with nothing to read";

  // `MSG_DONTWAIT` in the handler keeps `recv` from blocking the queue when nothing is there.
  ASSERT_EQ(::send(ends.writer.get(), "x", 1, 0), 1);
  auto readableFuture = readable.get_future();
  ASSERT_TRUE(arrives(readableFuture));
  // Exactly one call: once the byte is read nothing is left, so a second call would mean spinning.
  EXPECT_EQ(calls.load(), 1);
  source->cancel();
  drain(*queue);
}

TEST(DispatchSourceDeathTests, ResumingMoreOftenThanSuspendingEndsTheProgram) {
  // Queue worker threads exist, and the threadsafe style runs the death statement in a fresh run
  // of the test binary.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A new source starts with one suspension. The first `resume` clears it and the second drops
  // below zero, which must end the program with this message.
  EXPECT_DEATH(
      {
        auto ends = makeEnds(EndsKind::pipe);
        auto source = DispatchSource::makeRead(ends.reader.get(), DispatchQueue::make("source"));
        source->resume();
        source->resume();
      },
      "resumed more often than it was suspended");
}

}  // namespace
}  // namespace velloran
