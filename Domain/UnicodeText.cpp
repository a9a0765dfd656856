#include "Domain/UnicodeText.hpp"

#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>

namespace velloran {
namespace {

bool isASCII(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::string canonicalText(std::string_view text) {
  if (isASCII(text)) return std::string(text);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status) || nfc == nullptr) return std::string(text);
  std::string composed;
  icu::StringByteSink<std::string> sink(&composed);
  nfc->normalizeUTF8(0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink,
                     nullptr, status);
  if (U_FAILURE(status)) return std::string(text);
  return composed;
}

bool textEquals(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // Some non-ASCII code points compose to ASCII (the Kelvin sign is "K"), so only two ASCII texts
  // can be told apart by their bytes alone.
  if (isASCII(a) && isASCII(b)) return false;
  return canonicalText(a) == canonicalText(b);
}

std::size_t textHash(std::string_view text) {
  if (isASCII(text)) return std::hash<std::string_view>{}(text);
  return std::hash<std::string>{}(canonicalText(text));
}

namespace {

// The byte offset after `count` code points from `offset`, or the end of the text.
std::size_t afterCodePoints(std::string_view text, std::size_t offset, std::size_t count) {
  const auto length = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
  auto position = static_cast<std::int32_t>(offset);
  for (std::size_t taken = 0; taken < count && position < length; ++taken) {
    UChar32 codePoint = 0;
    U8_NEXT(text.data(), position, length, codePoint);
  }
  return static_cast<std::size_t>(position);
}

// Code points past the cut that the break rules look at to tell whether a character ends there.
constexpr std::size_t kLookahead = 8;

}  // namespace

std::string_view textPrefix(std::string_view text, std::size_t maximumCodePoints) {
  const std::size_t cut = afterCodePoints(text, 0, maximumCodePoints);
  if (cut >= text.size()) return text;
  const std::string_view byCodePoints = text.substr(0, cut);
  // The break iterator sees the kept code points and a few after them.
  const std::string_view seen = text.substr(0, afterCodePoints(text, cut, kLookahead));
  UErrorCode status = U_ZERO_ERROR;
  const std::unique_ptr<icu::BreakIterator> characters(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !characters) return byCodePoints;
  UText* utf8 =
      utext_openUTF8(nullptr, seen.data(), static_cast<std::int64_t>(seen.size()), &status);
  if (U_FAILURE(status)) return byCodePoints;
  characters->setText(utf8, status);
  std::int32_t end = static_cast<std::int32_t>(cut);
  if (U_SUCCESS(status) && !characters->isBoundary(end)) end = characters->preceding(end);
  utext_close(utf8);
  if (U_FAILURE(status) || end <= 0 || end == icu::BreakIterator::DONE) return byCodePoints;
  return text.substr(0, static_cast<std::size_t>(end));
}

}  // namespace velloran
