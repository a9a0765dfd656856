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
#include <set>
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
//
// A lock file that can't be used (a link or a folder in its place, a file without permission, a
// read-only folder) must not let a second process in, so the socket's folder is locked too: shared
// beside a lock file, exclusively in place of one. A process that can use the file holds the path
// when nobody holds the file or the folder exclusively; one that can't, when nobody holds the
// folder at all. So whichever of them a process can use, it meets every other holder of the path.
// Where neither can be locked (a file system that refuses locks), nobody holds the path.
struct BoundFiles {
  std::mutex lock;
  std::map<int, FileIdentity> byListener;
  // The lock file of each socket path this process holds, open until the process ends; none
  // where the file can't be used.
  std::map<std::string, FileDescriptor> heldPaths;
  // The lock on the folder of each of those paths, open until the process ends.
  struct FolderLock {
    FileDescriptor folder;
    bool exclusive = false;
  };
  std::map<std::string, FolderLock> heldFolders;
  // The lock failures logged so far: a claim that waits looks again every moment.
  std::set<std::string> reported;
};

// Logs why a lock can't be used, once per process. Called with the BoundFiles lock held.
void reportUnusable(BoundFiles& files, const std::string& path, int error) {
  const BridgeError failure = BridgeError::system("Locking " + path, error);
  if (files.reported.insert(failure.description()).second) bridgeLog().error("%@", failure);
}

BoundFiles& boundFiles() {
  static auto* files = new BoundFiles();
  return *files;
}

std::string lockPath(const std::string& socketPath) {
  return socketPath + ".lock";
}

// One lock: taken (an open descriptor), held by another process, or unusable.
struct PathLock {
  FileDescriptor file;
  bool heldElsewhere = false;
  // Why it can't be used; 0 when taken or held elsewhere.
  int error = 0;
};

// Opens `path` with `flags` and locks it (`operation`: LOCK_EX or LOCK_SH) without waiting.
PathLock lockNow(const std::string& path, int flags, int operation) {
  FileDescriptor file(::open(path.c_str(), flags, 0600));
  if (!file.isValid()) return {FileDescriptor(), false, errno};
  int result = 0;
  do {
    result = ::flock(file.get(), operation | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result == 0) return {std::move(file), false, 0};
  return {FileDescriptor(), errno == EWOULDBLOCK, errno == EWOULDBLOCK ? 0 : errno};
}

// Whether this process holds the socket path, taking it if no other process does. A lock that
// can't be used is logged with its reason; throws system "Listening at <path>" with the lock
// file's error when neither can. Called with the BoundFiles lock held.
bool holdPath(const std::string& socketPath) {
  auto& files = boundFiles();
  if (files.heldPaths.contains(socketPath)) return true;
  const std::string file = lockPath(socketPath);
  PathLock fileLock = lockNow(file, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, LOCK_EX);
  if (fileLock.heldElsewhere) return false;
  if (fileLock.error != 0) reportUnusable(files, file, fileLock.error);
  const bool exclusive = !fileLock.file.isValid();
  const auto slash = socketPath.rfind('/');
  const std::string folder = slash == 0 ? "/" : socketPath.substr(0, slash);
  if (const auto held = files.heldFolders.find(folder); held != files.heldFolders.end()) {
    // Shared for another path of this process's, the folder can't stand in for this one's file.
    if (exclusive && !held->second.exclusive) return false;
  } else {
    PathLock folderLock =
        lockNow(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC, exclusive ? LOCK_EX : LOCK_SH);
    if (folderLock.heldElsewhere) return false;
    if (folderLock.error != 0) {
      reportUnusable(files, folder, folderLock.error);
      if (exclusive) throw BridgeError::system("Listening at " + socketPath, fileLock.error);
    } else {
      files.heldFolders.emplace(folder,
                                BoundFiles::FolderLock{std::move(folderLock.file), exclusive});
    }
  }
  files.heldPaths.emplace(socketPath, std::move(fileLock.file));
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

// Watches a process for its end: through a process handle where one can be had, else by asking
// after it by its number.
class ProcessEnd {
 public:
  explicit ProcessEnd(pid_t process)
      : process_(process), handle_(static_cast<int>(::syscall(SYS_pidfd_open, process, 0u))) {
    // An older kernel, or a filter that forbids process handles, leaves asking.
    ended_ = !handle_.isValid() && errno == ESRCH;
  }

  // Waits until the process has ended or the time has come; whether it has ended.
  bool waitUntil(std::chrono::steady_clock::time_point deadline) {
    using Clock = std::chrono::steady_clock;
    while (!ended_) {
      const auto left = deadline - Clock::now();
      if (handle_.isValid()) {
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        pollfd entry{handle_.get(), POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(std::max<decltype(wait)>(wait, 0)));
        if (ready < 0 && errno == EINTR) continue;
        ended_ = ready > 0;
        break;
      }
      ended_ = ::kill(process_, 0) != 0 && errno == ESRCH;
      if (ended_ || left <= Clock::duration::zero()) break;
      std::this_thread::sleep_for(std::min<Clock::duration>(kAskingInterval, left));
    }
    return ended_;
  }
  bool hasEnded() { return waitUntil(std::chrono::steady_clock::now()); }

 private:
  static constexpr std::chrono::milliseconds kAskingInterval{20};
  pid_t process_;
  FileDescriptor handle_;
  bool ended_ = false;
};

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
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + patience;
  const std::string folder = socketURL.deletingLastPathComponent().path();
  if (!createOwnerOnlyFolder(folder)) throw BridgeError::system("Creating " + folder, EACCES);
  const std::string path = socketURL.path();
  std::optional<ProcessEnd> quittingEnd;
  if (quitting) quittingEnd.emplace(*quitting);
  for (;;) {
    if (holdPathNow(path)) return SocketClaim::claimed;
    const bool pastPatience = Clock::now() >= deadline;
    // A process that is quitting may listen until its very end: while it runs, within the
    // patience, it isn't asked whether it does.
    const bool quittingRuns = quittingEnd && !pastPatience && !quittingEnd->hasEnded();
    if (!quittingRuns && isListenedAt(socketURL)) return SocketClaim::listening;
    if (pastPatience) return SocketClaim::held;
    // Held without a listener: its holder is starting, or has stopped listening and is about to
    // end. Look again in a moment, or as soon as the quitting process ends.
    const auto next = std::min(Clock::now() + std::chrono::milliseconds(20), deadline);
    if (quittingRuns) {
      quittingEnd->waitUntil(next);
    } else {
      std::this_thread::sleep_until(next);
    }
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
