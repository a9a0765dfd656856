#include "Platform/Foundation/UTF8.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <limits>

namespace velloran {

bool isValidUTF8(std::string_view text) {
  // ICU counts in 32-bit offsets: a longer text is checked in pieces, each ending before a
  // character's first byte, so that no character is split between two pieces.
  constexpr std::size_t kPiece = std::numeric_limits<std::int32_t>::max();
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  std::size_t remaining = text.size();
  while (remaining > 0) {
    std::size_t length = std::min(remaining, kPiece);
    for (int back = 0; back < 3 && length < remaining && (bytes[length] & 0xC0) == 0x80; ++back) {
      --length;
    }
    const auto end = static_cast<std::int32_t>(length);
    std::int32_t offset = 0;
    while (offset < end) {
      UChar32 character = 0;
      U8_NEXT(bytes, offset, end, character);
      if (character < 0) return false;
    }
    bytes += length;
    remaining -= length;
  }
  return true;
}

}  // namespace velloran
