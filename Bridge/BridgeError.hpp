#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <variant>

namespace velloran {

// The one error of the browser bridge, in the app and in the host alike. Each case renders as one
// English sentence, which is all the log ever shows of it:
//
//   throw BridgeError::system("Connecting to " + path, errno);
//   bridgeLog().error("The host stopped: %@", error);
//
// Copies are cheap and may cross threads.
class BridgeError : public std::exception {
 public:
  // A C library call failed; `operation` says what we were doing.
  struct System {
    std::string operation;
    std::int32_t errorNumber = 0;
  };
  struct SocketPathTooLong {
    std::string path;
  };
  // The declared payload length of a frame, which is above what the reader accepts.
  struct FrameTooLong {
    std::uint64_t length = 0;
  };
  // The "type" of a message that isn't the kind the reader expects.
  struct UnexpectedMessage {
    std::string type;
  };
  struct UnsupportedProtocol {
    std::int64_t version = 0;
  };
  // The text is the whole description.
  struct UnknownHost {
    std::string message;
  };
  struct PeerRejected {};
  struct Unsigned {};
  struct TruncatedFrame {};

  using Case =
      std::variant<System, SocketPathTooLong, FrameTooLong, UnexpectedMessage, UnsupportedProtocol,
                   UnknownHost, PeerRejected, Unsigned, TruncatedFrame>;

  explicit BridgeError(Case value);

  static BridgeError system(std::string operation, std::int32_t errorNumber);
  static BridgeError socketPathTooLong(std::string path);
  static BridgeError frameTooLong(std::uint64_t length);
  static BridgeError unexpectedMessage(std::string type);
  static BridgeError unsupportedProtocol(std::int64_t version);
  static BridgeError unknownHost(std::string message);
  static BridgeError peerRejected();
  // `unsigned` is a keyword, hence the underscore.
  static BridgeError unsigned_();
  static BridgeError truncatedFrame();

  const Case& value() const { return value_; }
  // Whether this error is the given case: `error.is<BridgeError::TruncatedFrame>()`.
  template <class C>
  bool is() const {
    return std::holds_alternative<C>(value_);
  }

  // The sentence that the log shows.
  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

  // Same case and equal payloads; texts compare as the user reads them (canonical equivalence).
  friend bool operator==(const BridgeError& a, const BridgeError& b);

 private:
  Case value_;
  std::string description_;
};

}  // namespace velloran
