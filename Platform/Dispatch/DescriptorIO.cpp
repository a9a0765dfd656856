/*
 * Wraps the system calls the channels make on a descriptor. It makes a duplicate or a private
 * reopening, builds an epoll watch, tests readiness, and does one read or write. Each call is
 * retried on EINTR and keeps errno from the failing call. None of it keeps state between calls.
 */
#include "Platform/Dispatch/DescriptorIO.hpp"
#include "Platform/Dispatch/PipeWrite.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <string>

namespace velloran {

// Blocks SIGPIPE for this thread so that a write to a pipe with no reader leaves the signal
// pending rather than delivered. The signal is then taken back out before the old mask returns.
ssize_t writeWithoutSigpipe(int descriptor, const void* bytes, std::size_t length) {
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  sigset_t previousMask;
  ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &previousMask);
  // A SIGPIPE that was already pending is somebody else's and must stay pending.
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  // SIGPIPE is not a queued signal, so the write's own SIGPIPE merges with one already pending.
  // That pending one is left alone and is delivered once the mask is restored.
  const bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;

  ssize_t result = -1;
  do {
    result = ::write(descriptor, bytes, length);
  } while (result < 0 && errno == EINTR);
  // sigtimedwait and pthread_sigmask may overwrite errno, and the caller must see the write's.
  const int error = errno;

  if (result < 0 && error == EPIPE && !alreadyPending) {
    const timespec noWait{};
    // The zero timeout removes the pending SIGPIPE without waiting.
    while (::sigtimedwait(&pipeSignal, nullptr, &noWait) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  errno = error;
  return result;
}

namespace dispatch {

int duplicate(int descriptor) {
  // F_DUPFD_CLOEXEC sets close-on-exec in the same call, so no fork and exec on another thread can
  // inherit the descriptor between two calls.
  return ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
}

int reopenPrivately(int descriptor) {
  const int flags = ::fcntl(descriptor, F_GETFL);
  struct stat original {};
  if (flags < 0 || ::fstat(descriptor, &original) != 0) return -1;
  // Pipes report as FIFOs here. Sockets, regular files and block devices are refused.
  if (!S_ISFIFO(original.st_mode) && !S_ISCHR(original.st_mode)) return -1;
  const std::string path = "/proc/self/fd/" + std::to_string(descriptor);
  int reopened = -1;
  do {
    // The original access mode is kept. O_NOCTTY keeps a reopened terminal from becoming the
    // controlling terminal.
    reopened = ::open(path.c_str(), (flags & O_ACCMODE) | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (reopened < 0 && errno == EINTR);
  if (reopened < 0) return -1;
  // Only use it if it really is the same pipe or device (a /proc that is not procfs, or a
  // descriptor replaced meanwhile, would give something else).
  struct stat again {};
  if (::fstat(reopened, &again) != 0 || again.st_dev != original.st_dev ||
      again.st_ino != original.st_ino || again.st_rdev != original.st_rdev) {
    ::close(reopened);
    return -1;
  }
  return reopened;
}

int makeWatch(int descriptor, bool writable) {
  const int watch = ::epoll_create1(EPOLL_CLOEXEC);
  if (watch < 0) return -1;
  epoll_event event{};
  // EPOLLET is not set, so the watch stays ready for as long as the condition holds.
  event.events = writable ? EPOLLOUT : EPOLLIN;
  if (::epoll_ctl(watch, EPOLL_CTL_ADD, descriptor, &event) != 0) {
    // close may change errno, and the caller needs epoll_ctl's own, EPERM in particular.
    const int error = errno;
    ::close(watch);
    errno = error;
    return -1;
  }
  return watch;
}

bool isReadable(int descriptor) {
  pollfd watched{descriptor, POLLIN, 0};
  int result = -1;
  do {
    result = ::poll(&watched, 1, 0);
  } while (result < 0 && errno == EINTR);
  // A failing poll is reported as readable: the handler then meets the error itself.
  return result != 0;
}

std::size_t readableEstimate(int descriptor) {
  int count = 0;
  // When FIONREAD fails, as on a listening socket, the estimate is 1 so that a caller still tries
  // a read. A negative count becomes 0.
  if (::ioctl(descriptor, FIONREAD, &count) != 0) return 1;
  return count > 0 ? static_cast<std::size_t>(count) : 0;
}

ssize_t readSome(int descriptor, bool isSocket, void* buffer, std::size_t length) {
  ssize_t result = -1;
  do {
    // MSG_DONTWAIT keeps a socket read from waiting. A plain read waits or not according to the
    // descriptor's own flag.
    result = isSocket ? ::recv(descriptor, buffer, length, MSG_DONTWAIT)
                      : ::read(descriptor, buffer, length);
  } while (result < 0 && errno == EINTR);
  return result;
}

ssize_t writeSome(int descriptor, bool isSocket, const void* bytes, std::size_t length) {
  // Sockets get MSG_NOSIGNAL instead of changing the signal mask.
  if (!isSocket) return writeWithoutSigpipe(descriptor, bytes, length);
  ssize_t result = -1;
  do {
    result = ::send(descriptor, bytes, length, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (result < 0 && errno == EINTR);
  return result;
}

}  // namespace dispatch
}  // namespace velloran
