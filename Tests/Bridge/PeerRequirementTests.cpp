#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Bridge/BridgeError.hpp"
#include "Bridge/BridgeServer.hpp"
#include "Bridge/PeerRequirement.hpp"
#include "Bridge/Sockets.hpp"
#include "Concurrency/Executor.hpp"
#include "Concurrency/Task.hpp"
#include "Platform/Foundation/FileAccess.hpp"
#include "Platform/Foundation/LogCapture.hpp"
#include "Platform/Security/FileDescriptor.hpp"
#include "Tests/Security/SecurityTestSupport.hpp"

namespace velloran {
namespace {

using namespace securitytests;
using fileaccess::socketListensAt;

const std::string kPeerIdentifier = "org.velloran.tests.peer";

TEST(PeerRequirementTest, TextNamesTheIdentifierAndTeamAndNothingElse) {
  EXPECT_EQ(PeerRequirement(hostSigningIdentifier, "T3AM").text(),
            "anchor apple generic and identifier \"app.corbelwick.velloran.host\" and certificate "
            "leaf[subject.OU] = \"T3AM\"");
  EXPECT_EQ(hostSigningIdentifier, "app.corbelwick.velloran.host");
}

TEST(PeerRequirementTest, NeedsATeamInThisProcessSignature) {
  // This test program is unsigned.
  EXPECT_EQ(signingTeamIdentifier(), std::nullopt);
  try {
    PeerRequirement requirement(hostSigningIdentifier);
    ADD_FAILURE() << "made " << requirement.text();
  } catch (const BridgeError& error) {
    EXPECT_EQ(error, BridgeError::unsigned_());
  }

  const SigningWorld world;
  const auto signedProbe = world.copySigned(VELLORAN_BRIDGE_SOCKET_PROBE, "signed", kPeerIdentifier,
                                            &world.teamA(), &world.certificateA());
  const auto unsignedProbe =
      world.copySigned(VELLORAN_BRIDGE_SOCKET_PROBE, "unsigned", "", nullptr, nullptr);
  EXPECT_EQ(runProgram(signedProbe, {"requirement", "app.corbelwick.velloran"}).output,
            PeerRequirement("app.corbelwick.velloran", "TEAMA").text() + "\n");
  EXPECT_EQ(runProgram(unsignedProbe, {"requirement", "app.corbelwick.velloran"}).output,
            "This process isn't signed by a team\n");
}

// The peers connect to a listening socket the way the host connects to the app.
class PeerCheckTest : public ::testing::Test {
 protected:
  PeerCheckTest() : listener(makeListeningSocket(URL::fileURL(socketPath()))) {}
  ~PeerCheckTest() override { ::close(listener); }

  std::string socketPath() const { return (world.folder() / "bridge.sock").string(); }

  // Runs `program` as a peer and checks its connection against `requirement`.
  bool admits(const fs::path& program, const PeerRequirement& requirement) {
    const pid_t peer = spawnProgram(program.string(), {"connect", socketPath()});
    pollfd entry{listener, POLLIN, 0};
    // A generous bound keeps a broken peer from hanging the run; nothing depends on the time.
    if (::poll(&entry, 1, 60'000) != 1) {
      ADD_FAILURE() << "the peer did not connect";
      waitForExit(peer);
      return false;
    }
    const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    char ready = 0;
    EXPECT_EQ(::read(connection, &ready, 1), 1);
    const bool satisfied = requirement.isSatisfied(connection);
    ::close(connection);
    EXPECT_EQ(waitForExit(peer), 0);
    return satisfied;
  }

  SigningWorld world;
  int listener;
};

TEST_F(PeerCheckTest, AdmitsOnlyThePeerWithTheIdentifierSignedByTheTeam) {
  const PeerRequirement requirement(kPeerIdentifier, "TEAMA");
  struct Case {
    const char* name;
    std::string identifier;
    const SecretKey* key;
    const TeamCertificate* certificate;
    bool admitted;
  };
  const Case cases[] = {
      {"same-team", kPeerIdentifier, &world.teamA(), &world.certificateA(), true},
      {"other-team", kPeerIdentifier, &world.teamB(), &world.certificateB(), false},
      {"other-identifier", "org.velloran.tests.other", &world.teamA(), &world.certificateA(),
       false},
      {"unsigned", "", nullptr, nullptr, false},
      {"untrusted-anchor", kPeerIdentifier, &world.teamA(), &world.foreignCertificateA(), false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const auto program = world.copySigned(VELLORAN_BRIDGE_SOCKET_PROBE, test.name, test.identifier,
                                          test.key, test.certificate);
    EXPECT_EQ(admits(program, requirement), test.admitted);
  }
}

TEST(PeerRequirementTest, RefusesWhatIsNoConnectedSocketWithoutRaising) {
  const PeerRequirement requirement(kPeerIdentifier, "TEAMA");
  int pipe[2];
  ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
  EXPECT_FALSE(requirement.isSatisfied(pipe[0]));
  ::close(pipe[0]);
  ::close(pipe[1]);
  const int unconnected = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_FALSE(requirement.isSatisfied(unconnected));
  ::close(unconnected);
  EXPECT_FALSE(requirement.isSatisfied(-1));
  // Text that is no requirement at all compiles to nothing, and nothing is admitted.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  EXPECT_FALSE(PeerRequirement("bad\"identifier", "TEAMA").isSatisfied(pair[0]));
  ::close(pair[0]);
  ::close(pair[1]);
}

// Waits for a condition that other threads or processes bring about, up to a bound that only a
// fault reaches.
bool within(std::chrono::seconds bound, const std::function<bool()>& condition) {
  const auto giveUp = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Cancels a server's run and waits for its end however the test leaves, through a failed assertion
// or an exception too: the run uses its server, which goes right after. `first` lets go of what
// the run's connections may still wait for.
struct EndsWithTheTest {
  const TaskHandle<void>& run;
  std::function<void()> first = {};
  ~EndsWithTheTest() {
    if (first) first();
    run.cancel();
    if (!within(std::chrono::seconds(60), [&] { return run.isDone(); })) {
      ADD_FAILURE() << "a server's run did not end";
    }
  }
};

// Checks that hang until the gate opens: they keep every peer-check thread busy.
struct CheckGate {
  std::mutex mutex;
  std::condition_variable opened;
  bool open = false;
  std::atomic<int> waiting = 0;

  bool hang() {
    ++waiting;
    std::unique_lock lock(mutex);
    opened.wait_for(lock, std::chrono::seconds(60), [&] { return open; });
    return false;
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    opened.notify_all();
  }
};

// How many descriptors of this process hold the file open: the server holds each connected
// peer's executable while the peer's admission is pending.
std::size_t openedHere(const fs::path& file) {
  const auto target = fs::canonical(file);
  std::size_t count = 0;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", error)) {
    count += fs::read_symlink(entry.path(), error) == target;
  }
  return count;
}

// Another server whose checks take every peer-check thread and hang there until the gate opens.
struct HangingChecks {
  explicit HangingChecks(const fs::path& folder)
      : path((folder / "gated.sock").string()),
        server(URL::fileURL(path), [gate = gate](int) { return gate->hang(); }),
        serving(
            spawn(globalExecutor(), server.run([](BrowserSession) -> Task<void> { co_return; }))) {}

  // Connects until every check thread hangs; false when that doesn't happen in time.
  bool takeEveryCheckThread() {
    return within(std::chrono::seconds(60), [&] { return socketListensAt(path); }) &&
           within(std::chrono::seconds(60), [&] {
             if (held.size() < 8) held.emplace_back(connectSocket(URL::fileURL(path)));
             return gate->waiting.load() >= 2;
           });
  }

  const std::shared_ptr<CheckGate> gate = std::make_shared<CheckGate>();
  const std::string path;
  const BridgeServer server;
  const TaskHandle<void> serving;
  const EndsWithTheTest ends{serving, [gate = gate] { gate->release(); }};
  // The connections whose checks hang.
  std::vector<FileDescriptor> held;
};

// A host verified before is admitted from memory, ahead of checks that must read executables, even
// while every check thread is busy. The connections of one program that must be read share one
// check, whose answer decides them all: every connection of a signed host gets in, every one of an
// unsigned program is turned away.
TEST(PeerAdmissionTest, ARememberedHostGoesAheadAndOneProgramsConnectionsShareOneCheck) {
  const SigningWorld world;
  const LogCapture capture;
  const auto host =
      world.copySigned(VELLORAN_BRIDGE_SOCKET_PROBE, "host", std::string(hostSigningIdentifier),
                       &world.teamA(), &world.certificateA());
  const auto other =
      world.copySigned(VELLORAN_BRIDGE_SOCKET_PROBE, "other", std::string(hostSigningIdentifier),
                       &world.teamA(), &world.certificateA());
  // Only a file that has stood unchanged for a second is remembered.
  ASSERT_TRUE(
      within(std::chrono::seconds(60), [&] { return hasSettled(host) && hasSettled(other); }));

  struct Admitted {
    std::mutex mutex;
    std::size_t count = 0;
    std::size_t now() {
      std::lock_guard lock(mutex);
      return count;
    }
  };
  const auto admitted = std::make_shared<Admitted>();
  const std::string socketPath = (world.folder() / "bridge.sock").string();
  const BridgeServer server(URL::fileURL(socketPath),
                            PeerRequirement(hostSigningIdentifier, "TEAMA"));
  auto serving =
      spawn(globalExecutor(), server.run([admitted](BrowserSession session) -> Task<void> {
        {
          std::lock_guard lock(admitted->mutex);
          ++admitted->count;
        }
        while (co_await session.messages.next()) {
        }
      }));
  const EndsWithTheTest servingEnds{serving};
  ASSERT_TRUE(within(std::chrono::seconds(60), [&] { return socketListensAt(socketPath); }));
  std::vector<pid_t> hosts;
  const auto startHost = [&](const fs::path& program) {
    hosts.push_back(spawnProgram(program.string(), {"host", socketPath}));
  };
  startHost(host);
  // The server records the session on a thread of its own, after the host has connected.
  ASSERT_TRUE(within(std::chrono::seconds(60), [&] { return admitted->now() == 1; }))
      << "the host was not admitted";

  HangingChecks checks(world.folder());
  ASSERT_TRUE(checks.takeEveryCheckThread());

  // This program is unsigned: its connections must be read, and wait behind the hanging checks.
  // So do those of a signed host the server hasn't seen, started together as several browsers
  // start theirs.
  std::vector<int> unread;
  for (int i = 0; i < 10; ++i) unread.push_back(connectSocket(URL::fileURL(socketPath)));
  constexpr std::size_t together = 6;
  for (std::size_t i = 0; i < together; ++i) startHost(other);
  const bool allWait =
      within(std::chrono::seconds(60), [&] { return openedHere(other) == together; });
  startHost(host);
  const bool ahead = within(std::chrono::seconds(60), [&] { return admitted->now() == 2; });
  const auto turnedAway = [&] {
    std::size_t count = 0;
    for (const auto& record : capture.records()) {
      count += record.message == "Turned away a process that isn't signed by Velloran's team";
    }
    return count;
  };
  const std::size_t turnedAwayWhileStuck = turnedAway();
  checks.gate->release();
  EXPECT_TRUE(allWait) << openedHere(other) << " of " << together
                       << " connections of the new host wait for its check";
  EXPECT_TRUE(ahead) << "the remembered host waited behind the hanging checks";
  EXPECT_EQ(turnedAwayWhileStuck, 0u) << "connections turned away before any check of them ran";
  EXPECT_TRUE(within(std::chrono::seconds(60), [&] { return admitted->now() == 2 + together; }))
      << admitted->now() - 2 << " of the " << together << " new hosts admitted";
  // Every one of the unsigned program's is turned away in the end, unread.
  for (const int socket : unread) {
    pollfd closed{socket, POLLIN, 0};
    char byte = 0;
    EXPECT_TRUE(::poll(&closed, 1, 60'000) == 1 && ::read(socket, &byte, 1) == 0);
    ::close(socket);
  }
  // So is every connection that the other server's checks held, once they let go.
  EXPECT_TRUE(within(std::chrono::seconds(60), [&] {
    return turnedAway() == unread.size() + checks.held.size();
  })) << turnedAway();
  for (const pid_t peer : hosts) EXPECT_EQ(waitForExit(peer), 0);
  checks.held.clear();
  serving.cancel();
  checks.serving.cancel();
  EXPECT_TRUE(within(std::chrono::seconds(60),
                     [&] { return serving.isDone() && checks.serving.isDone(); }));
}

// A server that stops turns nobody away: a connection waiting for another connection's check of
// its program ends quietly, since nothing was found against it.
TEST(PeerAdmissionTest, AConnectionWaitingForACheckEndsQuietlyWhenTheServerStops) {
  const TemporaryFolder folder;
  const LogCapture capture;
  HangingChecks checks(folder.path());
  ASSERT_TRUE(checks.takeEveryCheckThread());

  const std::string socketPath = (folder.path() / "bridge.sock").string();
  const BridgeServer server(URL::fileURL(socketPath),
                            PeerRequirement(hostSigningIdentifier, "TEAMA"));
  auto serving =
      spawn(globalExecutor(), server.run([](BrowserSession) -> Task<void> { co_return; }));
  const EndsWithTheTest servingEnds{serving, [gate = checks.gate] { gate->release(); }};
  ASSERT_TRUE(within(std::chrono::seconds(60), [&] { return socketListensAt(socketPath); }));
  // Both from this program: one has it checked, behind the hanging checks; the other waits.
  std::vector<FileDescriptor> connections;
  connections.emplace_back(connectSocket(URL::fileURL(socketPath)));
  connections.emplace_back(connectSocket(URL::fileURL(socketPath)));
  ASSERT_TRUE(within(std::chrono::seconds(60),
                     [&] { return openedHere(fs::read_symlink("/proc/self/exe")) == 2; }));

  serving.cancel();
  // The waiting one ends at once; the one being checked ends when its check does.
  ASSERT_TRUE(within(std::chrono::seconds(60), [&] {
    return std::any_of(connections.begin(), connections.end(), [](const auto& connection) {
      pollfd closed{connection.get(), POLLIN, 0};
      char byte = 0;
      return ::poll(&closed, 1, 0) == 1 && ::read(connection.get(), &byte, 1) == 0;
    });
  }));
  for (const auto& record : capture.records()) {
    EXPECT_NE(record.message, "Turned away a process that isn't signed by Velloran's team");
  }
}

}  // namespace
}  // namespace velloran
