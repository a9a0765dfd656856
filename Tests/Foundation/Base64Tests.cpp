/*
 * Checks encodeBase64 and decodeBase64 on pairs that cover no, one and two padding characters, and
 * round-trips all 256 byte values.
 */
#include "Platform/Foundation/Base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velloran {
namespace {

// Expected decodes are compared as byte vectors.
std::vector<std::uint8_t> bytesOf(std::string_view text) {
  return {text.begin(), text.end()};
}

TEST(Base64Tests, EncodesAndDecodesTheStandardVectors) {
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [bytes, text] : vectors) {
    SCOPED_TRACE(text);
    EXPECT_EQ(encodeBase64(bytes), text);
    EXPECT_EQ(decodeBase64(text), bytesOf(bytes));
  }
}

TEST(Base64Tests, EveryByteValueSurvivesARoundTrip) {
  std::string bytes;
  // Every value from 0 to 255, NUL and high-bit bytes included, goes in through char.
  for (int value = 0; value < 256; ++value) bytes += static_cast<char>(value);
  EXPECT_EQ(decodeBase64(encodeBase64(bytes)), bytesOf(bytes));
}

}  // namespace
}  // namespace velloran
