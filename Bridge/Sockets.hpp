#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "Concurrency/AsyncStream.hpp"
#include "Platform/Foundation/URL.hpp"
#include "Platform/Security/AuditToken.hpp"
#include "Platform/Security/FileDescriptor.hpp"

namespace velloran {

// The thin layer over the socket calls that the bridge makes: the app listens at the bridge
// socket and accepts connections into a stream, the host connects to it, and either end reads
// who its peer is. Every failure is a BridgeError.
//
// Every socket made here is close-on-exec. Linux has no per-socket option that turns SIGPIPE off,
// so writing to a closed peer must not raise the signal some other way: the dispatch I/O channels
// send with MSG_NOSIGNAL, and any other writer of these sockets must do the same. The write then
// fails with EPIPE instead of ending the process.

// The longest socket path, in UTF-8 bytes: the address keeps at least one zero byte after it, as
// the system's address record (104 path bytes) demands, even though Linux would take 107.
inline constexpr std::size_t maxSocketPathLength = 103;

// The accepted connections of a listening socket, each a blocking descriptor that belongs to the
// consumer once taken (`release()`). Ending the stream (its consumer stops) stops accepting, closes
// the listening socket and removes its file; connections still waiting in the stream when its
// consumer goes away are closed with it.
using AcceptStream = AsyncStream<FileDescriptor>;

// A Unix-domain address and the length that bind and connect are given.
struct SocketAddress {
  sockaddr_un address{};
  socklen_t length = 0;

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address); }
};

// The address of a socket file. Throws socketPathTooLong (carrying the path) when the path is
// longer than maxSocketPathLength bytes.
SocketAddress socketAddress(const URL& socketURL);

// A listening, non-blocking socket bound at the file: its folder is created owner-only (0700)
// when missing, a stale file at the path is removed first, the socket file gets mode 0600 and
// the backlog is 128. The first listener takes the path for this process until it ends (a lock
// file beside the socket, "<path>.lock", and a lock on the socket's folder, which stands in where
// the file can't be used); while another process holds it, nothing is removed and the call throws
// system "Listening at <path>" with EADDRINUSE. A lock that can't be used is logged; when neither
// can, the call throws system "Listening at <path>" with the lock file's error. Throws system
// ("Creating <folder>", "Creating a socket", "Listening at <path>") or socketPathTooLong.
int makeListeningSocket(const URL& socketURL);

// What a process that means to listen at a socket path found there.
enum class SocketClaim {
  // The path is this process's until it ends: its listeners may bind there.
  claimed,
  // Another process holds the path and accepts connections there.
  listening,
  // Another process holds the path without listening and did not let go in time.
  held,
};

// Takes the socket path for this process, the way a second copy of the app learns whether the
// first one runs. A holder that accepts a connection is left alone at once (`listening`); one
// that doesn't (it is quitting, or only starting) is looked at again until `patience` has passed.
// `quitting` names a process that is known to be ending (the copy of the app that started this one
// to take its place): while the path is held and that process runs, it is waited for, within the
// same patience, even while it listens; a path that nobody holds is taken at once, whatever runs.
// Creates the socket's folder like makeListeningSocket; throws system ("Creating <folder>",
// "Listening at <path>") when the folder can't be made or the path can't be locked at all.
SocketClaim claimSocketPath(const URL& socketURL, std::chrono::milliseconds patience,
                            std::optional<pid_t> quitting = std::nullopt);

// Accepts connections on `listener` on its own serial queue and yields each to `accepted`;
// returns at once. Accepting stops when the stream terminates, which also closes `listener` and
// removes the socket file that makeListeningSocket bound it to, unless the path names another
// file by then (a newer listener's); a listener made elsewhere leaves the path alone. A connection
// accepted after the stream has terminated is closed. After an unexpected accept failure (logged),
// accepting pauses for one second; connections that arrive meanwhile wait in the backlog.
void startAccepting(int listener, const URL& socketURL, AcceptStream::Continuation accepted);

// How long connecting waits for a listener that doesn't take the connection (its backlog is full:
// the app is stopped or hung).
inline constexpr std::chrono::milliseconds connectTimeLimit{3000};

// A connected, blocking socket. Throws system ("Connecting to <path>" with ENOENT when there is
// no socket file, ECONNREFUSED when nothing listens there, ETIMEDOUT when the listener hasn't
// taken the connection within `timeLimit`; "Creating a socket") or socketPathTooLong.
int connectSocket(const URL& socketURL, std::chrono::milliseconds timeLimit = connectTimeLimit);

// Whether the peer of a connected socket has closed its end, leaving nothing to read. Never waits.
bool peerHasHungUp(int socket);

// Who is at the other end of a connected Unix-domain socket. Throws system ("Reading the peer's
// audit token") when it isn't one or the peer is gone.
AuditToken peerAuditToken(int socket);

}  // namespace velloran
