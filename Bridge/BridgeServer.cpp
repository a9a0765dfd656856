#include "Bridge/BridgeServer.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "Bridge/BridgeError.hpp"
#include "Bridge/BridgeLog.hpp"
#include "Bridge/Sockets.hpp"
#include "Concurrency/AsyncStream.hpp"
#include "Concurrency/Executor.hpp"
#include "Concurrency/TaskGroup.hpp"
#include "Platform/Dispatch/DispatchIO.hpp"
#include "Platform/Dispatch/DispatchQueue.hpp"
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

// Where the server's timers run: the patience of connections that wait for a check, and the
// watch over frames that stall.
std::shared_ptr<DispatchQueue> serverTimers() {
  // Kept for the whole run: timers may fire while the process ends.
  static const auto* queue =
      new std::shared_ptr<DispatchQueue>(DispatchQueue::make("app.corbelwick.velloran.timers"));
  return *queue;
}

}  // namespace

struct HostInput::Shared {
  explicit Shared(HostLimits hostLimits) : limits(hostLimits) {}

  // Takes `bytes` of the connections' common allowance; false when it hasn't that much left.
  bool take(std::size_t bytes) {
    std::lock_guard lock(mutex);
    if (bytes > limits.bufferedBytes - held) return false;
    held += bytes;
    return true;
  }
  void giveBack(std::size_t bytes) {
    std::lock_guard lock(mutex);
    held -= std::min(held, bytes);
  }
  // A place among the connected hosts; false when they are all taken.
  bool connect() {
    std::lock_guard lock(mutex);
    if (connected >= limits.connections) return false;
    ++connected;
    return true;
  }
  void disconnect() {
    std::lock_guard lock(mutex);
    --connected;
  }

  const HostLimits limits;
  std::mutex mutex;
  std::size_t held = 0;
  int connected = 0;
};

// What one connection holds of the common allowance, and the watch over its frame in progress.
struct HostInput::Account {
  Account(std::shared_ptr<Shared> owner, const std::shared_ptr<Channel>& connection)
      : shared(std::move(owner)), channel(connection) {}
  ~Account() { shared->giveBack(charged); }
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;

  using Clock = std::chrono::steady_clock;

  // Called while the reader waits for the rest of a frame: closes the connection once no byte has
  // come for the limit's time, looking again as long as bytes keep coming.
  static void watch(const std::shared_ptr<Account>& self) {
    Clock::duration wait;
    {
      std::lock_guard lock(self->mutex);
      if (self->watching) return;
      self->watching = true;
      wait = self->shared->limits.stalledFrame;
    }
    serverTimers()->asyncAfter(wait, [weak = std::weak_ptr(self)] { look(weak); });
  }
  static void look(const std::weak_ptr<Account>& weak) {
    const auto self = weak.lock();
    if (!self) return;
    std::shared_ptr<Channel> closing;
    Clock::duration left{};
    {
      std::lock_guard lock(self->mutex);
      const auto quiet = Clock::now() - self->lastByte;
      if (!self->waitingInFrame) {
        self->watching = false;
        return;
      }
      if (quiet >= self->shared->limits.stalledFrame) {
        self->watching = false;
        self->stalled = true;
        closing = self->channel.lock();
      } else {
        left = self->shared->limits.stalledFrame - quiet;
      }
    }
    if (closing) {
      // The reader's input then ends, and next() tells why.
      closing->io()->close(DispatchIO::CloseFlags::stop);
    } else if (!self->stalled) {
      serverTimers()->asyncAfter(left, [weak] { look(weak); });
    }
  }

  const std::shared_ptr<Shared> shared;
  const std::weak_ptr<Channel> channel;
  // Charged to the common allowance: what the reader holds, and a chunk it is about to take.
  std::size_t charged = 0;

  std::mutex mutex;
  Clock::time_point lastByte = Clock::now();
  bool waitingInFrame = false;
  bool watching = false;
  bool stalled = false;
};

HostInput::HostInput(const std::shared_ptr<Channel>& channel, std::shared_ptr<Shared> shared)
    : input_(channel, shared->limits.readAhead),
      account_(std::make_shared<Account>(std::move(shared), channel)) {}

Task<std::optional<Channel::Chunk>> HostInput::next() {
  const bool inFrame = account_->charged > 0;
  {
    std::lock_guard lock(account_->mutex);
    account_->waitingInFrame = inFrame;
    account_->lastByte = Account::Clock::now();
  }
  if (inFrame) Account::watch(account_);
  auto chunk = co_await input_.next();
  {
    std::lock_guard lock(account_->mutex);
    account_->waitingInFrame = false;
    account_->lastByte = Account::Clock::now();
    if (account_->stalled) throw BridgeError::system("Reading", ETIMEDOUT);
  }
  if (!chunk) co_return chunk;
  if (!account_->shared->take(chunk->size())) throw BridgeError::system("Reading", ENOBUFS);
  account_->charged += chunk->size();
  co_return chunk;
}

void HostInput::held(std::size_t bytes) {
  if (bytes >= account_->charged) return;
  account_->shared->giveBack(account_->charged - bytes);
  account_->charged = bytes;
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
// decided at once, from memory. Of the others, one connection per executable has it checked on the
// peer-check pool while the other connections of that executable wait for the answer: a check that
// finds the file refused turns them all away; any other outcome sends them back to memory, where a
// file verified meanwhile decides them (one verified too recently to be remembered is checked again
// for the next of them, one at a time).
class RequirementAdmission {
 public:
  explicit RequirementAdmission(PeerRequirement requirement)
      : requirement_(std::move(requirement)) {}

  static Task<std::optional<bool>> admit(std::shared_ptr<RequirementAdmission> self, int socket) {
    // A few system calls: the peer's process and its executable, held open.
    const auto peer = PeerRequirement::peerCode(socket);
    if (!peer) co_return false;
    for (;;) {
      if (const auto known = self->requirement_.isSatisfiedFromMemory(*peer, self->verified_)) {
        co_return *known;
      }
      const auto identity = CodeSigning::executableIdentity(*peer);
      if (!identity) co_return false;
      const Executable executable{identity->device, identity->inode};
      auto turn = self->takeTurn(executable);
      if (turn.full) co_return false;
      if (turn.answer) {
        const auto refused = co_await turn.answer->next();
        // A server that stops found nothing against the peer: it just lets go.
        if (!refused && isCancelled()) co_return std::nullopt;
        // No answer within the patience counts as a refusal, as does a refused file.
        if (refused.value_or(true)) co_return false;
        if (peerHasHungUp(socket)) co_return std::nullopt;
        continue;
      }
      Checking checking(self, executable);
      co_await hopTo(peerCheckPool());
      if (peerHasHungUp(socket)) co_return std::nullopt;
      const auto verdict =
          self->requirement_.verdict(*peer, {maximumHostExecutableSize, &self->verified_});
      checking.executableRefused = verdict == CodeSigning::Verdict::executableRefused;
      co_return verdict == CodeSigning::Verdict::satisfied;
    }
  }

 private:
  using Executable = std::pair<dev_t, ino_t>;
  // Tells a waiting connection whether the check found the executable refused; ends without a
  // value when the patience runs out first.
  using Answer = AsyncStream<bool>;

  // What a connection does about its executable: check it, wait for the answer of the check that
  // another connection runs, or neither, when too many wait already.
  struct Turn {
    std::optional<Answer> answer;
    bool full = false;
  };

  Turn takeTurn(const Executable& executable) {
    std::lock_guard lock(mutex_);
    const auto running = checking_.find(executable);
    if (running == checking_.end()) {
      checking_.emplace(executable, std::vector<Answer::Continuation>{});
      return {};
    }
    if (running->second.size() >= static_cast<std::size_t>(connectionsAwaitingACheck)) {
      return {std::nullopt, true};
    }
    auto ends = Answer::makeStream(BufferingPolicy::newest(1));
    running->second.push_back(ends.second);
    serverTimers()->asyncAfter(peerCheckPatience,
                               [answering = ends.second] { answering.finish(); });
    return {std::move(ends.first), false};
  }

  // The check of an executable while it runs; answers every connection waiting for it when it
  // ends, however it ends.
  struct Checking {
    Checking(std::shared_ptr<RequirementAdmission> admission, Executable file)
        : owner(std::move(admission)), executable(file) {}
    ~Checking() {
      std::vector<Answer::Continuation> waiting;
      {
        std::lock_guard lock(owner->mutex_);
        const auto entry = owner->checking_.find(executable);
        waiting = std::move(entry->second);
        owner->checking_.erase(entry);
      }
      for (const auto& answer : waiting) {
        answer.yield(executableRefused);
        answer.finish();
      }
    }
    Checking(const Checking&) = delete;
    Checking& operator=(const Checking&) = delete;

    std::shared_ptr<RequirementAdmission> owner;
    Executable executable;
    bool executableRefused = false;
  };

  const PeerRequirement requirement_;
  VerifiedExecutables verified_;
  std::mutex mutex_;
  // The executables being checked, each with the connections that wait for its answer.
  std::map<Executable, std::vector<Answer::Continuation>> checking_;
};

}  // namespace

BridgeServer::BridgeServer(URL socketURL, PeerRequirement peerRequirement, HostLimits limits)
    : socketURL_(std::move(socketURL)),
      admitsPeer_([admission = std::make_shared<RequirementAdmission>(std::move(peerRequirement))](
                      int socket) { return RequirementAdmission::admit(admission, socket); }),
      hosts_(std::make_shared<HostInput::Shared>(limits)) {}

BridgeServer::BridgeServer(URL socketURL, PeerCheck admitsPeer, HostLimits limits)
    : socketURL_(std::move(socketURL)),
      admitsPeer_([admitsPeer = std::move(admitsPeer)](int socket) {
        return checkedOnPeerCheckPool(admitsPeer, socket);
      }),
      hosts_(std::make_shared<HostInput::Shared>(limits)) {}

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

  if (!hosts_->connect()) {
    bridgeLog().error("Turned away a host: %d are connected already", hosts_->limits.connections);
    ::close(socket);
    co_return;
  }
  // Given back when the connection ends, however it ends.
  struct Place {
    ~Place() { giveBack(); }
    void giveBack() {
      if (hosts) std::exchange(hosts, nullptr)->disconnect();
    }
    std::shared_ptr<HostInput::Shared> hosts;
  } place{hosts_};

  const auto channel = Channel::make(socket, true);
  // Reading pauses while a little waits unread, so a host that sends faster than its handler reads
  // waits in its own socket buffer; what its frames hold counts against what all hosts may hold.
  ExtensionMessages messages{
      ExtensionMessages::Frames(HostInput(channel, hosts_), maximumFrameLength)};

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
  channel->io()->close(DispatchIO::CloseFlags::stop);
  // Free before the end is told: a host that connects once this one is logged gone never finds
  // the place still taken.
  place.giveBack();
  bridgeLog().info("%s disconnected", browser);
}

}  // namespace velloran
