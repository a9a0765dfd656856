#include "Bridge/HostRelay.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

#include "Bridge/BridgeError.hpp"
#include "Bridge/BridgeLocation.hpp"
#include "Bridge/BridgeLog.hpp"
#include "Bridge/Frame.hpp"
#include "Bridge/Messages.hpp"
#include "Bridge/PeerRequirement.hpp"
#include "Bridge/Sockets.hpp"
#include "Concurrency/Cancellation.hpp"
#include "Concurrency/Executor.hpp"
#include "Concurrency/TaskGroup.hpp"
#include "Domain/AppBundlePath.hpp"
#include "Platform/Foundation/Bundle.hpp"
#include "Platform/Foundation/ProcessInfo.hpp"
#include "Platform/Foundation/UTF8.hpp"
#include "Platform/Security/CodeSigning.hpp"

namespace velloran {
namespace {

// What one relay direction holds at most: two of the largest frames the app accepts.
constexpr std::size_t relayBufferLimit = 2 * maximumFrameLength;

// The longest executable path the process table reports.
constexpr std::size_t maximumPathLength = 4096;

std::optional<std::string> bundleIdentifier(const URL& bundle) {
  const auto opened = Bundle::at(bundle);
  if (!opened) return std::nullopt;
  return opened->bundleIdentifier();
}

// Writes all of `bytes` to the blocking socket; throws BridgeError system ("Writing").
void sendAll(int socket, const std::vector<std::uint8_t>& bytes) {
  for (std::size_t sent = 0; sent < bytes.size();) {
    const ssize_t count = ::send(socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) throw BridgeError::system("Writing", errno);
    sent += static_cast<std::size_t>(count);
  }
}

// This executable's team as its signature's block and certificate name it. Its content is hashed
// only after the hello (confirmOwnSignature): until then the team serves only to check the app,
// which in turn checks all of this executable before it reads the hello.
std::string certifiedOwnTeam() {
  auto signer = CodeSigning::selfCertifiedSigner();
  if (!signer || signer->teamIdentifier.empty()) throw BridgeError::unsigned_();
  return std::move(signer->teamIdentifier);
}

void confirmOwnSignature(const std::string& team) {
  if (signingTeamIdentifier() != team) throw BridgeError::unsigned_();
}

Task<void> relay() {
  const URL appBundle = HostRelay::appBundleURL();
  const auto appID = bundleIdentifier(appBundle);
  if (!appID) throw BridgeError::unknownHost("No bundle identifier in " + appBundle.path());
  const URL socketURL = BridgeLocation::socketURL(*appID);
  const std::string browser = HostRelay::browserIdentity();
  const std::string team = certifiedOwnTeam();
  const PeerRequirement requirement(*appID, team);

  const int socket = connectSocket(socketURL);
  if (!requirement.isSatisfied(socket)) {
    ::close(socket);
    throw BridgeError::peerRejected();
  }
  // The hello goes first, with a plain write on the blocking socket: nothing but it stands
  // between starting and being useful to the app, so the channels, their threads and the hash
  // of this executable come after it.
  try {
    sendAll(socket, frame(HostHello{ProtocolVersion::current, browser}.jsonData()));
    confirmOwnSignature(team);
  } catch (...) {
    ::close(socket);
    throw;
  }
  const auto app = Channel::make(socket, true);
  // Shared with the browser, which owns them: never closed here.
  const auto input = Channel::make(STDIN_FILENO, false);
  const auto output = Channel::make(STDOUT_FILENO, false);

  co_await withTaskGroup([&](TaskGroup& group) -> Task<void> {
    // The two directions run on the shared pool, each as fast as its own ends allow.
    group.addTask(globalExecutor(), HostRelay::pump(input, app));
    group.addTask(globalExecutor(), HostRelay::pump(app, output));
    // The first direction to end decides: a failure is rethrown here, which cancels the other
    // direction and waits for it; a normal end cancels it, and how it then ends doesn't matter.
    co_await group.next();
    group.cancelAll();
  });
}

}  // namespace

Task<std::int32_t> HostRelay::run() {
  try {
    co_await relay();
    co_return 0;
  } catch (const std::exception& error) {
    bridgeLog().error("The host stopped: %@", error);
  }
  co_return 1;
}

URL HostRelay::appBundleURL() {
  const auto& executable = Bundle::main().executableURL();
  if (executable) {
    std::error_code error;
    const auto resolved = std::filesystem::weakly_canonical(executable->path(), error);
    const std::string path = error ? executable->path() : resolved.string();
    if (auto bundle = AppBundlePath::bundleURL(path)) return *bundle;
  }
  throw BridgeError::unknownHost("velloran-host runs outside Velloran.app");
}

std::string HostRelay::browserIdentity() {
  const std::int32_t parent = ProcessInfo::parentProcessIdentifier();
  if (const auto path = executablePath(parent)) {
    if (const auto bundle = AppBundlePath::bundleURL(*path)) {
      if (auto identifier = bundleIdentifier(*bundle)) return *identifier;
    }
  }
  throw BridgeError::unknownHost("The parent process " + std::to_string(parent) + " isn't an app");
}

std::optional<std::string> HostRelay::executablePath(std::int32_t processIdentifier) {
  auto path = ProcessInfo::executablePath(processIdentifier);
  if (!path || path->empty()) return std::nullopt;
  if (path->size() > maximumPathLength) path->resize(maximumPathLength);
  if (!isValidUTF8(*path)) return std::nullopt;
  return path;
}

Task<void> HostRelay::pump(std::shared_ptr<Channel> from, std::shared_ptr<Channel> to) {
  // Reading pauses while this much has been read and not yet written, so a side that stops
  // reading holds the other back in its own pipe or socket instead of in our memory.
  ChannelInput chunks(from, relayBufferLimit);
  while (auto chunk = co_await chunks.next()) {
    // Cancelled while waiting: stop as if the input had ended, even with chunks still buffered.
    // Ending the stream closes the source channel, which abandons its pending read.
    if (isCancelled()) break;
    auto writing = to->write(std::move(*chunk));
    co_await std::move(writing);
  }
}

}  // namespace velloran
