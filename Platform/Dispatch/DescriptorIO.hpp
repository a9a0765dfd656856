#pragma once

// Descriptor helpers shared by the read sources and the I/O channels. Only the dispatch library
// includes this header.

#include <sys/types.h>

#include <cstddef>

namespace velloran::dispatch {

// A close-on-exec duplicate of `descriptor`, or -1 with errno set. A channel reads and writes
// through a duplicate of its own, so the owner closing its descriptor early cannot make the
// channel act on whatever reuses the number.
int duplicate(int descriptor);

// Opens the pipe, FIFO or terminal behind `descriptor` again, non-blocking and close-on-exec,
// through /proc/self/fd. The new descriptor has a file description of its own, so its
// non-blocking flag is not seen by anyone else who holds the original (the parent process, for
// standard input and output). Returns -1 when that is not possible.
int reopenPrivately(int descriptor);

// A private, level-triggered epoll instance that is readable exactly while `descriptor` is
// readable (or, with `writable`, writable). The reactor waits on it instead of on the descriptor
// itself: Asio makes every descriptor it waits on non-blocking, and on the caller's descriptor
// that flag would reach everyone who shares its file description. Closing the instance drops the
// registration, whatever became of the descriptor meanwhile. Returns -1 with errno set; EPERM
// means the descriptor cannot be watched at all (regular files, block devices and a few
// character devices such as /dev/null, which never wait anyway).
int makeWatch(int descriptor, bool writable);

// Whether a read would not wait now: data, a pending connection, end of input or an error.
bool isReadable(int descriptor);

// How many bytes wait to be read (FIONREAD). A listening socket, for which Linux does not count
// pending connections, reports 1.
std::size_t readableEstimate(int descriptor);

// One read or write, retried on EINTR; -1 with errno set on failure. On a socket they use
// recv/send with MSG_DONTWAIT (and MSG_NOSIGNAL), which leaves the socket's own flags alone.
// A write to a pipe whose reader is gone fails with EPIPE and raises no SIGPIPE
// (writeWithoutSigpipe).
ssize_t readSome(int descriptor, bool isSocket, void* buffer, std::size_t length);
ssize_t writeSome(int descriptor, bool isSocket, const void* bytes, std::size_t length);

}  // namespace velloran::dispatch
