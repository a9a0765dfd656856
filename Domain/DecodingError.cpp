/*
 * Stores the kind beside the message that what() and description() return.
 */
#include "Domain/DecodingError.hpp"

namespace velloran {

DecodingError::DecodingError(Kind kind, const std::string& description)
    : std::runtime_error(description), kind_(kind) {}

}  // namespace velloran
