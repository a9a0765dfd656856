// Decodes the input as a message of the extension. Decoding may fail only with a message coding
// error (an unknown kind is no failure); a message that decodes must encode and decode again to
// the same value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "Bridge/MessageCodingError.hpp"
#include "Bridge/Messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using velloran::MessageCodingError;
  try {
    const auto message = velloran::ExtensionMessage::decode(std::span(data, size));
    if (velloran::ExtensionMessage::decode(message.jsonData()) != message) std::abort();
  } catch (const MessageCodingError& error) {
    if (error.kind() == MessageCodingError::Kind::invalidValue) std::abort();
  }
  return 0;
}
