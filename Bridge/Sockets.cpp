#include "Bridge/Sockets.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "Bridge/BridgeError.hpp"
#include "Bridge/BridgeLog.hpp"
#include "Platform/Dispatch/DispatchQueue.hpp"
#include "Platform/Dispatch/DispatchSource.hpp"
#include "Platform/Security/CodeSigning.hpp"

namespace velloran {
namespace {

constexpr int listenBacklog = 128;
constexpr auto acceptPause = std::chrono::seconds(1);

bool isFolder(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Creates the folder and any missing parents, each owner-only; an existing folder keeps its mode.
// The folders we make are set to 0700 explicitly, so a permissive or odd umask can't widen or
// narrow them.
bool createOwnerOnlyFolder(const std::string& path) {
  if (isFolder(path)) return true;
  for (std::size_t end = 1; end <= path.size(); ++end) {
    if (end < path.size() && path[end] != '/') continue;
    const std::string prefix = path.substr(0, end);
    if (::mkdir(prefix.c_str(), 0700) == 0) {
      if (::chmod(prefix.c_str(), 0700) != 0) return false;
    } else if (errno != EEXIST || !isFolder(prefix)) {
      return false;
    }
  }
  return isFolder(path);
}

void setNonBlocking(int descriptor, bool nonBlocking) {
  const int flags = ::fcntl(descriptor, F_GETFL);
  if (flags < 0) return;
  ::fcntl(descriptor, F_SETFL, nonBlocking ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
}

// The stream socket every bridge connection uses, close-on-exec so that programs the app or the
// host start never inherit it.
int makeStreamSocket() {
  const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (descriptor < 0) throw BridgeError::system("Creating a socket", errno);
  return descriptor;
}

// Which file a path names: a file replaced at the same path is another file. While a socket bound
// to a path stays open, its file's inode can't be freed, so no other file can take its number.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

std::optional<FileIdentity> fileIdentity(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
  return FileIdentity{status.st_dev, status.st_ino};
}

// The file each listening socket of this process was bound to, recorded at bind and taken by
// startAccepting. The lock also makes clearing a path and binding it one step against removing a
// listener's file, so that a listener ending while another starts at its path never removes the
// newer file between checking and unlinking.
//
// Across processes the same is done by a lock file beside the socket ("<path>.lock", flock):
// the first process to listen at a path locks it and keeps it locked until it ends, and only the
// holder ever removes or binds the socket file. So a second process never removes the file of a
// live listener, and one that starts while the holder winds down binds only after the holder is
// gone, when no late removal of the holder's can take the new file away. The kernel drops the lock
// when its process ends, however it ends.
struct BoundFiles {
  std::mutex lock;
  std::map<int, FileIdentity> byListener;
  // The lock file of each socket path this process holds, open until the process ends.
  std::map<std::string, int> heldPaths;
};

BoundFiles& boundFiles() {
  static auto* files = new BoundFiles();
  return *files;
}

std::string lockPath(const std::string& socketPath) {
  return socketPath + ".lock";
}

// Whether this process holds the socket path, taking it if no other process does. Throws system
// "Listening at <path>" when the lock file can't be opened. Called with the BoundFiles lock held.
bool holdPath(const std::string& socketPath) {
  auto& held = boundFiles().heldPaths;
  if (held.contains(socketPath)) return true;
  const int file =
      ::open(lockPath(socketPath).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (file < 0) throw BridgeError::system("Listening at " + socketPath, errno);
  int result = 0;
  do {
    result = ::flock(file, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    ::close(file);
    return false;
  }
  held.emplace(socketPath, file);
  return true;
}

bool holdPathNow(const std::string& socketPath) {
  std::lock_guard guard(boundFiles().lock);
  return holdPath(socketPath);
}

// Whether something accepts connections at the socket path now.
bool isListenedAt(const URL& socketURL) {
  try {
    ::close(connectSocket(socketURL));
    return true;
  } catch (const BridgeError&) {
    return false;
  }
}

// Asks after the process until it has ended or the time has come, for where no process handle
// can be had; false when it still runs then.
bool pollForEnd(pid_t process, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (::kill(process, 0) != 0 && errno == ESRCH) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        std::chrono::milliseconds(20), deadline - now));
  }
}

// Waits until the process has ended or the time has come; false when it still runs then.
bool waitForEnd(pid_t process, std::chrono::steady_clock::time_point deadline) {
  const int handle = static_cast<int>(::syscall(SYS_pidfd_open, process, 0u));
  if (handle < 0) {
    if (errno == ESRCH) return true;
    // An older kernel, or a filter that forbids process handles: the process may well still run.
    return pollForEnd(process, deadline);
  }
  bool ended = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd entry{handle, POLLIN, 0};
    const int ready = ::poll(
        &entry, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    ended = ready > 0;
    break;
  }
  ::close(handle);
  return ended;
}

// Called while the listener is still open. Removes the socket file if the path still names the
// file this listener was bound to.
void removeSocketFile(const std::string& path, const std::optional<FileIdentity>& bound) {
  if (!bound) return;
  std::lock_guard guard(boundFiles().lock);
  if (fileIdentity(path) == bound) ::unlink(path.c_str());
}

// Everything the accept loop touches; used only on the listener queue.
struct Acceptor {
  int listener;
  std::shared_ptr<DispatchQueue> queue;
  std::weak_ptr<DispatchSource> source;
  AcceptStream::Continuation accepted;

  // Takes every pending connection, then returns to wait for the next readiness.
  void acceptPending() const {
    for (;;) {
      const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection >= 0) {
        // The connection's consumer reads and writes it with blocking calls.
        setNonBlocking(connection, false);
        // A stream that has ended already closes the connection, as does one whose consumer
        // goes away before taking it.
        accepted.yield(FileDescriptor(connection));
        continue;
      }
      const int error = errno;
      if (error == EINTR || error == ECONNABORTED) continue;
      if (error == EAGAIN || error == EWOULDBLOCK) return;
      // Out of descriptors, memory or the like: the listener stays readable, so pause rather
      // than spin. The connections that arrive meanwhile wait in the backlog.
      bridgeLog().error("Can't accept a browser: %@", BridgeError::system("accept", error));
      if (const auto paused = source.lock()) {
        paused->suspend();
        queue->asyncAfter(acceptPause, [weak = source] {
          if (const auto resumed = weak.lock()) resumed->resume();
        });
      }
      return;
    }
  }
};

}  // namespace

SocketAddress socketAddress(const URL& socketURL) {
  const std::string path = socketURL.path();
  if (path.size() > maxSocketPathLength) throw BridgeError::socketPathTooLong(path);
  SocketAddress address;
  address.address.sun_family = AF_UNIX;
  std::memcpy(address.address.sun_path, path.data(), path.size());
  address.length = sizeof address.address;
  return address;
}

int makeListeningSocket(const URL& socketURL) {
  const std::string folder = socketURL.deletingLastPathComponent().path();
  // Whatever went wrong, the caller learns only that the folder couldn't be made.
  if (!createOwnerOnlyFolder(folder)) throw BridgeError::system("Creating " + folder, EACCES);
  const SocketAddress address = socketAddress(socketURL);
  const std::string path = socketURL.path();
  std::optional<FileIdentity> bound;
  bool isBound = false;
  int listener = -1;
  {
    std::lock_guard guard(boundFiles().lock);
    // Another process listens at the path, or is still winding down there: its file stays.
    // Taken before the socket is made, so that a lock file that can't be opened leaks nothing.
    if (!holdPath(path)) throw BridgeError::system("Listening at " + path, EADDRINUSE);
    listener = makeStreamSocket();
    // A socket file left by an earlier run (one that crashed) would make bind fail.
    ::unlink(path.c_str());
    isBound = ::bind(listener, address.get(), address.length) == 0;
    if (isBound) bound = fileIdentity(path);
  }
  if (!isBound || ::chmod(path.c_str(), 0600) != 0 || ::listen(listener, listenBacklog) != 0) {
    const int error = errno;
    ::close(listener);
    throw BridgeError::system("Listening at " + path, error);
  }
  if (bound) {
    std::lock_guard guard(boundFiles().lock);
    boundFiles().byListener.insert_or_assign(listener, *bound);
  }
  setNonBlocking(listener, true);
  return listener;
}

void startAccepting(int listener, const URL& socketURL, AcceptStream::Continuation accepted) {
  auto queue = DispatchQueue::make("app.corbelwick.velloran.listener");
  auto source = DispatchSource::makeRead(listener, queue);
  source->setEventHandler(
      [acceptor = Acceptor{listener, queue, source, accepted}] { acceptor.acceptPending(); });
  // The file this listener was bound to, so that ending it never removes the file of a newer
  // listener that took over the path (a server restarted while the old one winds down).
  std::optional<FileIdentity> bound;
  {
    std::lock_guard guard(boundFiles().lock);
    if (const auto entry = boundFiles().byListener.find(listener);
        entry != boundFiles().byListener.end()) {
      bound = entry->second;
      boundFiles().byListener.erase(entry);
    }
  }
  source->setCancelHandler([listener] { ::close(listener); });
  accepted.onTermination([source, path = socketURL.path(), bound](TerminationReason) {
    // Removed as the stream ends, not later on the listener's queue, so that the file is gone
    // by the time the server's task has ended and a process that ends with it leaves none
    // behind. Compared while the listener is open: once closed, its file's inode number is free
    // for the socket file of the next listener at the same path.
    removeSocketFile(path, bound);
    source->cancel();
  });
  source->resume();
}

SocketClaim claimSocketPath(const URL& socketURL, std::chrono::milliseconds patience,
                            std::optional<pid_t> quitting) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  const std::string folder = socketURL.deletingLastPathComponent().path();
  if (!createOwnerOnlyFolder(folder)) throw BridgeError::system("Creating " + folder, EACCES);
  const std::string path = socketURL.path();
  // A process that is quitting may listen until its very end; it isn't asked whether it does.
  if (quitting) waitForEnd(*quitting, deadline);
  for (;;) {
    if (holdPathNow(path)) return SocketClaim::claimed;
    if (isListenedAt(socketURL)) return SocketClaim::listening;
    // Held without a listener: its holder is starting, or has stopped listening and is about to
    // end. Look again in a moment.
    if (std::chrono::steady_clock::now() >= deadline) return SocketClaim::held;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool peerHasHungUp(int socket) {
  char byte = 0;
  ssize_t count = 0;
  do {
    count = ::recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (count < 0 && errno == EINTR);
  return count == 0 || (count < 0 && errno == ECONNRESET);
}

int connectSocket(const URL& socketURL, std::chrono::milliseconds timeLimit) {
  const SocketAddress address = socketAddress(socketURL);
  const int descriptor = makeStreamSocket();
  // A Unix-domain connect waits for room in the listener's backlog for as long as the send
  // timeout allows, then fails with EAGAIN; the timeout is taken off again once connected.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeLimit);
  const timeval limit{
      static_cast<time_t>(seconds.count()),
      static_cast<suseconds_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(timeLimit - seconds).count())};
  ::setsockopt(descriptor, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  int result = 0;
  do {
    result = ::connect(descriptor, address.get(), address.length);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    const int error = errno == EAGAIN ? ETIMEDOUT : errno;
    ::close(descriptor);
    throw BridgeError::system("Connecting to " + socketURL.path(), error);
  }
  const timeval none{};
  ::setsockopt(descriptor, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
  return descriptor;
}

AuditToken peerAuditToken(int socket) {
  try {
    return CodeSigning::peerAuditToken(socket);
  } catch (const std::system_error& error) {
    throw BridgeError::system("Reading the peer's audit token", error.code().value());
  }
}

}  // namespace velloran
