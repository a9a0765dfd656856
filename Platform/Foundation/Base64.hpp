#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velloran {

// Strict RFC 4648 Base64 (the standard alphabet with "=" padding, length a multiple of four):
// none for any other character, whitespace included.
std::optional<std::vector<std::uint8_t>> decodeBase64(std::string_view text);

// The Base64 text of `bytes`, in the standard alphabet with "=" padding.
std::string encodeBase64(std::string_view bytes);

}  // namespace velloran
