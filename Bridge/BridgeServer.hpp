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

// The limits the bridge server holds its hosts' connections to, with room for the real hosts of
// every browser and profile, and a bound on what hostile ones can make the app hold.
struct HostLimits {
  // A frame that goes this long without a byte while it is incomplete closes its connection; a
  // connection that is quiet between frames stays open.
  std::chrono::milliseconds stalledFrame = std::chrono::seconds(30);
  // How many admitted hosts may be connected at once; the next is turned away.
  int connections = 64;
  // How many bytes of frames not yet complete (or not yet handed out) the connections may hold
  // between them: eight of the largest frames. A chunk that would take them past it closes its
  // connection.
  std::size_t bufferedBytes = 8 * maximumFrameLength;
  // How much a connection reads ahead of what its frames have taken.
  std::size_t readAhead = 1 << 20;
};

// The bytes one host connection receives, read ahead a little and held to the server's limits.
// A chunk source for FrameReader; one task reads it.
class HostInput {
 public:
  // What a server's connections share: the limits, how many bytes they hold and how many hosts are
  // connected.
  struct Shared;
  HostInput(const std::shared_ptr<Channel>& channel, std::shared_ptr<Shared> shared);

  // The next chunk, none at the end of input. Throws BridgeError system ("Reading") with the error
  // number: ENOBUFS when the chunk would take what the connections hold past the limit, ETIMEDOUT
  // when a frame went without a byte for too long, or what reading failed with.
  Task<std::optional<Channel::Chunk>> next();
  // What the frame reader holds now; what it no longer holds is given back.
  void held(std::size_t bytes);

 private:
  struct Account;
  ChannelInput input_;
  std::shared_ptr<Account> account_;
};

// The extension's messages on one host connection, after the host's hello. Owns the frame reader
// that read the hello, with whatever bytes it had already buffered, so a message that arrived
// together with the hello is the first one here. Move-only; one task reads it.
//
//   while (auto message = co_await session.messages.next()) ...
struct ExtensionMessages {
  using Frames = FrameReader<HostInput>;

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
  BridgeServer(URL socketURL, PeerRequirement peerRequirement, HostLimits limits = {});
  // Admits the peers that `admitsPeer` accepts, for tests that have no signed programs to connect
  // with.
  BridgeServer(URL socketURL, PeerCheck admitsPeer, HostLimits limits = {});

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
  // Shared by every copy of the server and all its runs.
  std::shared_ptr<HostInput::Shared> hosts_;
};

}  // namespace velloran
