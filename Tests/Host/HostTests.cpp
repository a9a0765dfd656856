#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "Bridge/BridgeError.hpp"
#include "Bridge/BridgeLocation.hpp"
#include "Bridge/BridgeServer.hpp"
#include "Bridge/BrowserLink.hpp"
#include "Bridge/BrowserLinkClient.hpp"
#include "Bridge/Frame.hpp"
#include "Bridge/Messages.hpp"
#include "Bridge/PeerRequirement.hpp"
#include "Bridge/Sockets.hpp"
#include "Concurrency/Executor.hpp"
#include "Concurrency/Task.hpp"
#include "Platform/Foundation/FileAccess.hpp"
#include "Platform/Foundation/LogCapture.hpp"
#include "Platform/Security/CodeSignature.hpp"
#include "Platform/Security/TrustAnchor.hpp"
#include "Tests/Bridge/TabReader.hpp"
#include "Tests/Host/HostProcess.hpp"
#include "Tests/Security/SecurityTestSupport.hpp"
#include "Tests/Support/LogMessages.hpp"
#include "Tests/Support/TestSupport.hpp"

namespace velloran {
namespace {

namespace fs = std::filesystem;
using namespace testsupport;
using namespace hosttest;
using bridgetest::stopsServing;
using bridgetest::TabMap;

constexpr std::string_view appID = "app.corbelwick.velloran";
constexpr std::string_view browserID = "com.example.SomeBrowser";
// The Application Support folder of this whole run: the live browser-link client fixes its socket
// path at its first read, and the hosts inherit the variable.
class ApplicationSupport : public ::testing::Environment {
 public:
  void SetUp() override { ::setenv("XDG_DATA_HOME", folder_.path().c_str(), 1); }
  static const TemporaryFolder& folder() { return folder_; }

 private:
  static inline TemporaryFolder folder_;
};

[[maybe_unused]] const auto* const applicationSupport =
    ::testing::AddGlobalTestEnvironment(new ApplicationSupport);

URL socketURL() {
  return BridgeLocation::socketURL(appID);
}

template <class Condition>
bool eventually(Condition condition) {
  const auto giveUp =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(patienceMilliseconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The log line of a host that stopped with `description`.
std::string stopped(const std::string& description) {
  return "<Error> [app.corbelwick.velloran.host:BrowserBridge] The host stopped: " + description;
}

// A temporary copy of the app bundle of the build tree, and a browser application around the
// browser stand-in.
class HostTest : public ::testing::Test {
 public:
  HostTest() {
    layOutBundles(VELLORAN_APP_BUNDLE, app(), VELLORAN_BROWSER_STAND_IN, folder.path());
  }
  ~HostTest() override {
    stopApp();
    EXPECT_TRUE(stopsServing(link)) << "the link still serves";
  }

  fs::path app() const { return folder.path() / "Velloran.app"; }
  fs::path host() const { return app() / "Contents/Helpers/velloran-host"; }
  fs::path browser() const { return folder.path() / "SomeBrowser.app/Contents/MacOS/SomeBrowser"; }

  // The browser starts the host from the app bundle.
  std::unique_ptr<Process> startHost(std::vector<std::string> arguments = {},
                                     const Environment& environment = {},
                                     const std::vector<int>& closedDescriptors = {}) {
    arguments.insert(arguments.begin(), {"browser", host().string()});
    return std::make_unique<Process>(browser(), arguments, environment, closedDescriptors);
  }

  // Plays the app with a browser link and reads its tab maps.
  void startApp() {
    link = BrowserLink::make(BridgeServer(socketURL(), PeerRequirement(hostSigningIdentifier)));
    reader.emplace(liveBrowserLinkClient(link).tabs());
    ASSERT_TRUE(eventually([] { return fileaccess::socketListensAt(socketURL().path()); }));
  }
  void stopApp() {
    if (!reader) return;
    reader->cancel();
    EXPECT_TRUE(eventually([&] { return reader->hasEnded(); }));
    reader.reset();
    EXPECT_TRUE(eventually([] { return !fs::exists(socketURL().path()); }));
  }

  TemporaryFolder folder;
  LogCapture capture;
  std::shared_ptr<BrowserLink> link;
  std::optional<bridgetest::TabReader> reader;
};

// The test's raw end of the bridge socket: it sees exactly what the host sends.
class RawApp {
 public:
  RawApp() : listener_(makeListeningSocket(socketURL())) {}
  ~RawApp() {
    if (connection_ >= 0) ::close(connection_);
    ::close(listener_);
    ::unlink(socketURL().path().c_str());
  }

  int accept() {
    pollfd ready{listener_, POLLIN, 0};
    if (::poll(&ready, 1, patienceMilliseconds) != 1) return -1;
    connection_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    ::fcntl(connection_, F_SETFL, ::fcntl(connection_, F_GETFL) & ~O_NONBLOCK);
    return connection_;
  }
  void close() { ::close(std::exchange(connection_, -1)); }

 private:
  int listener_;
  int connection_ = -1;
};

TEST_F(HostTest, TheHelloComesFirstThenBytesTravelUnchangedUntilTheBrowserLetsGo) {
  RawApp raw;
  // The extension speaks before the app has even accepted: its bytes must still follow the hello.
  const Bytes early = frame(bytes(R"({"type":"hello","protocol":1})"));
  const auto host = startHost({"chrome-extension://gkdnefaoblpmhcijkoapgnbdmelfhcji/", "--x"});
  ASSERT_TRUE(host->write(early));
  const int socket = raw.accept();
  ASSERT_GE(socket, 0);
  EXPECT_TRUE(PeerRequirement(hostSigningIdentifier).isSatisfied(socket))
      << "the host in the bundle is signed as the host by our team";

  const auto hello = readFrame(socket);
  ASSERT_TRUE(hello);
  EXPECT_EQ(HostHello::decode(*hello), (HostHello{1, std::string(browserID)}));
  EXPECT_EQ(readExactly(socket, early.size()), early);

  // Not frames at all: the host doesn't judge.
  const Bytes noise = bytes("\xff\xff\xff\xff not a frame \x00\x01");
  ASSERT_TRUE(host->write(noise));
  EXPECT_EQ(readExactly(socket, noise.size()), noise);
  const Bytes answer = bytes("\x02\x00\x00\x00{}and more");
  ASSERT_TRUE(writeAll(socket, answer));
  EXPECT_EQ(readExactly(host->output(), answer.size()), answer);

  host->closeInput();
  EXPECT_EQ(host->finish(), 0) << host->errors();
  EXPECT_EQ(readToEnd(socket), Bytes{}) << "the host closed the socket";
  EXPECT_EQ(host->errors(), "");
}

TEST_F(HostTest, TheAppClosingTheConnectionEndsASilentHostWithStatusZero) {
  RawApp raw;
  const auto host = startHost();
  const int socket = raw.accept();
  ASSERT_GE(socket, 0);
  ASSERT_TRUE(readFrame(socket)) << "the hello";
  raw.close();
  EXPECT_EQ(host->finish(), 0) << host->errors();
  EXPECT_EQ(readToEnd(host->output()), Bytes{});
}

TEST_F(HostTest, AReadFailureOnTheSocketEndsTheHostWithStatusOne) {
  // Also with a standard error whose reader has gone: the log line is lost, not the status.
  for (const bool errorsRead : {true, false}) {
    SCOPED_TRACE(errorsRead ? "error output read" : "error output not read");
    RawApp raw;
    const auto host = startHost();
    const int socket = raw.accept();
    ASSERT_GE(socket, 0);
    ASSERT_TRUE(readFrame(socket)) << "the hello";
    if (!errorsRead) host->closeErrors();
    // Closing with bytes left unread resets the connection.
    ASSERT_TRUE(host->write(bytes("unread")));
    ASSERT_TRUE(eventually([&] {
      int unread = 0;
      ::ioctl(socket, FIONREAD, &unread);
      return unread == 6;
    }));
    raw.close();
    EXPECT_EQ(host->finish(), 1) << "141 is death by SIGPIPE";
    if (errorsRead) {
      EXPECT_NE(host->errors().find(stopped("Reading failed: Connection reset by peer")),
                std::string::npos)
          << host->errors();
    }
  }
}

// Waits, within the patience, for the browser stand-in's host to end; a host still running then
// is killed so the test fails instead of hanging.
bool hostEnds(Process& host) {
  const bool ended = readToEnd(host.output()).has_value();
  if (!ended) {
    for (const pid_t child : host.children()) ::kill(child, SIGKILL);
  }
  return ended;
}

TEST_F(HostTest, AClosedStandardDescriptorIsNeverTakenByTheSocket) {
  for (const int closed : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    SCOPED_TRACE(closed);
    RawApp raw;
    const auto host = startHost({}, {}, {closed});
    const int socket = raw.accept();
    ASSERT_GE(socket, 0);
    ASSERT_TRUE(readFrame(socket)) << "the hello";
    const Bytes fromApp = frame(bytes(R"({"type":"gains","gains":[]})"));
    // The host may have ended already: no signal for a closed socket.
    ::send(socket, fromApp.data(), fromApp.size(), MSG_NOSIGNAL);
    if (closed == STDIN_FILENO) {
      // Its input is /dev/null: the host ends at once, having sent nothing back.
      EXPECT_TRUE(hostEnds(*host)) << "the host reads its input, not the app";
    } else {
      // Anything of the app's that came back would arrive before the browser's bytes.
      const Bytes fromBrowser = bytes("from the browser");
      ASSERT_TRUE(host->write(fromBrowser));
      EXPECT_EQ(readExactly(socket, fromBrowser.size()), fromBrowser);
      raw.close();
      EXPECT_TRUE(hostEnds(*host));
    }
    EXPECT_EQ(host->finish(), 0) << host->errors();
  }
}

// A listener that never accepts, its backlog full: connecting to it waits for room.
class StuckApp {
 public:
  StuckApp() : listener_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const auto address = socketAddress(socketURL());
    fs::create_directories(fs::path(socketURL().path()).parent_path());
    ::unlink(socketURL().path().c_str());
    if (::bind(listener_, address.get(), address.length) != 0 || ::listen(listener_, 0) != 0) {
      ADD_FAILURE() << "can't listen";
    }
    // Fill the backlog with connections of our own.
    for (int attempt = 0; attempt < 8; ++attempt) {
      try {
        waiting_.push_back(connectSocket(socketURL(), std::chrono::milliseconds(100)));
      } catch (const BridgeError& error) {
        EXPECT_EQ(error, BridgeError::system("Connecting to " + socketURL().path(), ETIMEDOUT));
        return;
      }
    }
    ADD_FAILURE() << "the backlog never filled";
  }
  ~StuckApp() {
    for (const int waiting : waiting_) ::close(waiting);
    ::close(listener_);
    ::unlink(socketURL().path().c_str());
  }

 private:
  int listener_;
  std::vector<int> waiting_;
};

TEST_F(HostTest, AnAppThatTakesNoConnectionEndsTheHostWithStatusOne) {
  const StuckApp stuck;
  const auto host = startHost();
  host->closeInput();
  ASSERT_TRUE(hostEnds(*host)) << "the host gave up connecting";
  EXPECT_EQ(host->finish(), 1);
  EXPECT_NE(host->errors().find(
                stopped("Connecting to " + socketURL().path() + " failed: Connection timed out")),
            std::string::npos)
      << host->errors();
}

// What the processes have in memory now, from /proc ("VmRSS:  1234 kB" each).
std::string residentMemory(const std::vector<pid_t>& processes) {
  std::string found;
  for (const pid_t process : processes) {
    const auto status = readFile("/proc/" + std::to_string(process) + "/status");
    const auto line = status.find("VmRSS:");
    if (line != std::string::npos) found += status.substr(line, status.find('\n', line) - line);
  }
  return found;
}

// Writes a counting pattern to `descriptor` until it takes nothing more for two seconds or
// `most` bytes have gone; returns how many went.
std::size_t fillUntilStalled(int descriptor, std::size_t most) {
  ::fcntl(descriptor, F_SETFL, ::fcntl(descriptor, F_GETFL) | O_NONBLOCK);
  Bytes chunk(64 * 1024);
  std::size_t sent = 0;
  while (sent < most) {
    for (std::size_t i = 0; i < chunk.size(); ++i)
      chunk[i] = static_cast<std::uint8_t>((sent + i) % 251);
    pollfd ready{descriptor, POLLOUT, 0};
    if (::poll(&ready, 1, 2000) != 1) break;
    const ssize_t count = ::send(descriptor, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (count < 0 && errno == ENOTSOCK) {
      const ssize_t written = ::write(descriptor, chunk.data(), chunk.size());
      if (written > 0) sent += static_cast<std::size_t>(written);
      continue;
    }
    if (count > 0) sent += static_cast<std::size_t>(count);
  }
  ::fcntl(descriptor, F_SETFL, ::fcntl(descriptor, F_GETFL) & ~O_NONBLOCK);
  return sent;
}

TEST_F(HostTest, ASideThatStopsReadingHoldsTheOtherBackWithoutTheHostBufferingItAll) {
  // Two of the largest frames, and what pipes and socket buffers hold besides.
  constexpr std::size_t bound = 2 * maximumFrameLength + 8 * 1024 * 1024;
  for (const bool towardsTheApp : {true, false}) {
    SCOPED_TRACE(towardsTheApp ? "the app stops reading" : "the browser stops reading");
    RawApp raw;
    const auto host = startHost();
    const int socket = raw.accept();
    ASSERT_GE(socket, 0);
    ASSERT_TRUE(readFrame(socket)) << "the hello";
    const int sender = towardsTheApp ? host->input() : socket;
    const int receiver = towardsTheApp ? socket : host->output();
    const std::size_t sent = fillUntilStalled(sender, 16 * bound);
    EXPECT_LT(sent, bound) << "the host kept reading what it could not pass on: "
                           << residentMemory(host->children()) << " now in memory";
    // Reading again, the other side gets every byte, in order.
    const auto received = readExactly(receiver, sent);
    ASSERT_TRUE(received);
    for (std::size_t i = 0; i < sent; ++i) {
      if ((*received)[i] != i % 251) {
        ADD_FAILURE() << "byte " << i << " differs";
        break;
      }
    }
    host->closeInput();
    EXPECT_EQ(host->finish(), 0) << host->errors();
  }
}

TEST_F(HostTest, AHostWhoseContentChangedSinceSigningStopsBeforeRelayingAnything) {
  // One letter of its built-in information dictionary: the program still runs, its signature
  // block and certificate are intact, and only hashing the content tells.
  std::string content = readFile(host());
  const auto place = content.find("public.app-category.utilities");
  ASSERT_NE(place, std::string::npos);
  content[place] = 'q';
  const auto mode = fs::status(host()).permissions();
  writeFile(host(), content);
  fs::permissions(host(), mode);

  RawApp raw;
  const auto host = startHost();
  ASSERT_TRUE(host->write(bytes("from the browser")));
  const int socket = raw.accept();
  ASSERT_GE(socket, 0);
  ASSERT_TRUE(readFrame(socket)) << "the hello";
  EXPECT_EQ(readToEnd(socket), Bytes{}) << "nothing was relayed";
  EXPECT_EQ(host->finish(), 1);
  EXPECT_NE(host->errors().find(stopped("This process isn't signed by a team")), std::string::npos)
      << host->errors();
}

struct Refusal {
  std::string name;
  // Makes the situation; returns the process to run and the log line expected of the host.
  std::function<std::pair<std::unique_ptr<Process>, std::string>(HostTest&)> start;
};

TEST_F(HostTest, EveryWayOfNotReachingTheAppEndsWithStatusOneAndTheReason) {
  const auto appSocket = socketURL().path();
  const std::vector<Refusal> refusals{
      {"outside the bundle",
       [](HostTest& test) {
         const auto bare = test.folder.path() / "velloran-host";
         fs::copy_file(test.host(), bare);
         return std::pair(
             std::make_unique<Process>(test.browser(), std::vector<std::string>{"browser", bare}),
             stopped("velloran-host runs outside Velloran.app"));
       }},
      {"no bundle identifier",
       [](HostTest& test) {
         fs::remove(test.app() / "Contents/Info.plist");
         return std::pair(test.startHost(),
                          stopped("No bundle identifier in " + test.app().string()));
       }},
      {"a parent outside any bundle",
       [](HostTest& test) {
         auto process = std::make_unique<Process>(VELLORAN_BROWSER_STAND_IN,
                                                  std::vector<std::string>{"browser", test.host()});
         const auto pid = process->pid();
         return std::pair(std::move(process),
                          stopped("The parent process " + std::to_string(pid) + " isn't an app"));
       }},
      {"no app listening",
       [&](HostTest& test) {
         return std::pair(test.startHost(), stopped("Connecting to " + appSocket +
                                                    " failed: No such file or directory"));
       }},
      {"a host not signed by a team this machine trusts",
       [](HostTest& test) {
         // Another anchor in force: the host's own signature names no trusted team.
         const securitytests::SigningWorld world;
         return std::pair(
             test.startHost({}, {{TrustAnchor::overrideVariable, world.anchorFile().string()}}),
             stopped("This process isn't signed by a team"));
       }},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    auto [process, expected] = refusal.start(*this);
    EXPECT_EQ(process->finish(), 1);
    const auto log = process->errors();
    EXPECT_NE(log.find(expected + "\n"), std::string::npos) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    // Each case starts from a fresh bundle.
    fs::remove_all(app());
    fs::copy(VELLORAN_APP_BUNDLE, app(), fs::copy_options::recursive);
  }
}

TEST_F(HostTest, AnAppOfAnotherTeamIsRefusedBeforeAnythingIsSent) {
  // A world of our own: the host signed by team A, an impersonator at the app's socket path
  // signed as the app by team B of the same anchor.
  const securitytests::SigningWorld world;
  CodeSignature::signFile(host(), std::string(hostSigningIdentifier), world.teamA(),
                          world.certificateA());
  const auto impersonator =
      world.copySigned(VELLORAN_BROWSER_STAND_IN, "impersonator", std::string(appID),
                       &world.teamB(), &world.certificateB());
  // An Application Support folder of its own: this process may hold the usual socket path from
  // an earlier test, and only one process at a time listens at a path.
  const fs::path dataHome = ApplicationSupport::folder().path() / "impersonated";
  const fs::path socket = dataHome / appID / "bridge.sock";
  Process listener(impersonator, {"listener", socket.string()});
  EXPECT_EQ(readExactly(listener.output(), 6), bytes("ready\n"));

  const auto host = startHost({}, {{TrustAnchor::overrideVariable, world.anchorFile().string()},
                                   {"XDG_DATA_HOME", dataHome.string()}});
  EXPECT_EQ(host->finish(), 1);
  EXPECT_NE(host->errors().find(stopped("The peer isn't signed by the same team")),
            std::string::npos)
      << host->errors();
  EXPECT_EQ(listener.finish(), 0);
  EXPECT_EQ(readToEnd(listener.output()), bytes("0\n")) << "nothing was sent to the impersonator";
}

Bytes tabsFrame(const std::vector<std::int64_t>& ids) {
  std::vector<TabInfo> tabs;
  for (const auto id : ids) tabs.push_back(TabInfo{id, 1, "Tab", std::nullopt, true});
  return frame(ExtensionMessage::tabs(std::move(tabs)).jsonData());
}

Bytes gainsPayload(std::vector<TabGain> gains) {
  return AppMessage::gains(std::move(gains)).jsonData();
}

TEST_F(HostTest, TwoHostsOfOneBrowserShareItsTabsAndGains) {
  startApp();
  const AppID someBrowser{std::string(browserID)};
  auto first = startHost();
  ASSERT_TRUE(first->write(tabsFrame({2, 3})));
  ASSERT_TRUE(reader->shows([](const TabMap& map) {
    return bridgetest::tabNumbers(map, AppID(std::string(browserID))) ==
           std::vector<std::int64_t>{2, 3};
  }));
  auto second = startHost();
  ASSERT_TRUE(second->write(tabsFrame({9})));
  ASSERT_TRUE(reader->shows([](const TabMap& map) {
    return bridgetest::tabNumbers(map, AppID(std::string(browserID))) ==
           std::vector<std::int64_t>{2, 3, 9};
  }));

  link->setTabVolumes({{1, Volume(0.5, false)}, {2, Volume(0.5, true)}, {3, Volume(0.1, false)}},
                      someBrowser);
  const auto sent = gainsPayload({{1, 0.25}, {2, 0.0}, {3, Volume(0.1, false).gain()}});
  EXPECT_EQ(readFrame(first->output()), sent);
  EXPECT_EQ(readFrame(second->output()), sent);

  // A third host gets the stored list at once.
  auto third = startHost();
  EXPECT_EQ(readFrame(third->output()), sent);

  // The first leaves with tabs 2 and 3; their gains go with it.
  first->closeInput();
  EXPECT_EQ(first->finish(), 0) << first->errors();
  ASSERT_TRUE(reader->shows([](const TabMap& map) {
    return bridgetest::tabNumbers(map, AppID(std::string(browserID))) ==
           std::vector<std::int64_t>{9};
  }));
  const auto state = link->state();
  EXPECT_EQ(state.gains.at(someBrowser), (BrowserLink::Gains{{1, 0.25}}));

  // Cancelling the tab stream ends every connection; the hosts end normally.
  stopApp();
  EXPECT_EQ(second->finish(), 0) << second->errors();
  EXPECT_EQ(third->finish(), 0) << third->errors();
  // A host ends once its connection is closed; the app forgets the connection right after.
  EXPECT_TRUE(eventually([&] {
    const auto now = link->state();
    return now.connections.empty() && now.gains.empty();
  }));
}

// Several browsers and profiles start their hosts together, as when they reconnect to an app that
// has just started: every one gets in, whether the app finds the host's file settled (verified
// once, remembered for the others) or just written (verified for each in turn).
TEST_F(HostTest, HostsThatStartTogetherAreAllAdmitted) {
  startApp();
  const AppID someBrowser{std::string(browserID)};
  for (const bool settled : {false, true}) {
    for (const std::int64_t together : {4, 6, 20}) {
      SCOPED_TRACE(std::to_string(together) + (settled ? " of a settled host" : " of a new host"));
      // A file the app hasn't verified yet: a copy put in the host's place.
      const fs::path copy = host().string() + ".new";
      fs::copy_file(host(), copy);
      fs::rename(copy, host());
      if (settled) {
        ASSERT_TRUE(eventually([&] { return securitytests::hasSettled(host()); }));
      }

      std::vector<std::unique_ptr<Process>> hosts;
      std::vector<std::int64_t> expected;
      for (std::int64_t tab = 1; tab <= together; ++tab) {
        hosts.push_back(startHost());
        expected.push_back(tab);
      }
      for (std::int64_t tab = 1; tab <= together; ++tab) {
        ASSERT_TRUE(hosts[static_cast<std::size_t>(tab - 1)]->write(tabsFrame({tab})));
      }
      EXPECT_TRUE(reader->shows([&](const TabMap& map) {
        auto numbers =
            bridgetest::tabNumbers(map, someBrowser).value_or(std::vector<std::int64_t>{});
        std::sort(numbers.begin(), numbers.end());
        return numbers == expected;
      })) << capture.records().size()
          << " log records, the first: "
          << (capture.records().empty() ? "" : capture.records().front().message);
      for (const auto& started : hosts) {
        started->closeInput();
        EXPECT_EQ(started->finish(), 0) << started->errors();
      }
      ASSERT_TRUE(reader->shows([&](const TabMap& map) { return !map.contains(someBrowser); }));
    }
  }
  for (const auto& record : capture.records()) {
    EXPECT_NE(record.message, "Turned away a process that isn't signed by Velloran's team");
  }
}

TEST_F(HostTest, TheLiveClientOfTheAppServesTheBrowsers) {
  const auto& client = liveBrowserLinkClient();
  EXPECT_EQ(&client, &liveBrowserLinkClient());
  EXPECT_EQ(client.extensionBrowsers.size(), 7u);
  EXPECT_EQ(messages(capture.records()), std::vector<std::string>{});

  reader.emplace(client.tabs());
  ASSERT_TRUE(eventually([] { return fileaccess::socketListensAt(socketURL().path()); }));
  auto host = startHost();
  ASSERT_TRUE(host->write(tabsFrame({4})));
  ASSERT_TRUE(reader->shows([](const TabMap& map) {
    return bridgetest::tabNumbers(map, AppID(std::string(browserID))) ==
           std::vector<std::int64_t>{4};
  }));
  blockOn(RunLoop::make(),
          client.setTabVolumes(AppID(std::string(browserID)), {{4, Volume(0.5, false)}}));
  EXPECT_EQ(readFrame(host->output()), gainsPayload({{4, 0.25}}));
  host->closeInput();
  EXPECT_EQ(host->finish(), 0) << host->errors();
}

}  // namespace
}  // namespace velloran
