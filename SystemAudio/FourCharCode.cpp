/*
 * Emits the code's bytes from high to low and falls back to decimal at the first byte with its top
 * bit set.
 */
#include "SystemAudio/FourCharCode.hpp"

namespace velloran {

std::string fourCharCode(std::uint32_t code) {
  std::string text;
  for (const int shift : {24, 16, 8, 0}) {
    const auto byte = static_cast<unsigned char>((code >> shift) & 0xFF);
    if (byte >= 0x80) return std::to_string(code);
    text.push_back(static_cast<char>(byte));
  }
  return text;
}

}  // namespace velloran
