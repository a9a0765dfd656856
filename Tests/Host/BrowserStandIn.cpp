// A test tool that plays the two outside parties of the host program.
//
//   BrowserStandIn browser <program> [arguments...]
//       a browser: starts the program as its child with this process's standard input, output and
//       error (the pipes the test made), lets go of its own copies so the ends belong to the
//       child alone, and exits with the child's status. Copied into a SomeBrowser.app bundle, it
//       is the application that starts the host.
//   BrowserStandIn listener <socket path>
//       an app impersonator: listens at the socket path, prints "ready", accepts one connection,
//       reads it to its end and prints how many bytes it received.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "Bridge/BridgeError.hpp"
#include "Bridge/Sockets.hpp"

namespace {

int browser(int argc, char** argv) {
  std::vector<char*> arguments(argv + 2, argv + argc);
  arguments.push_back(nullptr);
  const pid_t child = ::fork();
  if (child < 0) return 70;
  if (child == 0) {
    ::execv(arguments[0], arguments.data());
    ::_exit(127);
  }
  // Only the host holds the ends now: the test sees the end of the host's output when the host
  // exits, and the host sees the end of its input when the test closes it.
  const int nothing = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  ::dup2(nothing, STDIN_FILENO);
  ::dup2(nothing, STDOUT_FILENO);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return 71;
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

int listener(const std::string& path) {
  const int socket = velloran::makeListeningSocket(velloran::URL::fileURL(path));
  std::printf("ready\n");
  std::fflush(stdout);
  pollfd ready{socket, POLLIN, 0};
  if (::poll(&ready, 1, 60'000) != 1) return 3;
  const int connection = ::accept4(socket, nullptr, nullptr, SOCK_CLOEXEC);
  if (connection < 0) return 4;
  // The listening socket is non-blocking and so may be the accepted one.
  ::fcntl(connection, F_SETFL, ::fcntl(connection, F_GETFL) & ~O_NONBLOCK);
  std::size_t received = 0;
  char buffer[4096];
  for (;;) {
    const ssize_t count = ::read(connection, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    received += static_cast<std::size_t>(count);
  }
  std::printf("%zu\n", received);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  try {
    if (mode == "browser" && argc >= 3) return browser(argc, argv);
    if (mode == "listener" && argc == 3) return listener(argv[2]);
  } catch (const velloran::BridgeError& error) {
    std::fprintf(stderr, "%s\n", error.description().c_str());
    return 6;
  }
  return 2;
}
