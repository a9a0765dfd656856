#include "Bridge/BridgeServer.hpp"

#include <unistd.h>

#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "Bridge/BridgeError.hpp"
#include "Bridge/BridgeLog.hpp"
#include "Bridge/Sockets.hpp"
#include "Concurrency/AsyncStream.hpp"
#include "Concurrency/Executor.hpp"
#include "Concurrency/TaskGroup.hpp"
#include "Platform/Dispatch/DispatchIO.hpp"
#include "Platform/Security/CodeSigning.hpp"

namespace velloran {

Task<std::optional<ExtensionMessage>> ExtensionMessages::next() {
  auto payload = co_await frames.next();
  if (!payload) co_return std::nullopt;
  co_return ExtensionMessage::decode(*payload);
}

Task<void> ExtensionSender::send(const AppMessage& message) const {
  // Encoded before the first suspension, so the caller's message needn't outlive the call.
  auto writing = channel->write(frame(message.jsonData()));
  co_await std::move(writing);
}

namespace {

// How many peer checks run at once, at most.
constexpr std::size_t kConcurrentPeerChecks = 2;

std::shared_ptr<Executor> peerCheckPool() {
  // Kept for the whole run: a check's task may let go of it on one of the pool's own threads.
  static const auto* pool = new std::shared_ptr<Executor>(makeDedicatedPool(kConcurrentPeerChecks));
  return *pool;
}

// Runs the check on the peer-check pool, unless the peer hung up while it waited for its turn; the
// caller resumes on its own executor.
Task<std::optional<bool>> checkedOnPeerCheckPool(BridgeServer::PeerCheck admitsPeer, int socket) {
  co_await hopTo(peerCheckPool());
  if (peerHasHungUp(socket)) co_return std::nullopt;
  co_return admitsPeer(socket);
}

// Admits the peers that satisfy a requirement. A peer whose executable was verified before is
// decided at once, from memory; the others queue for the peer-check pool, a few per executable.
class RequirementAdmission {
 public:
  explicit RequirementAdmission(PeerRequirement requirement)
      : requirement_(std::move(requirement)) {}

  static Task<std::optional<bool>> admit(std::shared_ptr<RequirementAdmission> self, int socket) {
    // A few system calls: the peer's process and its executable, held open.
    const auto peer = PeerRequirement::peerCode(socket);
    if (!peer) co_return false;
    if (const auto known = self->requirement_.isSatisfiedFromMemory(*peer, self->verified_)) {
      co_return *known;
    }
    const auto executable = CodeSigning::executableIdentity(*peer);
    if (!executable) co_return false;
    const Place place(self, {executable->device, executable->inode});
    if (!place.taken) co_return false;
    co_await hopTo(peerCheckPool());
    if (peerHasHungUp(socket)) co_return std::nullopt;
    co_return self->requirement_.isSatisfied(*peer, {maximumHostExecutableSize, &self->verified_});
  }

 private:
  using Executable = std::pair<dev_t, ino_t>;

  // One place in the queue of checks of an executable, while it lasts.
  struct Place {
    Place(std::shared_ptr<RequirementAdmission> admission, Executable file)
        : owner(std::move(admission)), executable(file) {
      std::lock_guard lock(owner->mutex_);
      int& count = owner->checking_[executable];
      taken = count < checksPerExecutable;
      if (taken) ++count;
    }
    ~Place() {
      if (!taken) return;
      std::lock_guard lock(owner->mutex_);
      const auto entry = owner->checking_.find(executable);
      if (--entry->second == 0) owner->checking_.erase(entry);
    }
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;

    std::shared_ptr<RequirementAdmission> owner;
    Executable executable;
    bool taken = false;
  };

  const PeerRequirement requirement_;
  VerifiedExecutables verified_;
  std::mutex mutex_;
  // How many checks of each executable wait or run.
  std::map<Executable, int> checking_;
};

}  // namespace

BridgeServer::BridgeServer(URL socketURL, PeerRequirement peerRequirement)
    : socketURL_(std::move(socketURL)),
      admitsPeer_([admission = std::make_shared<RequirementAdmission>(std::move(peerRequirement))](
                      int socket) { return RequirementAdmission::admit(admission, socket); }) {}

BridgeServer::BridgeServer(URL socketURL, PeerCheck admitsPeer)
    : socketURL_(std::move(socketURL)),
      admitsPeer_([admitsPeer = std::move(admitsPeer)](int socket) {
        return checkedOnPeerCheckPool(admitsPeer, socket);
      }) {}

Task<void> BridgeServer::run(Handler handler) const {
  const int listener = makeListeningSocket(socketURL_);
  // Ending this stream, which cancelling our task does, stops accepting, closes the listener and
  // removes the socket file.
  AcceptStream accepted(BufferingPolicy::unbounded(), [&](AcceptStream::Continuation producer) {
    startAccepting(listener, socketURL_, std::move(producer));
  });
  co_await withDiscardingTaskGroup([&](TaskGroup& group) -> Task<void> {
    // Descriptors accepted before the cancellation still come out here; their connections are
    // cancelled from the start and end as soon as their input does, which closes them.
    while (auto socket = co_await accepted.next()) {
      group.addTask(serveConnection(socket->release(), handler));
    }
  });
}

Task<void> BridgeServer::serveConnection(std::int32_t socket, Handler handler) const {
  // A peer that connected only to look whether the server listens has hung up by now, or will
  // have by the time its turn for a check comes: let go without reading its executable, quietly.
  std::optional<bool> admitted;
  if (!peerHasHungUp(socket)) admitted = co_await admitsPeer_(socket);
  if (admitted != true) {
    if (admitted) bridgeLog().error("Turned away a process that isn't signed by Velloran's team");
    ::close(socket);
    co_return;
  }

  const auto channel = Channel::make(socket, true);
  // Reading pauses while two of the largest frames wait unread, so a host that sends faster than
  // its handler reads can't fill our memory.
  ExtensionMessages messages{
      ExtensionMessages::Frames(ChannelInput(channel, 2 * maximumFrameLength), maximumFrameLength)};

  std::optional<HostHello> hello;
  try {
    const auto first = co_await messages.frames.next();
    // The peer closed without a byte: nothing to report. Releasing the channel closes it.
    if (!first) co_return;
    hello = HostHello::decode(*first);
    if (hello->protocolVersion < ProtocolVersion::minimumSupported) {
      throw BridgeError::unsupportedProtocol(hello->protocolVersion);
    }
  } catch (const std::exception& error) {
    // BridgeError and MessageCodingError describe themselves; nothing may reach the server's
    // task group, where one failing connection would end them all.
    bridgeLog().error("A browser connection failed: %@", error);
    channel->io()->close(DispatchIO::CloseFlags::stop);
    co_return;
  }

  const std::string browser = hello->browser;
  bridgeLog().info("%s connected", browser);
  try {
    // Named rather than made inside the co_await expression: GCC 12 destroys some temporaries
    // of a co_await expression twice.
    BrowserSession session{browser, std::move(messages), ExtensionSender{channel}};
    auto handling = handler(std::move(session));
    co_await std::move(handling);
  } catch (const CancellationError& error) {
    // Let out by a handler that the server's cancellation ended: no failure of the connection.
    if (!isCancelled()) bridgeLog().error("A browser connection failed: %@", error);
  } catch (const std::exception& error) {
    // A handler should not throw; one that does ends its connection as if it had returned, and
    // its error is not lost.
    bridgeLog().error("A browser connection failed: %@", error);
  } catch (...) {
    bridgeLog().error("A browser connection failed: %@",
                      std::runtime_error("an exception that is not a std::exception"));
  }
  bridgeLog().info("%s disconnected", browser);
  channel->io()->close(DispatchIO::CloseFlags::stop);
}

}  // namespace velloran
