/*
 * Builds BridgeError values, renders their log sentences and compares them. Each static factory
 * wraps its payload in one case of the variant. The constructor renders the description once, so
 * description() and what() return the stored string. Equality checks the case first, then hands
 * both payloads to the matching samePayload overload.
 */
#include "Bridge/BridgeError.hpp"

#include <cstring>
#include <string>
#include <type_traits>
#include <utility>

#include "Domain/UnicodeText.hpp"

namespace velloran {
namespace {

// strerror_r comes in two shapes: the GNU one returns the message, the POSIX one fills the buffer.
[[maybe_unused]] std::string messageOf(const char* message, const char*, int) {
  // GNU shape: the returned pointer is the message, and it need not point into the buffer, so the
  // buffer argument is ignored.
  return message;
}
// POSIX shape: zero means the buffer holds the message; a nonzero result for, say, number 9999
// gives "Unknown error 9999".
[[maybe_unused]] std::string messageOf(int result, const char* buffer, int number) {
  if (result == 0) return buffer;
  return "Unknown error " + std::to_string(number);
}

// The C library's own message for an error number; strerror itself isn't thread-safe.
std::string errorMessage(int number) {
  char buffer[256] = {};
  // strerror_r's return type picks the matching messageOf at compile time; the other overload goes
  // unused, hence [[maybe_unused]].
  return messageOf(strerror_r(number, buffer, sizeof buffer), buffer, number);
}

// Merges the lambdas in describe into one callable with an operator() per case, for std::visit.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

std::string describe(const BridgeError::Case& value) {
  // std::visit needs every case handled, so a case added to Case fails to compile until it gets a
  // lambda here.
  return std::visit(
      Overloaded{
          [](const BridgeError::System& e) {
            // System{"Connecting to /tmp/b.sock", ENOENT} reads "Connecting to /tmp/b.sock failed:
            // No such file or directory".
            return e.operation + " failed: " + errorMessage(e.errorNumber);
          },
          [](const BridgeError::SocketPathTooLong& e) {
            return "The socket path is too long: " + e.path;
          },
          [](const BridgeError::FrameTooLong& e) {
            return "A frame of " + std::to_string(e.length) + " bytes is too long";
          },
          [](const BridgeError::UnexpectedMessage& e) { return "Unexpected message " + e.type; },
          [](const BridgeError::UnsupportedProtocol& e) {
            return "Protocol version " + std::to_string(e.version) + " is no longer supported";
          },
          [](const BridgeError::UnknownHost& e) { return e.message; },
          [](const BridgeError::PeerRejected&) {
            // Wrapped in std::string so every lambda returns the same type, which std::visit
            // requires.
            return std::string("The peer isn't signed by the same team");
          },
          [](const BridgeError::Unsigned&) {
            return std::string("This process isn't signed by a team");
          },
          [](const BridgeError::TruncatedFrame&) {
            return std::string("The stream ended in the middle of a frame");
          },
      },
      value);
}

bool samePayload(const BridgeError::System& a, const BridgeError::System& b) {
  return a.errorNumber == b.errorNumber && textEquals(a.operation, b.operation);
}
bool samePayload(const BridgeError::SocketPathTooLong& a, const BridgeError::SocketPathTooLong& b) {
  return textEquals(a.path, b.path);
}
bool samePayload(const BridgeError::FrameTooLong& a, const BridgeError::FrameTooLong& b) {
  return a.length == b.length;
}
bool samePayload(const BridgeError::UnexpectedMessage& a, const BridgeError::UnexpectedMessage& b) {
  return textEquals(a.type, b.type);
}
bool samePayload(const BridgeError::UnsupportedProtocol& a,
                 const BridgeError::UnsupportedProtocol& b) {
  return a.version == b.version;
}
bool samePayload(const BridgeError::UnknownHost& a, const BridgeError::UnknownHost& b) {
  return textEquals(a.message, b.message);
}
bool samePayload(const BridgeError::PeerRejected&, const BridgeError::PeerRejected&) {
  return true;
}
bool samePayload(const BridgeError::Unsigned&, const BridgeError::Unsigned&) {
  return true;
}
bool samePayload(const BridgeError::TruncatedFrame&, const BridgeError::TruncatedFrame&) {
  return true;
}

}  // namespace

// describe reads value_, not the moved-from parameter; value_ is declared before description_, so
// it is initialised first.
BridgeError::BridgeError(Case value) : value_(std::move(value)), description_(describe(value_)) {}

BridgeError BridgeError::system(std::string operation, std::int32_t errorNumber) {
  return BridgeError(System{std::move(operation), errorNumber});
}
BridgeError BridgeError::socketPathTooLong(std::string path) {
  return BridgeError(SocketPathTooLong{std::move(path)});
}
BridgeError BridgeError::frameTooLong(std::uint64_t length) {
  return BridgeError(FrameTooLong{length});
}
BridgeError BridgeError::unexpectedMessage(std::string type) {
  return BridgeError(UnexpectedMessage{std::move(type)});
}
BridgeError BridgeError::unsupportedProtocol(std::int64_t version) {
  return BridgeError(UnsupportedProtocol{version});
}
BridgeError BridgeError::unknownHost(std::string message) {
  return BridgeError(UnknownHost{std::move(message)});
}
BridgeError BridgeError::peerRejected() {
  return BridgeError(PeerRejected{});
}
BridgeError BridgeError::unsigned_() {
  return BridgeError(Unsigned{});
}
BridgeError BridgeError::truncatedFrame() {
  return BridgeError(TruncatedFrame{});
}

bool operator==(const BridgeError& a, const BridgeError& b) {
  // Different cases are never equal, and after this check std::get on b finds the same case and
  // does not throw.
  if (a.value_.index() != b.value_.index()) return false;
  return std::visit(
      [&](const auto& left) {
        using CaseType = std::decay_t<decltype(left)>;
        // decay_t strips the const reference from left, so std::get names the case type itself.
        return samePayload(left, std::get<CaseType>(b.value_));
      },
      a.value_);
}

}  // namespace velloran
