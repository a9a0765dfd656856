/*
 * Builds the exception that the message coders throw when a message's JSON is damaged or can't be
 * written.
 */
#include "Bridge/MessageCodingError.hpp"

namespace velloran {

// The description is stored as what(), which description() returns as a copy.
MessageCodingError::MessageCodingError(Kind kind, const std::string& description)
    : std::runtime_error(description), kind_(kind) {}

}  // namespace velloran
