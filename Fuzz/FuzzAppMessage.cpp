// Decodes the input as a message of the app. Decoding may fail only with the bridge's own errors;
// a message that decodes must encode and decode again to the same value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "Bridge/BridgeError.hpp"
#include "Bridge/MessageCodingError.hpp"
#include "Bridge/Messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using velloran::MessageCodingError;
  try {
    const auto message = velloran::AppMessage::decode(std::span(data, size));
    if (velloran::AppMessage::decode(message.jsonData()) != message) std::abort();
  } catch (const velloran::BridgeError& error) {
    if (!error.is<velloran::BridgeError::UnexpectedMessage>()) std::abort();
  } catch (const MessageCodingError& error) {
    if (error.kind() == MessageCodingError::Kind::invalidValue) std::abort();
  }
  return 0;
}
