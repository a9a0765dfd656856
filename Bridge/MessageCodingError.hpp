#pragma once

#include <stdexcept>
#include <string>

namespace velloran {

// A bridge message that can't be read from JSON, or a value that can't be written as JSON. Kept
// apart from BridgeError: it says the bytes were damaged, not that the bridge misbehaved. Our
// message coders throw only this (and BridgeError where a message has the wrong kind), never the
// JSON library's own exceptions.
class MessageCodingError : public std::runtime_error {
 public:
  enum class Kind {
    // Not JSON at all, nested too deeply, or a number that doesn't fit its member.
    dataCorrupted,
    // A member (or the message itself) has the wrong JSON type.
    typeMismatch,
    // A required member is missing.
    keyNotFound,
    // A required member is null.
    valueNotFound,
    // Encoding only: a value JSON can't express (a non-finite number, text that isn't UTF-8).
    invalidValue,
  };

  MessageCodingError(Kind kind, const std::string& description);

  Kind kind() const { return kind_; }
  std::string description() const { return what(); }

 private:
  Kind kind_;
};

}  // namespace velloran
