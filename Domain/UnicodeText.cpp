#include "Domain/UnicodeText.hpp"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>

#include <algorithm>
#include <functional>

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

}  // namespace velloran
