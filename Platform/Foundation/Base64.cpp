/*
 * Converts between bytes and strict padded Base64, four characters per three bytes; decoding looks
 * characters up in a table built from the alphabet at compile time.
 */
#include "Platform/Foundation/Base64.hpp"

#include <array>

namespace velloran {
namespace {

constexpr std::string_view alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of each Base64 character, or -1 for a character outside the alphabet.
constexpr std::array<std::int8_t, 256> base64Values = [] {
  std::array<std::int8_t, 256> values{};
  // Every byte starts as -1, so any character outside the alphabet is refused on lookup.
  values.fill(-1);
  for (std::size_t index = 0; index < alphabet.size(); ++index) {
    values[static_cast<unsigned char>(alphabet[index])] = static_cast<std::int8_t>(index);
  }
  return values;
}();

}  // namespace

std::optional<std::vector<std::uint8_t>> decodeBase64(std::string_view text) {
  // Unpadded or truncated input is refused: "QQ" fails, while "QQ==" decodes to one byte.
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 4 * 3);
  for (std::size_t start = 0; start < text.size(); start += 4) {
    const bool last = start + 4 == text.size();
    // Padding only at the very end: "xx==" or "xxx=".
    std::size_t padding = 0;
    // Only the last group is checked for padding; an "=" anywhere earlier fails the table lookup.
    if (last && text[start + 3] == '=') padding = text[start + 2] == '=' ? 2 : 1;
    std::uint32_t group = 0;
    for (std::size_t offset = 0; offset < 4; ++offset) {
      std::uint32_t value = 0;
      if (offset < 4 - padding) {
        const auto decoded = base64Values[static_cast<unsigned char>(text[start + offset])];
        if (decoded < 0) return std::nullopt;
        value = static_cast<std::uint32_t>(decoded);
      }
      // Padded positions shift in zero bits, so "QQ==" yields group 0x410000 and only its top byte
      // is kept.
      group = group << 6 | value;
    }
    bytes.push_back(static_cast<std::uint8_t>(group >> 16));
    if (padding < 2) bytes.push_back(static_cast<std::uint8_t>(group >> 8));
    if (padding < 1) bytes.push_back(static_cast<std::uint8_t>(group));
  }
  return bytes;
}

std::string encodeBase64(std::string_view bytes) {
  std::string text;
  // Each started triple makes four characters: four bytes reserve (4 + 2) / 3 * 4 = 8.
  text.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t index = 0; index < bytes.size(); index += 3) {
    std::uint32_t group = static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[index])) << 16;
    if (index + 1 < bytes.size())
      group |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[index + 1])) << 8;
    if (index + 2 < bytes.size()) group |= static_cast<std::uint8_t>(bytes[index + 2]);
    text += alphabet[(group >> 18) & 63];
    text += alphabet[(group >> 12) & 63];
    // A missing second or third input byte becomes "=", so the single byte "A" encodes as "QQ==".
    text += index + 1 < bytes.size() ? alphabet[(group >> 6) & 63] : '=';
    text += index + 2 < bytes.size() ? alphabet[group & 63] : '=';
  }
  return text;
}

}  // namespace velloran
