#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Bridge/BridgeError.hpp"
#include "Bridge/BridgeLocation.hpp"
#include "Bridge/Sockets.hpp"
#include "Concurrency/Executor.hpp"
#include "Concurrency/Task.hpp"
#include "Tests/Security/SecurityTestSupport.hpp"
#include "Tests/Support/ProcessRestrictions.hpp"

namespace velloran {
namespace {

using namespace securitytests;

mode_t modeOf(const fs::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return 0;
  return status.st_mode & 07777;
}

bool hasFlag(int descriptor, int command, int flag) {
  return (::fcntl(descriptor, command) & flag) != 0;
}

// Waits (with a generous bound, so a fault fails instead of hanging) for a condition that another
// thread brings about.
bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 60'000; ++i) {
    if (condition()) return true;
    ::usleep(1000);
  }
  return condition();
}

// What a descriptor names while it is open, to tell once it has been closed (its number may have
// gone to another file by then).
class OpenDescriptor {
 public:
  explicit OpenDescriptor(int descriptor)
      : link_("/proc/self/fd/" + std::to_string(descriptor)), target_(fs::read_symlink(link_)) {}

  bool isClosed() const {
    std::error_code error;
    return fs::read_symlink(link_, error) != target_;
  }

 private:
  fs::path link_;
  fs::path target_;
};

// A path of exactly `length` bytes inside `folder`, made longer with `filler` characters.
std::string pathOfLength(const fs::path& folder, std::size_t length, const std::string& filler) {
  std::string path = folder.string() + "/";
  while (path.size() + filler.size() <= length) path += filler;
  while (path.size() < length) path += "x";
  return path;
}

void expectSystemError(const std::function<void()>& call, const std::string& operation,
                       int errorNumber) {
  try {
    call();
    ADD_FAILURE() << "no error; expected " << operation;
  } catch (const BridgeError& error) {
    EXPECT_EQ(error, BridgeError::system(operation, errorNumber)) << error.description();
  }
}

TEST(BridgeLocationTest, SocketAndHostLieWhereBothProgramsLook) {
  const ScopedEnvironment data("XDG_DATA_HOME", "/home/someone/data");
  EXPECT_EQ(BridgeLocation::socketURL("app.corbelwick.velloran").path(),
            "/home/someone/data/app.corbelwick.velloran/bridge.sock");
  const URL host = BridgeLocation::hostExecutable(URL::fileURL("/Applications/Velloran.app", true));
  EXPECT_EQ(host.path(), "/Applications/Velloran.app/Contents/Helpers/velloran-host");
  EXPECT_FALSE(host.hasDirectoryPath());
}

TEST(SocketAddressTest, PathLimitCountsUTF8Bytes) {
  const TemporaryFolder folder;
  struct Case {
    std::string filler;
    std::size_t length;
    bool fits;
  };
  // "é" is two bytes and "€" three: the limit is on bytes, whatever the characters.
  for (const Case& test : {Case{"a", 103, true}, Case{"a", 104, false}, Case{"é", 103, true},
                           Case{"é", 104, false}, Case{"€", 103, true}, Case{"€", 104, false}}) {
    const std::string path = pathOfLength(folder.path(), test.length, test.filler);
    ASSERT_EQ(path.size(), test.length);
    SCOPED_TRACE(path);
    if (test.fits) {
      const SocketAddress address = socketAddress(URL::fileURL(path));
      EXPECT_EQ(address.address.sun_family, AF_UNIX);
      EXPECT_EQ(std::string(address.address.sun_path), path);
      EXPECT_EQ(address.address.sun_path[103], '\0');
    } else {
      try {
        socketAddress(URL::fileURL(path));
        ADD_FAILURE() << "a path of " << test.length << " bytes was accepted";
      } catch (const BridgeError& error) {
        EXPECT_EQ(error, BridgeError::socketPathTooLong(path));
      }
    }
  }
}

TEST(ListeningSocketTest, MakesOwnerOnlyFoldersAndSocketAndClearsAStaleFile) {
  const TemporaryFolder root;
  const fs::path existing = root.path() / "existing";
  fs::create_directory(existing);
  ::chmod(existing.c_str(), 0755);
  const fs::path socketPath = existing / "bridge.sock";
  // A file left at the path by a run that crashed.
  writeFile(socketPath, "stale");

  const URL url = URL::fileURL(socketPath.string());
  const int listener = makeListeningSocket(url);
  EXPECT_EQ(modeOf(existing), 0755u) << "an existing folder keeps its mode";
  EXPECT_EQ(modeOf(socketPath), 0600u);
  EXPECT_TRUE(fs::is_socket(socketPath));
  EXPECT_TRUE(hasFlag(listener, F_GETFL, O_NONBLOCK));
  EXPECT_TRUE(hasFlag(listener, F_GETFD, FD_CLOEXEC));

  const int connection = connectSocket(url);
  EXPECT_FALSE(hasFlag(connection, F_GETFL, O_NONBLOCK));
  EXPECT_TRUE(hasFlag(connection, F_GETFD, FD_CLOEXEC));
  ::close(connection);
  ::close(listener);
}

TEST(ListeningSocketTest, CreatesMissingFoldersOwnerOnlyWhateverTheUmask) {
  const TemporaryFolder root;
  const fs::path socketPath = root.path() / "one" / "two" / "bridge.sock";
  const mode_t previous = ::umask(0222);
  const int listener = makeListeningSocket(URL::fileURL(socketPath.string()));
  ::umask(previous);
  EXPECT_EQ(modeOf(root.path() / "one"), 0700u);
  EXPECT_EQ(modeOf(root.path() / "one" / "two"), 0700u);
  EXPECT_EQ(modeOf(socketPath), 0600u);
  ::close(listener);
}

TEST(ListeningSocketTest, FailuresNameTheirStep) {
  const TemporaryFolder root;
  // A regular file where a folder must go: the cause is ENOTDIR, the report is always EACCES.
  writeFile(root.path() / "file", "");
  const fs::path blocked = root.path() / "file" / "sub";
  expectSystemError([&] { makeListeningSocket(URL::fileURL((blocked / "bridge.sock").string())); },
                    "Creating " + blocked.string(), EACCES);

  // Too long a path fails only after its folder has been made.
  const fs::path folder = root.path() / "made";
  const std::string tooLong = pathOfLength(folder, 104, "a");
  try {
    makeListeningSocket(URL::fileURL(tooLong));
    ADD_FAILURE() << "a path of 104 bytes was accepted";
  } catch (const BridgeError& error) {
    EXPECT_EQ(error, BridgeError::socketPathTooLong(tooLong));
  }
  EXPECT_TRUE(fs::is_directory(folder));

  // A folder at the socket path can't be cleared away: binding fails.
  const fs::path occupied = root.path() / "occupied";
  fs::create_directories(occupied / "inside");
  expectSystemError([&] { makeListeningSocket(URL::fileURL(occupied.string())); },
                    "Listening at " + occupied.string(), EADDRINUSE);
}

TEST(ConnectSocketTest, FailsWhenNothingListens) {
  const TemporaryFolder root;
  const fs::path missing = root.path() / "missing.sock";
  expectSystemError([&] { connectSocket(URL::fileURL(missing.string())); },
                    "Connecting to " + missing.string(), ENOENT);

  // A socket file whose listener has gone without removing it.
  const fs::path abandoned = root.path() / "abandoned.sock";
  ::close(makeListeningSocket(URL::fileURL(abandoned.string())));
  ASSERT_TRUE(fs::is_socket(abandoned));
  expectSystemError([&] { connectSocket(URL::fileURL(abandoned.string())); },
                    "Connecting to " + abandoned.string(), ECONNREFUSED);
}

TEST(PeerAuditTokenTest, NamesTheConnectedProcessAndRefusesOtherDescriptors) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  EXPECT_EQ(peerAuditToken(pair[0]).processIdentifier(), ::getpid());
  EXPECT_EQ(peerAuditToken(pair[1]).userIdentifier(), ::getuid());
  ::close(pair[0]);
  ::close(pair[1]);

  int pipe[2];
  ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
  expectSystemError([&] { peerAuditToken(pipe[0]); }, "Reading the peer's audit token", ENOTSOCK);
  ::close(pipe[0]);
  ::close(pipe[1]);
}

// Sending to a peer that has gone fails with EPIPE when the sender asks for no signal, as every
// writer of the bridge sockets does; this process would otherwise die of SIGPIPE.
TEST(ConnectSocketTest, WritingToAClosedPeerFailsWithoutASignal) {
  const TemporaryFolder root;
  const URL url = URL::fileURL((root.path() / "bridge.sock").string());
  const int listener = makeListeningSocket(url);
  const int connection = connectSocket(url);
  ::close(listener);  // drops the pending connection: the peer is gone
  char byte = 'x';
  ssize_t sent = 0;
  for (int i = 0; i < 2 && sent >= 0; ++i) sent = ::send(connection, &byte, 1, MSG_NOSIGNAL);
  EXPECT_EQ(sent, -1);
  EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << std::strerror(errno);
  ::close(connection);
}

Task<std::vector<std::int32_t>> take(AcceptStream& stream, std::size_t count) {
  std::vector<std::int32_t> connections;
  while (connections.size() < count) {
    auto connection = co_await stream.next();
    if (!connection) break;
    connections.push_back(connection->release());
  }
  co_return connections;
}

class AcceptStreamTest : public ::testing::Test {
 protected:
  AcceptStreamTest()
      : url(URL::fileURL((root.path() / "app" / "bridge.sock").string())),
        listener(makeListeningSocket(url)),
        listenerEnd(listener) {}
  // The listener closes on its own queue after the stream ends; waited for, so that the next test
  // does not count it among its own sockets.
  ~AcceptStreamTest() override {
    stream.reset();
    EXPECT_TRUE(eventually([&] { return listenerEnd.isClosed(); })) << "the listener stayed open";
  }

  void startStream() {
    stream.emplace(BufferingPolicy::unbounded(), [&](AcceptStream::Continuation accepted) {
      startAccepting(listener, url, std::move(accepted));
    });
  }

  TemporaryFolder root;
  URL url;
  int listener;
  OpenDescriptor listenerEnd;
  std::shared_ptr<RunLoop> loop = RunLoop::make();
  std::optional<AcceptStream> stream;
};

TEST_F(AcceptStreamTest, AcceptsEveryPendingConnectionAsABlockingDescriptor) {
  std::vector<int> clients;
  for (int i = 0; i < 5; ++i) clients.push_back(connectSocket(url));
  startStream();
  const auto accepted = blockOn(loop, take(*stream, clients.size()));
  ASSERT_EQ(accepted.size(), clients.size());
  for (std::size_t i = 0; i < accepted.size(); ++i) {
    EXPECT_FALSE(hasFlag(accepted[i], F_GETFL, O_NONBLOCK));
    EXPECT_TRUE(hasFlag(accepted[i], F_GETFD, FD_CLOEXEC));
    // Each accepted descriptor is the other end of one client.
    const char byte = static_cast<char>('a' + i);
    ASSERT_EQ(::write(clients[i], &byte, 1), 1);
    char received = 0;
    ASSERT_EQ(::read(accepted[i], &received, 1), 1);
    EXPECT_EQ(received, byte);
    ::close(accepted[i]);
    ::close(clients[i]);
  }
}

TEST_F(AcceptStreamTest, EndingTheStreamClosesTheListenerAndRemovesTheSocketFile) {
  startStream();
  const int client = connectSocket(url);
  const auto accepted = blockOn(loop, take(*stream, 1));
  ASSERT_EQ(accepted.size(), 1u);
  ::close(accepted[0]);
  ::close(client);

  stream.reset();
  // Gone as the stream ends: a process that ends right after its server must leave no file.
  EXPECT_FALSE(fs::exists(fs::path(url.path())));
  expectSystemError([&] { connectSocket(url); }, "Connecting to " + url.path(), ENOENT);
  EXPECT_TRUE(eventually([&] { return listenerEnd.isClosed(); }));
}

// A server started again on the same path, while the old one winds down or even before the old
// one began accepting: the file a listener removes is the one it was bound to, so the newer
// listener keeps its file.
TEST(AcceptStreamRestartTest, EndingTheStreamLeavesTheSocketFileOfANewerListener) {
  for (const bool newerFirst : {false, true}) {
    SCOPED_TRACE(newerFirst ? "newer listener bound before accepting began" : "bound after");
    const TemporaryFolder root;
    const URL url = URL::fileURL((root.path() / "app" / "bridge.sock").string());
    const int listener = makeListeningSocket(url);
    const int newer = newerFirst ? makeListeningSocket(url) : -1;
    std::optional<AcceptStream> stream(std::in_place, BufferingPolicy::unbounded(),
                                       [&](AcceptStream::Continuation accepted) {
                                         startAccepting(listener, url, std::move(accepted));
                                       });
    const int newest = newerFirst ? newer : makeListeningSocket(url);
    const OpenDescriptor oldListener(listener);
    stream.reset();
    // Once the old listener's end has run, it is closed.
    EXPECT_TRUE(eventually([&] { return oldListener.isClosed(); }));
    const int client = connectSocket(url);
    EXPECT_GE(::accept4(newest, nullptr, nullptr, SOCK_CLOEXEC), 0);
    ::close(client);
    ::close(newest);
  }
}

// The process's open sockets.
std::size_t openSockets() {
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (fs::read_symlink(entry.path(), error).string().starts_with("socket:")) ++count;
  }
  return count;
}

TEST(ListeningSocketTest, APathThatCantBeLockedLeavesNoSocketOpen) {
  const TemporaryFolder root;
  const fs::path socketPath = root.path() / "bridge.sock";
  // A link is never followed to the lock file, and the folder's lock, which would stand in, is
  // refused on this thread.
  fs::create_symlink(root.path() / "elsewhere", socketPath.string() + ".lock");
  const auto before = openSockets();
  std::thread([&] {
    ASSERT_TRUE(testsupport::failSystemCall(SYS_flock, ENOLCK));
    expectSystemError([&] { makeListeningSocket(URL::fileURL(socketPath.string())); },
                      "Listening at " + socketPath.string(), ELOOP);
  }).join();
  EXPECT_EQ(openSockets(), before);
}

TEST_F(AcceptStreamTest, ConnectionsLeftInTheStreamAreClosedWhenItsConsumerGoesAway) {
  const auto before = openSockets();
  std::vector<int> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(connectSocket(url));
  startStream();
  // Accepted into the stream, and never taken out of it.
  ASSERT_TRUE(eventually([&] { return openSockets() == before + 2 * clients.size(); }));
  stream.reset();
  for (const int client : clients) {
    pollfd ready{client, POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 30'000), 1) << "the accepted end was left open";
    char byte = 0;
    EXPECT_EQ(::read(client, &byte, 1), 0);
    ::close(client);
  }
}

TEST_F(AcceptStreamTest, AStreamAlreadyEndedTearsTheListenerDownAtOnce) {
  auto [ended, accepted] = AcceptStream::makeStream();
  accepted.finish();
  startAccepting(listener, url, accepted);
  EXPECT_TRUE(eventually([&] { return !fs::exists(fs::path(url.path())); }));
}

// In the probe, accept fails with EMFILE until the test lets it work again.
TEST(AcceptFailureTest, LogsAndResumesAcceptingLater) {
  const TemporaryFolder root;
  const std::string socketPath = (root.path() / "bridge.sock").string();
  int input[2];
  int output[2];
  int errors[2];
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(errors, O_CLOEXEC), 0);
  const pid_t child =
      spawnProgram(VELLORAN_BRIDGE_SOCKET_PROBE, {"failing-listener", socketPath}, {}, [&] {
        ::dup2(input[0], STDIN_FILENO);
        ::dup2(output[1], STDOUT_FILENO);
        ::dup2(errors[1], STDERR_FILENO);
      });
  ASSERT_GT(child, 0);
  ::close(input[0]);
  ::close(output[1]);
  ::close(errors[1]);
  FILE* childOutput = ::fdopen(output[0], "r");
  FILE* childErrors = ::fdopen(errors[0], "r");
  char line[512];

  ASSERT_NE(std::fgets(line, sizeof line, childOutput), nullptr);
  EXPECT_STREQ(line, "ready\n");
  const int client = connectSocket(URL::fileURL(socketPath));

  ASSERT_NE(std::fgets(line, sizeof line, childErrors), nullptr);
  const std::string logged = line;
  EXPECT_NE(logged.find("<Error>"), std::string::npos) << logged;
  EXPECT_NE(logged.find("Can't accept a browser: " +
                        BridgeError::system("accept", EMFILE).description() + "\n"),
            std::string::npos)
      << logged;

  // Once descriptors are free again, the waiting connection is accepted after the pause.
  ASSERT_EQ(::write(input[1], "go\n", 3), 3);
  ASSERT_NE(std::fgets(line, sizeof line, childOutput), nullptr);
  EXPECT_STREQ(line, "accepted\n");
  const int status = waitForExit(child);
  // Paused, not spinning: the failure repeats at most once a second while it lasts.
  std::string rest;
  int repeats = 0;
  while (std::fgets(line, sizeof line, childErrors) != nullptr) {
    rest += line;
    ++repeats;
  }
  EXPECT_EQ(status, 0) << rest;
  // The probe ended its stream before it said so, which removed the socket file.
  EXPECT_FALSE(fs::exists(socketPath));
  EXPECT_LE(repeats, 2) << rest;

  ::close(client);
  ::close(input[1]);
  std::fclose(childOutput);
  std::fclose(childErrors);
}

// The probe, run as a listener in a process of its own, with its standard input and output.
// Another mode of the probe runs the same way; `restrict` runs in the child before the probe
// starts, and its log goes to the file `log` when one is named.
class ListenerProbe {
 public:
  explicit ListenerProbe(const fs::path& socketPath, const std::string& mode = "listener",
                         const std::function<void()>& restrict = {},
                         const std::optional<fs::path>& log = std::nullopt,
                         const std::vector<std::string>& more = {}) {
    int input[2];
    int output[2];
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) return;
    std::vector<std::string> arguments{mode, socketPath.string()};
    arguments.insert(arguments.end(), more.begin(), more.end());
    pid_ = spawnProgram(VELLORAN_BRIDGE_SOCKET_PROBE, arguments, {}, [&] {
      ::dup2(input[0], STDIN_FILENO);
      ::dup2(output[1], STDOUT_FILENO);
      if (log) ::dup2(::open(log->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), STDERR_FILENO);
      if (restrict) restrict();
    });
    ::close(input[0]);
    ::close(output[1]);
    input_ = input[1];
    output_ = ::fdopen(output[0], "r");
    // Read a byte at a time, so that what waits to be read waits in the pipe, where line() sees
    // it.
    std::setvbuf(output_, nullptr, _IONBF, 0);
  }
  ~ListenerProbe() {
    endInput();
    if (pid_ > 0) waitForExit(pid_);
    if (output_ != nullptr) std::fclose(output_);
  }

  pid_t pid() const { return pid_; }
  // The next line the probe prints; empty when it ends or stays silent too long.
  std::string line() {
    pollfd ready{::fileno(output_), POLLIN, 0};
    if (::poll(&ready, 1, 60'000) != 1) return "";
    char text[512];
    return std::fgets(text, sizeof text, output_) == nullptr ? "" : text;
  }
  void send(const std::string& text) {
    EXPECT_EQ(::write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void endInput() {
    if (input_ >= 0) ::close(std::exchange(input_, -1));
  }
  int finish() {
    endInput();
    return waitForExit(std::exchange(pid_, -1));
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  FILE* output_ = nullptr;
};

ino_t inodeOf(const fs::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

// A socket path that a listener in another process serves.
class SocketClaimTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(first.line(), "ready\n"); }

  const TemporaryFolder root;
  const fs::path socketPath = root.path() / "app" / "bridge.sock";
  const URL url = URL::fileURL(socketPath.string());
  ListenerProbe first{socketPath};
};

// A second process that listens at the path of a live listener leaves the listener's socket file
// alone: removing it would cut the first one off from every new connection.
TEST_F(SocketClaimTest, ListeningLeavesTheSocketFileOfAListenerInAnotherProcessAlone) {
  const ino_t file = inodeOf(socketPath);

  expectSystemError([&] { ::close(makeListeningSocket(url)); },
                    "Listening at " + socketPath.string(), EADDRINUSE);
  EXPECT_EQ(inodeOf(socketPath), file) << "the live listener's file was replaced";
  ::close(connectSocket(url));

  EXPECT_EQ(first.finish(), 0);
  // Its socket file is left behind, as after a crash: cleared by the next listener.
  const int listener = makeListeningSocket(url);
  ::close(connectSocket(url));
  ::close(listener);
}

// How a second copy of the app learns about the first: a live listener is left alone at once; one
// that has stopped listening and is about to end is waited for, and then its path is taken over.
TEST_F(SocketClaimTest, LeavesALiveListenerAndTakesOverFromOneThatQuits) {
  using namespace std::chrono_literals;
  EXPECT_EQ(claimSocketPath(url, 60s), SocketClaim::listening);

  first.send("close\n");
  ASSERT_EQ(first.line(), "closed\n");
  EXPECT_EQ(claimSocketPath(url, 50ms), SocketClaim::held) << "it still runs";
  auto claiming = std::async(std::launch::async, [&] { return claimSocketPath(url, 60s); });
  EXPECT_EQ(first.finish(), 0);
  EXPECT_EQ(claiming.get(), SocketClaim::claimed);
  const int listener = makeListeningSocket(url);
  ::close(connectSocket(url));
  ::close(listener);
}

// An update's relaunch: the new copy starts while the old one still listens, and is told that the
// old one is quitting. It waits for it to end, however long it listens, and then takes over.
TEST_F(SocketClaimTest, WaitsForAQuittingProcessEvenWhileItListens) {
  using namespace std::chrono_literals;
  ListenerProbe& old = first;
  auto claiming = std::async(std::launch::async, [this, quitting = old.pid()] {
    return claimSocketPath(url, 60s, quitting);
  });
  EXPECT_EQ(claiming.wait_for(100ms), std::future_status::timeout) << "it did not wait";
  ::close(connectSocket(url));
  EXPECT_EQ(old.finish(), 0);
  EXPECT_EQ(claiming.get(), SocketClaim::claimed);
  // Given up on after the patience: a process that doesn't end is then looked at as any other.
  ListenerProbe stuck(root.path() / "other.sock");
  ASSERT_EQ(stuck.line(), "ready\n");
  EXPECT_EQ(claimSocketPath(URL::fileURL((root.path() / "other.sock").string()), 50ms, stuck.pid()),
            SocketClaim::listening);
}

// Where no process handle can be had, the quitting process is still waited for while it listens.
TEST(SocketClaimWithoutProcessHandlesTest, WaitsForAQuittingProcessEvenWhileItListens) {
  using namespace std::chrono_literals;
  for (const int error : {ENOSYS, EPERM}) {
    SCOPED_TRACE(std::strerror(error));
    const TemporaryFolder root;
    const fs::path socketPath = root.path() / "app" / "bridge.sock";
    ListenerProbe old(socketPath);
    ASSERT_EQ(old.line(), "ready\n");
    std::promise<pid_t> started;
    std::atomic<bool> finished = false;
    std::optional<SocketClaim> claim;
    std::thread claiming([&] {
      started.set_value(::gettid());
      if (!testsupport::failSystemCall(SYS_pidfd_open, error)) {
        finished = true;
        return;
      }
      claim = claimSocketPath(URL::fileURL(socketPath.string()), 60s, old.pid());
      finished = true;
    });
    const pid_t claimer = started.get_future().get();
    EXPECT_TRUE(testsupport::sleepsBeforeFinishing(claimer, [&] { return finished.load(); }))
        << "it did not wait";
    EXPECT_EQ(old.finish(), 0);
    claiming.join();
    ASSERT_TRUE(claim) << "no process filter could be installed";
    EXPECT_EQ(*claim, SocketClaim::claimed);
  }
}

// A lock file beside the socket that can't be used, in the shapes it takes.
struct UnusableLockFile {
  const char* name;
  // Makes the shape in the socket's folder.
  std::function<void(const fs::path& folder, const fs::path& lockFile)> make;
  int error;
  // Whether a socket can be made in the folder at all.
  bool listens = true;
};

const UnusableLockFile unusableLockFiles[] = {
    {"a link",
     [](const fs::path& folder, const fs::path& lockFile) {
       writeFile(folder / "elsewhere", "");
       fs::create_symlink(folder / "elsewhere", lockFile);
     },
     ELOOP},
    {"a folder", [](const fs::path&, const fs::path& lockFile) { fs::create_directory(lockFile); },
     EISDIR},
    {"a file without permission",
     [](const fs::path&, const fs::path& lockFile) {
       writeFile(lockFile, "");
       fs::permissions(lockFile, fs::perms::none);
     },
     EACCES},
    {"missing from a read-only folder",
     [](const fs::path& folder, const fs::path&) {
       fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
     },
     EACCES, false},
};

// A lock file that can't be used still lets exactly one process hold the socket path: the first
// one takes it (and says why the file didn't serve), the next one finds it taken, and once the
// first has ended the path is free again.
TEST(SocketClaimLockFileTest, ALockFileThatCantBeUsedStillLetsOnlyOneProcessIn) {
  const auto restrict = [] { testsupport::obeyFileModes(); };
  for (const auto& shape : unusableLockFiles) {
    SCOPED_TRACE(shape.name);
    const TemporaryFolder root;
    const fs::path folder = root.path() / "app";
    fs::create_directory(folder);
    const fs::path socketPath = folder / "bridge.sock";
    const fs::path lockFile = folder / "bridge.sock.lock";
    shape.make(folder, lockFile);
    const fs::path log = root.path() / "first.log";
    {
      ListenerProbe first(socketPath, "claim", restrict, log);
      ASSERT_EQ(first.line(), "claimed\n");
      EXPECT_EQ(
          first.line(),
          shape.listens
              ? "ready\n"
              : BridgeError::system("Listening at " + socketPath.string(), EACCES).description() +
                    "\n");
      ListenerProbe second(socketPath, "claim", restrict);
      EXPECT_EQ(second.line(), shape.listens ? "listening\n" : "held\n");
    }
    EXPECT_NE(readFile(log).find(
                  BridgeError::system("Locking " + lockFile.string(), shape.error).description()),
              std::string::npos)
        << readFile(log);
    ListenerProbe later(socketPath, "claim", restrict);
    EXPECT_EQ(later.line(), "claimed\n") << "the first one's claim outlived it";
    fs::permissions(folder, fs::perms::owner_all);
  }
}

// Where nothing can be locked (a file system without locks), nobody holds the path, and the
// process is told why rather than taking it for another's.
TEST(SocketClaimLockFileTest, WhereNothingCanBeLockedTheClaimSaysWhy) {
  const TemporaryFolder root;
  const fs::path socketPath = root.path() / "app" / "bridge.sock";
  const fs::path log = root.path() / "probe.log";
  ListenerProbe probe(
      socketPath, "claim", [] { testsupport::failSystemCall(SYS_flock, ENOLCK); }, log);
  EXPECT_EQ(
      probe.line(),
      BridgeError::system("Listening at " + socketPath.string(), ENOLCK).description() + "\n");
  EXPECT_EQ(probe.finish(), 0);
  const std::string logged = readFile(log);
  for (const auto& locked : {socketPath.string() + ".lock", (root.path() / "app").string()}) {
    EXPECT_NE(logged.find(BridgeError::system("Locking " + locked, ENOLCK).description()),
              std::string::npos)
        << logged;
  }
}

// A process named as quitting holds up nobody while its path is free: whatever runs under that
// number (this very process, the first process of the system), a free path is taken at once,
// another process's listener elsewhere notwithstanding.
TEST_F(SocketClaimTest, AQuittingProcessIsWaitedForOnlyWhileThePathIsHeld) {
  for (const pid_t running : {::getpid(), pid_t{1}}) {
    SCOPED_TRACE(running);
    const fs::path freePath = root.path() / std::to_string(running) / "bridge.sock";
    // Patient for an hour: only a claim that doesn't wait for the running process answers in time.
    ListenerProbe claiming(freePath, "claim", {}, std::nullopt,
                           {std::to_string(running), std::to_string(3'600'000)});
    const std::string found = claiming.line();
    if (found.empty()) ::kill(claiming.pid(), SIGKILL);
    EXPECT_EQ(found, "claimed\n") << "it waited for a process that holds nothing";
  }
}

}  // namespace
}  // namespace velloran
