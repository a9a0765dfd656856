/*
 * Turns bytes into lower-case hexadecimal text and decodes such text back into a buffer of fixed
 * size, accepting digits of either case.
 */
#include "Platform/Security/Bytes.hpp"

namespace velloran::bytes {

namespace {

// Gives 0 to 15 for a hexadecimal digit and -1 for any other character, which makes fromHex fail.
int digitValue(char digit) {
  if (digit >= '0' && digit <= '9') return digit - '0';
  if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
  if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
  return -1;
}

}  // namespace

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const std::uint8_t byte : bytes) {
    // The high nibble comes first: 0xA7 gives "a7".
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0f]);
  }
  return text;
}

bool fromHex(std::string_view text, std::span<std::uint8_t> out) {
  // Two digits per byte: a 4-byte buffer needs exactly 8 characters. On a bad digit, earlier bytes
  // of `out` are already written.
  if (text.size() != out.size() * 2) return false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int high = digitValue(text[2 * i]);
    const int low = digitValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    out[i] = static_cast<std::uint8_t>((high << 4) | low);
  }
  return true;
}

}  // namespace velloran::bytes
