// A small program that the bridge socket tests run as a peer or as a listener whose accept fails.
//
//   BridgeSocketProbe connect <socket path>
//       connects, sends "R" and waits for end of input
//   BridgeSocketProbe host <socket path>
//       connects, sends a host's hello whose browser is the socket path, ends its sending and
//       waits for end of input
//   BridgeSocketProbe host-loop <socket path>
//       for each line on standard input: connects, sends a host's hello, waits for the first byte
//       the app sends back, closes and prints "ok"
//   BridgeSocketProbe flood <socket path> <connections>
//       keeps that many connections coming, each closed by the app, until it is killed
//   BridgeSocketProbe requirement <identifier>
//       prints the requirement for its own team, or the error when it has none
//   BridgeSocketProbe listener <socket path>
//       listens, prints "ready", stops listening (closing the listener and removing its file) at
//       the first line on standard input and prints "closed", and exits at end of input
//   BridgeSocketProbe claim <socket path> [<quitting process> <patience in ms>]
//       claims the path as a starting app does (without waiting, unless a quitting process is
//       named), and prints what it found
//       ("claimed", "listening", "held" or the error); once claimed it listens and prints
//       "ready" or the error; then waits for end of input. Its log goes to standard error
//   BridgeSocketProbe failing-listener <socket path>
//       listens and accepts while every accept fails with EMFILE (as when the process has run out
//       of descriptors), prints "ready", waits for a line on standard input, lets accept work
//       again, then prints "accepted" once it has accepted a connection and exits; its log goes
//       to standard error

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "Bridge/BridgeError.hpp"
#include "Bridge/Frame.hpp"
#include "Bridge/Messages.hpp"
#include "Bridge/PeerRequirement.hpp"
#include "Bridge/Sockets.hpp"
#include "Concurrency/Executor.hpp"
#include "Concurrency/Task.hpp"

namespace velloran {
namespace {

// While set, accept fails as it does for a process that has run out of descriptors. Running out
// for real would also starve the sanitizers' runtime, which needs descriptors of its own.
std::atomic<bool> acceptFails = false;

}  // namespace
}  // namespace velloran

// Takes the place of the C library's accept4 for the whole program, the bridge's accept loop
// included.
extern "C" int accept4(int socket, sockaddr* address, socklen_t* length, int flags) {
  if (velloran::acceptFails.load()) {
    errno = EMFILE;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_accept4, socket, address, length, flags));
}

namespace velloran {
namespace {

int connectAndWait(const std::string& path) {
  const int socket = connectSocket(URL::fileURL(path));
  if (::write(socket, "R", 1) != 1) return 5;
  char byte = 0;
  while (::read(socket, &byte, 1) > 0) {
  }
  return 0;
}

int greetAndWait(const std::string& path) {
  const int socket = connectSocket(URL::fileURL(path));
  const auto hello = frame(HostHello{1, path}.jsonData());
  if (::write(socket, hello.data(), hello.size()) != static_cast<ssize_t>(hello.size())) return 5;
  ::shutdown(socket, SHUT_WR);
  char byte = 0;
  while (::read(socket, &byte, 1) > 0) {
  }
  return 0;
}

int hostLoop(const std::string& path) {
  const auto hello = frame(HostHello{1, "org.velloran.probe"}.jsonData());
  char line[16];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    const int socket = connectSocket(URL::fileURL(path));
    if (::write(socket, hello.data(), hello.size()) != static_cast<ssize_t>(hello.size())) return 5;
    char byte = 0;
    if (::read(socket, &byte, 1) != 1) return 7;
    ::close(socket);
    std::printf("ok\n");
    std::fflush(stdout);
  }
  return 0;
}

[[noreturn]] void flood(const std::string& path, int connections) {
  const URL url = URL::fileURL(path);
  for (int i = 0; i < connections; ++i) {
    std::thread([url] {
      for (;;) {
        try {
          const int socket = connectSocket(url);
          char byte = 0;
          while (::read(socket, &byte, 1) > 0) {
          }
          ::close(socket);
        } catch (const BridgeError&) {
          ::usleep(1000);
        }
      }
    }).detach();
  }
  for (;;) ::pause();
}

int printRequirement(const std::string& identifier) {
  try {
    std::printf("%s\n", PeerRequirement(identifier).text().c_str());
  } catch (const BridgeError& error) {
    std::printf("%s\n", error.description().c_str());
  }
  return 0;
}

Task<bool> acceptOne(AcceptStream& stream) {
  // The connection closes as it goes out of scope.
  const auto connection = co_await stream.next();
  co_return connection.has_value();
}

int failingListener(const std::string& path) {
  const URL url = URL::fileURL(path);
  const int listener = makeListeningSocket(url);
  acceptFails.store(true);
  AcceptStream stream(BufferingPolicy::unbounded(), [&](AcceptStream::Continuation accepted) {
    startAccepting(listener, url, std::move(accepted));
  });
  std::printf("ready\n");
  std::fflush(stdout);
  char line[16];
  if (std::fgets(line, sizeof line, stdin) == nullptr) return 4;
  acceptFails.store(false);
  std::optional<AcceptStream> open(std::move(stream));
  if (!blockOn(RunLoop::make(), acceptOne(*open))) return 5;
  // Ending the stream tears the listener down on its queue; the socket file goes last.
  open.reset();
  while (::access(path.c_str(), F_OK) == 0) ::usleep(1000);
  std::printf("accepted\n");
  std::fflush(stdout);
  // Leave at once: the queues' shared threads may still be running (the paused source's resumption
  // is due within a second) and must not see this program's statics destroyed under them.
  std::_Exit(0);
}

int listener(const std::string& path) {
  const int listener = makeListeningSocket(URL::fileURL(path));
  std::printf("ready\n");
  std::fflush(stdout);
  char line[16];
  if (std::fgets(line, sizeof line, stdin) == nullptr) return 0;
  ::unlink(path.c_str());
  ::close(listener);
  std::printf("closed\n");
  std::fflush(stdout);
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
  }
  return 0;
}

int claim(const std::string& path, std::optional<pid_t> quitting,
          std::chrono::milliseconds patience) {
  const URL url = URL::fileURL(path);
  const auto report = [](const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  };
  std::optional<int> listener;
  try {
    switch (claimSocketPath(url, patience, quitting)) {
      case SocketClaim::claimed:
        report("claimed");
        listener = makeListeningSocket(url);
        report("ready");
        break;
      case SocketClaim::listening:
        report("listening");
        break;
      case SocketClaim::held:
        report("held");
        break;
    }
  } catch (const BridgeError& error) {
    report(error.description());
  }
  char line[16];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
  }
  if (listener) ::close(*listener);
  return 0;
}

}  // namespace
}  // namespace velloran

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "flood" && argc == 4) velloran::flood(argv[2], std::atoi(argv[3]));
  if (mode == "claim" && argc == 5) {
    return velloran::claim(argv[2], std::atoi(argv[3]),
                           std::chrono::milliseconds(std::atol(argv[4])));
  }
  if (argc != 3) return 2;
  try {
    if (mode == "connect") return velloran::connectAndWait(argv[2]);
    if (mode == "host") return velloran::greetAndWait(argv[2]);
    if (mode == "host-loop") return velloran::hostLoop(argv[2]);
    if (mode == "requirement") return velloran::printRequirement(argv[2]);
    if (mode == "listener") return velloran::listener(argv[2]);
    if (mode == "claim") return velloran::claim(argv[2], std::nullopt, {});
    if (mode == "failing-listener") return velloran::failingListener(argv[2]);
  } catch (const velloran::BridgeError& error) {
    std::fprintf(stderr, "%s\n", error.description().c_str());
    return 6;
  }
  return 2;
}
