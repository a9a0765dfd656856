#include "Platform/Foundation/UTF8.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <limits>

namespace velloran {
namespace {

// Calls `visit(character, bytes)` for each character of `text` in order, with a negative
// character for each ill-formed sequence (as much of it as forms the start of a character);
// stops early when `visit` returns false, and then returns false.
template <class Visit>
bool forEachCharacter(std::string_view text, Visit visit) {
  // ICU counts in 32-bit offsets: a longer text is read in pieces, each ending before a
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
      const std::int32_t first = offset;
      UChar32 character = 0;
      U8_NEXT(bytes, offset, end, character);
      const std::string_view sequence(reinterpret_cast<const char*>(bytes) + first,
                                      static_cast<std::size_t>(offset - first));
      if (!visit(character, sequence)) return false;
    }
    bytes += length;
    remaining -= length;
  }
  return true;
}

}  // namespace

bool isValidUTF8(std::string_view text) {
  return forEachCharacter(text, [](UChar32 character, std::string_view) { return character >= 0; });
}

std::string withValidUTF8(std::string_view text) {
  if (isValidUTF8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  forEachCharacter(text, [&out](UChar32 character, std::string_view sequence) {
    out += character < 0 ? std::string_view("\xEF\xBF\xBD") : sequence;
    return true;
  });
  return out;
}

}  // namespace velloran
