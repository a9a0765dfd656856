#include "Bridge/BridgeServer.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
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
#include "Concurrency/Executor.hpp"
#include "Concurrency/Task.hpp"
#include "Platform/Foundation/LogCapture.hpp"
#include "Platform/Foundation/URL.hpp"
#include "Tests/Dispatch/DescriptorFixtures.hpp"

namespace velloran {
namespace {

using Bytes = std::vector<std::uint8_t>;
using dispatchtest::eventually;
using dispatchtest::UniqueFd;

Bytes bytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

Bytes framed(std::string_view json) {
  return frame(bytes(json));
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes result;
  for (const auto& part : parts) result.insert(result.end(), part.begin(), part.end());
  return result;
}

Bytes lengthField(std::uint32_t length) {
  return {static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
          static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24)};
}

Bytes hostHello(std::string_view browser, std::int64_t version = 1) {
  return HostHello{version, std::string(browser)}.jsonData();
}

// What the handler sends back for a tabs message.
AppMessage answer() {
  return AppMessage::gains({TabGain{3, 0.25}});
}

// The test's end of one connection, playing the host.
class Host {
 public:
  explicit Host(const URL& socketURL) {
    // The server starts listening on another thread; until then connecting is refused.
    eventually([&] {
      try {
        socket_.reset(connectSocket(socketURL));
        return true;
      } catch (const BridgeError&) {
        return false;
      }
    });
    EXPECT_GE(socket_.get(), 0) << "connected";
  }

  void send(const Bytes& data) const {
    ASSERT_EQ(::send(socket_.get(), data.data(), data.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(data.size()));
  }
  // Ends what the host sends but keeps reading, to see the server close its end.
  void finishSending() const { ::shutdown(socket_.get(), SHUT_WR); }
  void close() { socket_.reset(); }

  // Reads one frame the server sent; none when the connection ends first.
  std::optional<Bytes> readFrame() const {
    auto length = readExactly(4);
    if (!length) return std::nullopt;
    const std::uint32_t payloadLength = (*length)[0] | (*length)[1] << 8 | (*length)[2] << 16 |
                                        static_cast<std::uint32_t>((*length)[3]) << 24;
    auto payload = readExactly(payloadLength);
    if (!payload) return std::nullopt;
    return concat({*length, *payload});
  }

  // Whether the server closes the connection. A server that closes without reading what we sent
  // resets the connection, which counts too.
  bool isClosedByServer() const {
    std::uint8_t buffer[4096];
    while (true) {
      pollfd ready{socket_.get(), POLLIN, 0};
      if (::poll(&ready, 1, 30'000) != 1) return false;
      const auto count = ::recv(socket_.get(), buffer, sizeof buffer, 0);
      if (count == 0 || (count < 0 && errno == ECONNRESET)) return true;
      if (count < 0) return false;
    }
  }

  // Reads until the server closes the connection (the limit only keeps a broken build from
  // hanging); what arrived meanwhile is returned.
  std::optional<Bytes> readToEnd() const {
    Bytes received;
    std::uint8_t buffer[4096];
    while (true) {
      pollfd ready{socket_.get(), POLLIN, 0};
      if (::poll(&ready, 1, 30'000) != 1) return std::nullopt;
      const auto count = ::recv(socket_.get(), buffer, sizeof buffer, 0);
      if (count < 0) return std::nullopt;
      if (count == 0) return received;
      received.insert(received.end(), buffer, buffer + count);
    }
  }

 private:
  std::optional<Bytes> readExactly(std::size_t length) const {
    Bytes received(length);
    std::size_t done = 0;
    while (done < length) {
      pollfd ready{socket_.get(), POLLIN, 0};
      if (::poll(&ready, 1, 30'000) != 1) return std::nullopt;
      const auto count = ::recv(socket_.get(), received.data() + done, length - done, 0);
      if (count <= 0) return std::nullopt;
      done += static_cast<std::size_t>(count);
    }
    return received;
  }

  UniqueFd socket_;
};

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
      BridgeServer::Handler handler, BridgeServer::PeerCheck admits = [](int) { return true; }) {
    server.emplace(socketURL, std::move(admits));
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
  EXPECT_TRUE(messages(LogLevel::error).empty());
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
  EXPECT_TRUE(messages(LogLevel::info).empty());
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
    std::thread sender([&] {
      host.send(frame(hello));
      host.finishSending();
    });
    EXPECT_TRUE(host.readToEnd()) << browser;
    sender.join();
    EXPECT_TRUE(eventually([&] { return sessions->hasEnded(browser); })) << browser;
  }
  EXPECT_TRUE(messages(LogLevel::error).empty());
}

TEST_F(BridgeServerTest, AHostThatClosesBeforeItsHelloIsLetGoQuietly) {
  start(recordingHandler(sessions));
  Host host(socketURL);
  host.finishSending();
  EXPECT_TRUE(host.readToEnd()) << "the server closed its end";
  stop();
  EXPECT_TRUE(records().empty());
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
  EXPECT_TRUE(messages(LogLevel::error).empty());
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
  EXPECT_TRUE(messages(LogLevel::error).empty());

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
  EXPECT_TRUE(messages(LogLevel::error).empty());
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
