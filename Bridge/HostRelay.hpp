#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Bridge/Channel.hpp"
#include "Concurrency/Task.hpp"
#include "Platform/Foundation/URL.hpp"

namespace velloran {

// The whole work of the host program. The browser starts the host with the extension on its
// standard input and output; the relay finds the app bundle around the host and the browser
// application that started it, connects to the app's bridge socket, makes sure the app is signed
// by the host's own team, introduces the browser in one hello frame and then copies bytes
// unchanged both ways until either direction ends. It never reads, checks or re-frames what it
// relays.
class HostRelay {
 public:
  HostRelay() = delete;

  // Runs the relay to its end: 0 when a direction ended normally, 1 after a failure, which has
  // been logged as "The host stopped: %@". Nothing is read from standard input before the hello
  // has been written. Standard input and output are never closed.
  static Task<std::int32_t> run();

  // The application bundle that contains this executable. Throws BridgeError unknownHost.
  static URL appBundleURL();
  // The bundle identifier of the application whose process started this one. Throws BridgeError
  // unknownHost.
  static std::string browserIdentity();
  // A process's executable path: none when it can't be read or isn't UTF-8. Paths are read
  // into a 4096-byte buffer, so a longer one comes back cut to that length.
  static std::optional<std::string> executablePath(std::int32_t processIdentifier);
  // Copies every chunk read from `from` to `to`, in order, until `from` ends (normally, also when
  // the pump is cancelled while it waits for input) or reading or writing fails (thrown). Holds
  // at most two of the largest frames between reading and writing: reading pauses meanwhile.
  static Task<void> pump(std::shared_ptr<Channel> from, std::shared_ptr<Channel> to);
};

}  // namespace velloran
