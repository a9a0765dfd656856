#include "Bridge/BridgeServer.hpp"

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "Bridge/BridgeError.hpp"
#include "Bridge/Frame.hpp"
#include "Bridge/Messages.hpp"
#include "Bridge/PeerRequirement.hpp"
#include "Bridge/Sockets.hpp"
#include "Concurrency/Clock.hpp"
#include "Concurrency/Executor.hpp"
#include "Concurrency/Task.hpp"
#include "Platform/Foundation/LogCapture.hpp"
#include "Platform/Foundation/URL.hpp"
#include "Tests/Bridge/HostEnd.hpp"
#include "Tests/Dispatch/DescriptorFixtures.hpp"
#include "Tests/Support/LogMessages.hpp"

namespace velloran {
namespace {

using namespace bridgetest;

Bytes hostHello(std::string_view browser, std::int64_t version = 1) {
  return HostHello{version, std::string(browser)}.jsonData();
}

// What the handler sends back for a tabs message.
AppMessage answer() {
  return AppMessage::gains({TabGain{3, 0.25}});
}

// What the handler saw, for every connection it was given.
struct Sessions {
  struct Session {
    std::vector<ExtensionMessage> messages;
    std::optional<std::string> failure;
    bool ended = false;
  };

  std::vector<std::string> browsers() const {
    std::lock_guard lock(mutex);
    std::vector<std::string> result;
    for (const auto& [browser, session] : byBrowser) result.push_back(browser);
    return result;
  }
  std::optional<Session> session(const std::string& browser) const {
    std::lock_guard lock(mutex);
    const auto found = byBrowser.find(browser);
    if (found == byBrowser.end()) return std::nullopt;
    return found->second;
  }
  bool hasEnded(const std::string& browser) const {
    const auto found = session(browser);
    return found && found->ended;
  }

  mutable std::mutex mutex;
  std::map<std::string, Session> byBrowser;
  std::atomic<int> running{0};
};

// Reads every message of a session until its input ends, answers the first tabs message with
// gains, and records what happened.
BridgeServer::Handler recordingHandler(std::shared_ptr<Sessions> sessions) {
  return [sessions](BrowserSession session) -> Task<void> {
    const std::string browser = session.browser;
    {
      std::lock_guard lock(sessions->mutex);
      sessions->byBrowser[browser];
    }
    ++sessions->running;
    try {
      while (auto message = co_await session.messages.next()) {
        const bool isTabs = message->is<ExtensionMessage::Tabs>();
        {
          std::lock_guard lock(sessions->mutex);
          sessions->byBrowser[browser].messages.push_back(*message);
        }
        if (isTabs) {
          const auto reply = answer();
          co_await session.sender.send(reply);
        }
      }
    } catch (const std::exception& error) {
      std::lock_guard lock(sessions->mutex);
      sessions->byBrowser[browser].failure = error.what();
    }
    --sessions->running;
    std::lock_guard lock(sessions->mutex);
    sessions->byBrowser[browser].ended = true;
  };
}

// Holds the peer checks that wait at it until it opens (a minute at most, so that a failing test
// ends), counting them.
struct CheckGate {
  void wait() {
    ++waiting;
    std::unique_lock lock(mutex);
    opened.wait_for(lock, std::chrono::seconds(60), [&] { return isOpen; });
  }
  void open() {
    std::lock_guard lock(mutex);
    isOpen = true;
    opened.notify_all();
  }

  std::mutex mutex;
  std::condition_variable opened;
  bool isOpen = false;
  std::atomic<int> waiting = 0;
};

class BridgeServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char folder[] = "/tmp/velloran-server-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    folder_ = folder;
    socketURL = URL::fileURL(folder_ + "/bridge.sock");
  }
  void TearDown() override {
    stop();
    std::filesystem::remove_all(folder_);
  }

  // Starts serving on the shared pool with a peer check that admits everyone unless told not to.
  void start(
      BridgeServer::Handler handler, BridgeServer::PeerCheck admits = [](int) { return true; },
      HostLimits limits = {}) {
    server.emplace(socketURL, std::move(admits), limits);
    running.emplace(spawn(globalExecutor(), server->run(std::move(handler))));
  }
  // Cancels the server's task and waits for it to end.
  void stop() {
    if (!running) return;
    running->cancel();
    EXPECT_TRUE(eventually([&] { return running->isDone(); }));
    running.reset();
    // The listener is torn down on its own queue as accepting stops.
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(socketURL.path()); }));
  }

  std::vector<LogRecord> records() const { return capture.records(); }
  std::vector<std::string> messages(LogLevel level) const {
    std::vector<std::string> result;
    for (const auto& record : capture.records()) {
      EXPECT_EQ(record.category, "BrowserBridge");
      if (record.level == level) result.push_back(record.message);
    }
    return result;
  }
  bool logged(std::size_t count) const {
    return eventually([&] { return capture.records().size() >= count; });
  }

  LogCapture capture;
  URL socketURL = URL::fileURL("/");
  std::shared_ptr<Sessions> sessions = std::make_shared<Sessions>();
  std::optional<BridgeServer> server;
  std::optional<TaskHandle<void>> running;

 private:
  std::string folder_;
};

TEST_F(BridgeServerTest, AHelloAndTabsInOneWriteReachTheHandlerWhichCanAnswer) {
  start(recordingHandler(sessions));
  Host host(socketURL);
  const auto tabs = R"({"type":"tabs","tabs":[{"id":7,"windowId":2,"title":"Radio"}]})";
  host.send(concat({frame(hostHello("com.google.Chrome")), framed(tabs)}));
  EXPECT_EQ(host.readFrame(), frame(answer().jsonData()));
  host.finishSending();
  EXPECT_EQ(host.readToEnd(), Bytes{})
      << "the server closes the connection once the handler returns";
  ASSERT_TRUE(logged(2));
  const auto session = sessions->session("com.google.Chrome");
  ASSERT_TRUE(session);
  EXPECT_EQ(session->messages,
            std::vector<ExtensionMessage>{ExtensionMessage::decode(bytes(tabs))});
  EXPECT_FALSE(session->failure) << *session->failure;
  EXPECT_EQ(messages(LogLevel::info), (std::vector<std::string>{"com.google.Chrome connected",
                                                                "com.google.Chrome disconnected"}));
  EXPECT_EQ(messages(LogLevel::error), std::vector<std::string>{});
}

TEST_F(BridgeServerTest, FramesSplitAcrossWritesAreReassembled) {
  start(recordingHandler(sessions));
  Host host(socketURL);
  const auto stream =
      concat({frame(hostHello("com.brave.Browser")), framed(R"({"type":"hello","protocol":1})"),
              framed(R"({"type":"ping"})")});
  // The length field split 1 + 3, then pieces that straddle every frame boundary.
  for (const auto& [from, to] : std::vector<std::pair<std::size_t, std::size_t>>{
           {0, 1}, {1, 4}, {4, 20}, {20, stream.size() - 5}, {stream.size() - 5, stream.size()}}) {
    host.send(Bytes(stream.begin() + from, stream.begin() + to));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  host.finishSending();
  ASSERT_TRUE(host.readToEnd());
  ASSERT_TRUE(eventually([&] { return sessions->hasEnded("com.brave.Browser"); }));
  EXPECT_EQ(sessions->session("com.brave.Browser")->messages,
            (std::vector<ExtensionMessage>{ExtensionMessage::hello(1),
                                           ExtensionMessage::unknown("ping")}));
}

struct RefusedGreeting {
  std::string name;
  Bytes sent;
  // The whole error record; none where only its start is fixed.
  std::optional<std::string> logged;
};

class BridgeServerGreetingTest : public BridgeServerTest,
                                 public ::testing::WithParamInterface<RefusedGreeting> {};

TEST_P(BridgeServerGreetingTest, AFirstFrameThatIsNoAcceptableHelloEndsTheConnection) {
  start(recordingHandler(sessions));
  Host host(socketURL);
  host.send(GetParam().sent);
  // The host keeps its end open: the server must end the connection by itself.
  const bool truncates = GetParam().name == "Truncated";
  if (truncates) host.finishSending();
  EXPECT_TRUE(host.isClosedByServer());
  ASSERT_TRUE(logged(1));
  const auto errors = messages(LogLevel::error);
  ASSERT_EQ(errors.size(), 1u);
  if (GetParam().logged) {
    EXPECT_EQ(errors[0], *GetParam().logged);
  } else {
    EXPECT_TRUE(errors[0].starts_with("A browser connection failed: ")) << errors[0];
  }
  EXPECT_EQ(messages(LogLevel::info), std::vector<std::string>{});
  EXPECT_TRUE(sessions->browsers().empty()) << "the handler was never called";
}

INSTANTIATE_TEST_SUITE_P(
    Refused, BridgeServerGreetingTest,
    ::testing::Values(
        RefusedGreeting{"ExtensionHello",
                        framed(R"({"type":"hello","protocol":1,"browser":"com.google.Chrome"})"),
                        "A browser connection failed: Unexpected message hello"},
        RefusedGreeting{"ProtocolZero", frame(hostHello("com.google.Chrome", 0)),
                        "A browser connection failed: Protocol version 0 is no longer supported"},
        RefusedGreeting{"NegativeProtocol", frame(hostHello("com.google.Chrome", -4)),
                        "A browser connection failed: Protocol version -4 is no longer supported"},
        // Refused on its length alone: the payload never comes.
        RefusedGreeting{"TooLong", lengthField(8'388'609),
                        "A browser connection failed: A frame of 8388609 bytes is too long"},
        RefusedGreeting{"Truncated", concat({lengthField(40), bytes("{\"type\"")}),
                        "A browser connection failed: The stream ended in the middle of a frame"},
        RefusedGreeting{"NotJSON", framed("host, please"), std::nullopt},
        RefusedGreeting{"NoBrowser", framed(R"({"type":"host","protocol":1})"), std::nullopt}),
    [](const auto& test) { return test.param.name; });

TEST_F(BridgeServerTest, HellosOfProtocolOneAndAboveAreAcceptedUpToTheLargestFrame) {
  start(recordingHandler(sessions));
  // The largest hello the server takes: padded with JSON white space to exactly 8 MiB.
  Bytes largest = hostHello("org.chromium.Largest", 1);
  largest.resize(maximumFrameLength, ' ');
  const std::vector<std::pair<std::string, Bytes>> hellos{
      {"org.chromium.One", hostHello("org.chromium.One", 1)},
      {"org.chromium.Two", hostHello("org.chromium.Two", 2)},
      {"org.chromium.Future", hostHello("org.chromium.Future", 1'000'000)},
      {"org.chromium.Largest", largest}};
  for (const auto& [browser, hello] : hellos) {
    Host host(socketURL);
    std::thread sender([&, &hello = hello] {
      host.send(frame(hello));
      host.finishSending();
    });
    EXPECT_TRUE(host.readToEnd()) << browser;
    sender.join();
    EXPECT_TRUE(eventually([&, &browser = browser] { return sessions->hasEnded(browser); }))
        << browser;
  }
  EXPECT_EQ(messages(LogLevel::error), std::vector<std::string>{});
}

TEST_F(BridgeServerTest, AHostThatClosesBeforeItsHelloIsLetGoQuietly) {
  start(recordingHandler(sessions));
  Host host(socketURL);
  host.finishSending();
  EXPECT_TRUE(host.readToEnd()) << "the server closed its end";
  stop();
  EXPECT_EQ(testsupport::messages(records()), std::vector<std::string>{});
  EXPECT_TRUE(sessions->browsers().empty());
}

TEST_F(BridgeServerTest, APeerThatFailsTheCheckIsTurnedAwayUnread) {
  std::atomic<int> checks{0};
  start(recordingHandler(sessions), [&](int) {
    ++checks;
    return false;
  });
  Host host(socketURL);
  // Closed at once, without waiting for a hello.
  EXPECT_TRUE(host.isClosedByServer());
  ASSERT_TRUE(logged(1));
  EXPECT_EQ(checks.load(), 1);
  EXPECT_EQ(messages(LogLevel::error),
            std::vector<std::string>{"Turned away a process that isn't signed by Velloran's team"});
  EXPECT_TRUE(sessions->browsers().empty());
}

// A second copy of the app connects only to learn whether this one listens, and hangs up at once:
// it is let go without a check and without a line about a process turned away.
TEST_F(BridgeServerTest, APeerThatHangsUpBeforeItsCheckIsLetGoQuietly) {
  const auto gate = std::make_shared<CheckGate>();
  // The checks hold both of the pool's threads until the gate opens.
  start(recordingHandler(sessions), [gate](int) {
    gate->wait();
    return false;
  });
  const Host first(socketURL);
  const Host second(socketURL);
  ASSERT_TRUE(eventually([&] { return gate->waiting.load() == 2; }));
  ::close(connectSocket(socketURL));
  gate->open();
  // Accepted after the one that hung up, so once its line is logged, that one has been served.
  const Host third(socketURL);
  ASSERT_TRUE(logged(3));
  stop();
  EXPECT_EQ(gate->waiting.load(), 3);
  EXPECT_EQ(
      messages(LogLevel::error),
      std::vector<std::string>(3, "Turned away a process that isn't signed by Velloran's team"));
}

TEST_F(BridgeServerTest, TheRealRequirementTurnsAwayAProcessWithoutTheHostsSignature) {
  // This test program is not the host, whatever it is signed with.
  server.emplace(socketURL, PeerRequirement(hostSigningIdentifier, "VELLORANDEV"));
  running.emplace(spawn(globalExecutor(), server->run(recordingHandler(sessions))));
  Host host(socketURL);
  // Closed at once, without waiting for a hello.
  EXPECT_TRUE(host.isClosedByServer());
  ASSERT_TRUE(logged(1));
  EXPECT_EQ(messages(LogLevel::error),
            std::vector<std::string>{"Turned away a process that isn't signed by Velloran's team"});
  EXPECT_TRUE(sessions->browsers().empty());
}

TEST_F(BridgeServerTest, HostsAreServedAtOnceWhileASilentOneHoldsUpNobody) {
  start(recordingHandler(sessions));
  Host silent(socketURL);
  silent.send(lengthField(12));  // the start of a hello that never comes
  Host chrome(socketURL);
  Host edge(socketURL);
  chrome.send(frame(hostHello("com.google.Chrome")));
  edge.send(frame(hostHello("com.microsoft.edgemac")));
  // Both handlers are running at the same time.
  ASSERT_TRUE(eventually([&] { return sessions->running.load() == 2; }));

  edge.send(framed(R"({"type":"tabs","tabs":[]})"));
  EXPECT_EQ(edge.readFrame(), frame(answer().jsonData()));
  edge.finishSending();
  EXPECT_EQ(edge.readToEnd(), Bytes{});
  ASSERT_TRUE(eventually([&] { return sessions->hasEnded("com.microsoft.edgemac"); }));
  EXPECT_FALSE(sessions->hasEnded("com.google.Chrome"));

  chrome.finishSending();
  EXPECT_TRUE(chrome.readToEnd());
  ASSERT_TRUE(eventually([&] { return sessions->hasEnded("com.google.Chrome"); }));
  EXPECT_EQ(messages(LogLevel::error), std::vector<std::string>{});
}

// Peer checks read whole executables and may be slow. They run a few at a time on threads of
// their own: one that hangs holds up neither accepting nor the next host's check, and a flood of
// them never keeps an admitted host from being served.
TEST_F(BridgeServerTest, SlowPeerChecksHoldUpNeitherTheNextHostNorAdmittedOnes) {
  const auto gate = std::make_shared<CheckGate>();
  // Hosts send their hello at once; the impostors' checks hang until the gate opens.
  start(recordingHandler(sessions), [gate](int socket) {
    pollfd ready{socket, POLLIN, 0};
    if (::poll(&ready, 1, 200) == 1) return true;
    gate->wait();
    return false;
  });
  const Host impostor(socketURL);
  ASSERT_TRUE(eventually([&] { return gate->waiting.load() == 1; }));
  Host chrome(socketURL);
  chrome.send(frame(hostHello("com.google.Chrome")));
  const bool admitted = eventually([&] { return sessions->running.load() == 1; });
  if (!admitted) gate->open();
  ASSERT_TRUE(admitted) << "the next host waited for a hanging check";

  // More impostors than the shared pool has threads.
  std::vector<UniqueFd> flood;
  for (int i = 0; i < 128; ++i) flood.emplace_back(connectSocket(socketURL));
  ASSERT_TRUE(eventually([&] { return gate->waiting.load() >= 2; }));
  chrome.send(framed(R"({"type":"tabs","tabs":[]})"));
  const auto reply = chrome.readFrame();
  const int waiting = gate->waiting.load();
  gate->open();
  EXPECT_EQ(reply, frame(answer().jsonData())) << "the admitted host went unserved";
  EXPECT_EQ(waiting, 2) << "checks ran " << waiting << " at a time";
  flood.clear();
  stop();
}

// A host that sends far faster than its handler reads: the server stops reading once about two
// of the largest frames wait unread, so the rest waits in the host's socket, not in our memory;
// it reads on as the handler reads, and the frames arrive whole and in order.
TEST_F(BridgeServerTest, AHostThatSendsFasterThanItsHandlerReadsIsHeldBack) {
  struct Reading {
    std::atomic<bool> allowed = false;
    std::atomic<std::int64_t> received = 0;
    std::atomic<bool> inOrder = true;
    // How many frames the handler reads: the first ones only, as decoding them all takes long under
    // the sanitizers, and at most as many as were sent whole.
    std::atomic<std::int64_t> toRead = 32;
  };
  const auto reading = std::make_shared<Reading>();
  start([reading](BrowserSession session) -> Task<void> {
    while (!reading->allowed) co_await sleep(std::chrono::milliseconds(5));
    try {
      while (reading->received < reading->toRead) {
        auto message = co_await session.messages.next();
        if (!message) break;
        const auto* tabs = std::get_if<ExtensionMessage::Tabs>(&message->value());
        if (tabs == nullptr || tabs->tabs.size() != 1 ||
            tabs->tabs.front().id != reading->received) {
          reading->inOrder = false;
        }
        ++reading->received;
      }
    } catch (...) {
      reading->inOrder = false;
    }
  });

  Host host(socketURL);
  host.send(frame(hostHello("com.google.Chrome")));
  const int socket = host.descriptor();
  // Frames of about 64 KiB, numbered, written for as long as the socket takes them.
  const std::string title(64 * 1024, 't');
  std::int64_t next = 0;
  Bytes pending;
  std::size_t offset = 0;
  std::size_t sent = 0;
  constexpr std::size_t kGiveUp = 8 * maximumFrameLength;
  while (sent < kGiveUp) {
    if (offset == pending.size()) {
      pending = framed(R"({"type":"tabs","tabs":[{"id":)" + std::to_string(next++) +
                       R"(,"windowId":1,"title":")" + title + R"("}]})");
      offset = 0;
    }
    const auto count = ::send(socket, pending.data() + offset, pending.size() - offset,
                              MSG_DONTWAIT | MSG_NOSIGNAL);
    if (count > 0) {
      offset += static_cast<std::size_t>(count);
      sent += static_cast<std::size_t>(count);
      continue;
    }
    ASSERT_TRUE(count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
    // The server has stopped reading once its side stays full for a while.
    pollfd writable{socket, POLLOUT, 0};
    if (::poll(&writable, 1, 500) == 0) break;
  }
  // What the server took off the socket: sent, less what still waits in the socket's queue.
  int queued = 0;
  ASSERT_EQ(::ioctl(socket, SIOCOUTQ, &queued), 0);
  const std::size_t taken = sent - static_cast<std::size_t>(queued);
  EXPECT_LT(sent, kGiveUp) << "the server read on without limit";
  // What the connection reads ahead, and the rest of the chunk its reader last took.
  EXPECT_LE(taken, 2 * HostLimits{}.readAhead + 4 * pending.size())
      << "the server buffered " << taken << " bytes its handler hadn't read";
  const std::int64_t sentWhole = offset == pending.size() ? next : next - 1;
  reading->toRead = std::min(reading->toRead.load(), sentWhole);

  // Once the handler reads, the server reads on and the host can send again; the frames come out
  // whole and in order.
  reading->allowed = true;
  EXPECT_TRUE(eventually([&] {
    pollfd writable{socket, POLLOUT, 0};
    return ::poll(&writable, 1, 0) == 1;
  })) << "reading never resumed";
  EXPECT_TRUE(eventually([&] { return reading->received.load() == reading->toRead.load(); }));
  EXPECT_TRUE(reading->inOrder);
  stop();
}

// Whether the server has closed its end: an end of input (or a reset) is waiting, or nothing is.
bool isClosedNow(const Host& host) {
  pollfd ready{host.descriptor(), POLLIN, 0};
  return ::poll(&ready, 1, 0) == 1;
}

const BridgeServer::PeerCheck everyone = [](int) { return true; };

TEST_F(BridgeServerTest, AFrameThatStallsClosesItsConnectionWhileAQuietOneStaysOpen) {
  HostLimits limits;
  limits.stalledFrame = std::chrono::milliseconds(200);
  start(recordingHandler(sessions), everyone, limits);
  // Messages the handler doesn't answer, so that anything to read on the quiet host is its end.
  Host quiet(socketURL);
  quiet.send(concat({frame(hostHello("quiet")), framed(R"({"type":"hello","protocol":1})")}));
  ASSERT_TRUE(eventually([&] {
    const auto session = sessions->session("quiet");
    return session && session->messages.size() == 1;
  }));

  // One stops inside a message, one inside its hello's length.
  Host stalling(socketURL);
  stalling.send(concat({frame(hostHello("stalling")), lengthField(1000), bytes("{\"type\"")}));
  Host unintroduced(socketURL);
  unintroduced.send({0x10, 0x00});
  EXPECT_TRUE(stalling.isClosedByServer());
  EXPECT_TRUE(unintroduced.isClosedByServer());
  EXPECT_TRUE(eventually([&] {
    const auto session = sessions->session("stalling");
    return session && session->failure == "Reading failed: Connection timed out";
  }));
  EXPECT_TRUE(eventually([&] {
    return messages(LogLevel::error) == std::vector<std::string>{
                                            "A browser connection failed: Reading failed: "
                                            "Connection timed out"};
  })) << messages(LogLevel::error).size();
  // Quiet between messages since before the others began theirs: no frame of it stalled.
  EXPECT_FALSE(isClosedNow(quiet));
  quiet.send(framed(R"({"type":"hello","protocol":1})"));
  EXPECT_TRUE(eventually([&] { return sessions->session("quiet")->messages.size() == 2; }));
  stop();
}

TEST_F(BridgeServerTest, HostsBeyondTheBoundAreTurnedAwayUntilOneLeaves) {
  HostLimits limits;
  limits.connections = 2;
  start(recordingHandler(sessions), everyone, limits);
  std::optional<Host> first(std::in_place, socketURL);
  first->send(frame(hostHello("first")));
  Host second(socketURL);
  second.send(frame(hostHello("second")));
  ASSERT_TRUE(eventually([&] { return sessions->running.load() == 2; }));

  // Turned away before its hello is read.
  Host third(socketURL);
  EXPECT_TRUE(third.isClosedByServer());
  EXPECT_TRUE(eventually([&] {
    return messages(LogLevel::error) ==
           std::vector<std::string>{"Turned away a host: 2 are connected already"};
  }));
  EXPECT_FALSE(sessions->session("third"));

  first.reset();
  // Logged once its place is free again.
  ASSERT_TRUE(eventually([&] {
    const auto told = messages(LogLevel::info);
    return std::find(told.begin(), told.end(), "first disconnected") != told.end();
  }));
  Host fourth(socketURL);
  fourth.send(frame(hostHello("fourth")));
  EXPECT_TRUE(eventually([&] { return sessions->session("fourth").has_value(); }));
  stop();
}

TEST_F(BridgeServerTest, WhatTheHostsHoldOfUnfinishedFramesIsBoundedBetweenThem) {
  constexpr std::size_t kilobyte = 1024;
  HostLimits limits;
  limits.bufferedBytes = 100 * kilobyte;
  start(recordingHandler(sessions), everyone, limits);
  // Two messages of 80 KiB, each sent as far as 60 KiB: together past the bound.
  const std::string title(80 * kilobyte - 60, 't');
  const Bytes message =
      framed(R"({"type":"tabs","tabs":[{"id":1,"windowId":1,"title":")" + title + R"("}]})");
  const auto firstPart = Bytes(message.begin(), message.begin() + 60 * kilobyte);
  const auto rest = Bytes(message.begin() + 60 * kilobyte, message.end());
  Host a(socketURL);
  Host b(socketURL);
  a.send(frame(hostHello("a")));
  b.send(frame(hostHello("b")));
  ASSERT_TRUE(eventually([&] {
    return sessions->browsers() == std::vector<std::string>{"a", "b"};
  }));
  a.send(firstPart);
  b.send(firstPart);
  ASSERT_TRUE(eventually([&] { return isClosedNow(a) || isClosedNow(b); }));
  const bool aClosed = isClosedNow(a);
  const Host& survivor = aClosed ? b : a;
  const std::string closed = aClosed ? "a" : "b";
  const std::string kept = aClosed ? "b" : "a";
  EXPECT_FALSE(isClosedNow(survivor)) << "one over the bound is enough";
  EXPECT_TRUE(eventually([&] {
    const auto session = sessions->session(closed);
    return session && session->failure == "Reading failed: No buffer space available";
  }));
  // What the closed one held is free again once it has gone, and the other's message comes
  // through whole.
  ASSERT_TRUE(eventually([&] {
    const auto done = messages(LogLevel::info);
    return std::find(done.begin(), done.end(), closed + " disconnected") != done.end();
  }));
  survivor.send(rest);
  EXPECT_TRUE(eventually([&] {
    const auto session = sessions->session(kept);
    return session && session->messages.size() == 1;
  }));
  // And so is the survivor's: a third host's message of the same size fits now.
  Host c(socketURL);
  c.send(concat({frame(hostHello("c")), message}));
  EXPECT_TRUE(eventually([&] {
    const auto session = sessions->session("c");
    return session && session->messages.size() == 1;
  }));
  stop();
}

TEST_F(BridgeServerTest, CancellingTheServerEndsEveryConnectionAndRemovesTheSocketFile) {
  start(recordingHandler(sessions));
  Host chrome(socketURL);
  Host arc(socketURL);
  Host silent(socketURL);
  chrome.send(frame(hostHello("com.google.Chrome")));
  arc.send(frame(hostHello("company.thebrowser.Browser")));
  ASSERT_TRUE(eventually([&] { return sessions->running.load() == 2; }));
  ASSERT_TRUE(std::filesystem::exists(socketURL.path()));

  stop();  // which waits for the socket file to go
  for (const Host* host : {&chrome, &arc, &silent}) EXPECT_TRUE(host->isClosedByServer());
  EXPECT_TRUE(sessions->hasEnded("com.google.Chrome"));
  EXPECT_TRUE(sessions->hasEnded("company.thebrowser.Browser"));
  auto infos = messages(LogLevel::info);
  std::sort(infos.begin(), infos.end());
  EXPECT_EQ(infos, (std::vector<std::string>{"com.google.Chrome connected",
                                             "com.google.Chrome disconnected",
                                             "company.thebrowser.Browser connected",
                                             "company.thebrowser.Browser disconnected"}));
  EXPECT_EQ(messages(LogLevel::error), std::vector<std::string>{});

  // A new run listens at the same path again.
  start(recordingHandler(sessions));
  Host again(socketURL);
  again.send(frame(hostHello("org.chromium.Chromium")));
  again.finishSending();
  EXPECT_TRUE(again.readToEnd());
}

TEST_F(BridgeServerTest, AHandlerThatFailsIsLoggedAndItsConnectionEndsAsIfItReturned) {
  // Each browser's handler fails its own way after the first message.
  start([](BrowserSession session) -> Task<void> {
    (void)co_await session.messages.next();
    if (session.browser == "com.google.Chrome") throw BridgeError::system("Writing", EPIPE);
    if (session.browser == "com.microsoft.edgemac") throw std::runtime_error("out of tabs");
    throw 42;
  });
  const std::vector<std::pair<std::string, std::string>> failures{
      {"com.google.Chrome", BridgeError::system("Writing", EPIPE).description()},
      {"com.microsoft.edgemac", "out of tabs"},
      {"com.brave.Browser", "an exception that is not a std::exception"}};
  for (const auto& [browser, description] : failures) {
    const auto before = records().size();
    Host host(socketURL);
    host.send(concat({frame(hostHello(browser)), framed(R"({"type":"tabs","tabs":[]})")}));
    EXPECT_TRUE(host.isClosedByServer()) << browser;
    ASSERT_TRUE(logged(before + 3)) << browser;
    const auto logs = records();
    std::vector<std::string> seen;
    for (auto record = logs.begin() + static_cast<std::ptrdiff_t>(before); record != logs.end();
         ++record) {
      seen.push_back((record->level == LogLevel::error ? "error: " : "info: ") + record->message);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"info: " + browser + " connected",
                                              "error: A browser connection failed: " + description,
                                              "info: " + browser + " disconnected"}));
  }
}

TEST_F(BridgeServerTest, AHandlerEndedByTheServersCancellationIsNoFailure) {
  std::atomic<bool> waiting{false};
  start([&](BrowserSession session) -> Task<void> {
    waiting = true;
    // Never ends by itself: the server's cancellation ends the wait, and the handler lets that out.
    int received = 0;
    while (co_await session.messages.next()) ++received;
    checkCancellation();
  });
  Host host(socketURL);
  host.send(frame(hostHello("com.google.Chrome")));
  ASSERT_TRUE(eventually([&] { return waiting.load(); }));
  stop();
  EXPECT_TRUE(host.isClosedByServer());
  EXPECT_EQ(messages(LogLevel::error), std::vector<std::string>{});
  EXPECT_EQ(messages(LogLevel::info), (std::vector<std::string>{"com.google.Chrome connected",
                                                                "com.google.Chrome disconnected"}));
}

TEST_F(BridgeServerTest, RunThrowsWhenItCannotListen) {
  const URL tooLong = URL::fileURL("/tmp/" + std::string(120, 'x') + "/bridge.sock");
  const BridgeServer unusable(tooLong, [](int) { return true; });
  auto handle = spawn(globalExecutor(), unusable.run(recordingHandler(sessions)));
  ASSERT_TRUE(eventually([&] { return handle.isDone(); }));
  try {
    handle.result();
    ADD_FAILURE() << "run returned";
  } catch (const BridgeError& error) {
    EXPECT_EQ(error, BridgeError::socketPathTooLong(tooLong.path()));
  }
}

}  // namespace
}  // namespace velloran
