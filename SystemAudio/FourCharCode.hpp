#pragma once

#include <cstdint>
#include <string>

namespace velloran {

// The readable text of a four-character code, for error and log messages: its four bytes, most
// significant first, when all of them are 7-bit ASCII ("prs#", "uid " with its trailing space);
// otherwise the code in unsigned decimal ("2147483648").
std::string fourCharCode(std::uint32_t code);

}  // namespace velloran
