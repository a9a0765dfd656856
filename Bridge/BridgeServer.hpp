#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Bridge/Channel.hpp"
#include "Bridge/Frame.hpp"
#include "Bridge/Messages.hpp"
#include "Bridge/PeerRequirement.hpp"
#include "Concurrency/Task.hpp"
#include "Platform/Foundation/URL.hpp"

namespace velloran {

// The extension's messages on one host connection, after the host's hello. Owns the frame reader
// that read the hello, with whatever bytes it had already buffered, so a message that arrived
// together with the hello is the first one here. Move-only; one task reads it.
//
//   while (auto message = co_await session.messages.next()) ...
struct ExtensionMessages {
  using Frames = FrameReader<ChannelInput>;

  Frames frames;

  // The next message, or none when the input ended between frames. A kind the app doesn't know
  // is ExtensionMessage::Unknown, not an error. Throws what reading throws (BridgeError
  // frameTooLong, truncatedFrame, system "Reading") and MessageCodingError.
  Task<std::optional<ExtensionMessage>> next();
};

// Sends the app's messages to the extension over the connection the messages come from.
struct ExtensionSender {
  std::shared_ptr<Channel> channel;

  // Encodes, frames and writes the message, resuming once it is written. Throws
  // MessageCodingError or BridgeError system ("Writing").
  Task<void> send(const AppMessage& message) const;
};

// One admitted host: the browser that started it, what its extension sends and a way to answer.
struct BrowserSession {
  // The "browser" of the host's hello, taken as it is.
  std::string browser;
  ExtensionMessages messages;
  ExtensionSender sender;
};

// The largest host executable the server checks: ours is about 11 MiB with debug information
// (some 35 MiB in a sanitizer build), so 64 MiB leaves room, and hashing that much costs a check
// about a tenth of a second. A larger "host" is turned away unread.
inline constexpr std::uint64_t maximumHostExecutableSize = std::uint64_t{64} << 20;

// Of the connections of one peer program whose executable must be read, one has it checked and at
// most this many more wait for that check's answer; the rest are turned away unread. The hosts of
// several browsers and profiles that start together all fit; a program that connects in a loop
// holds few places and costs one check at a time.
inline constexpr int connectionsAwaitingACheck = 32;
// How long a connection waits for the answer of the check of its program that another connection
// runs. A check that is not done by then (stuck behind other programs' checks) turns it away.
inline constexpr std::chrono::seconds peerCheckPatience{30};

// The app's end of the bridge socket. Listens at the socket file, admits only hosts signed by
// our own team, reads each host's hello and hands the host to the handler as a BrowserSession.
// The server itself never writes to a host.
//
//   const BridgeServer server(BridgeLocation::socketURL(bundleID),
//                             PeerRequirement(hostSigningIdentifier));
//   co_await server.run([](BrowserSession session) -> Task<void> { ... });
//
// A plain value; it must outlive its runs. The handler may run concurrently for several hosts.
class BridgeServer {
 public:
  // Handles one admitted host; the connection ends when the returned task does. It should not
  // throw: a failure it lets out is logged ("A browser connection failed: %@") and ends its
  // connection like a return.
  using Handler = std::function<Task<void>(BrowserSession)>;
  // Whether the process at the other end of a connected socket may use the bridge.
  using PeerCheck = std::function<bool(int socket)>;

  // Peers are checked against the requirement with executables up to maximumHostExecutableSize.
  // A host whose executable was verified before (the same file, unchanged) is admitted at once,
  // ahead of every check that must read a file. The connections of one executable that must be
  // read share one check: the others wait for its answer (at most connectionsAwaitingACheck of
  // them, for up to peerCheckPatience), and only a check that finds the file refused turns them
  // away.
  BridgeServer(URL socketURL, PeerRequirement peerRequirement);
  // Admits the peers that `admitsPeer` accepts, for tests that have no signed programs to connect
  // with.
  BridgeServer(URL socketURL, PeerCheck admitsPeer);

  const URL& socketURL() const { return socketURL_; }

  // Listens and serves, each host in a task of its own, until the calling task is cancelled;
  // returns once every host's handling has ended. Cancelling also stops accepting, which closes
  // the listening socket and removes its file on the listener's queue. Throws only when the
  // listening socket can't be made (BridgeError system or socketPathTooLong).
  Task<void> run(Handler handler) const;

  // Handles one accepted socket from the peer check to closing; takes over the descriptor and
  // throws nothing. Peer checks that read the peer's executable may take a while; they run a few
  // at a time on threads of their own, never on the pool that serves admitted hosts, so that a
  // flood of connections delays only other checks.
  Task<void> serveConnection(std::int32_t socket, Handler handler) const;

 private:
  URL socketURL_;
  // Whether the peer is admitted; none when it hung up before its check began (as a second copy
  // of the app that only looks whether this one listens), which isn't worth a check or a log line.
  std::function<Task<std::optional<bool>>(int socket)> admitsPeer_;
};

}  // namespace velloran
