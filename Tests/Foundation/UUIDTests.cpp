#include "Platform/Foundation/UUID.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

namespace velloran {
namespace {

TEST(UUIDTests, RandomIdentifiersAreVersionFourInTheStandardForm) {
  const std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  std::set<std::string> seen;
  for (int round = 0; round < 64; ++round) {
    const std::string text = UUID::random().uuidString();
    EXPECT_TRUE(std::regex_match(text, form)) << text;
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(UUIDTests, TextShowsEveryByteInOrder) {
  UUID uuid;
  for (std::size_t index = 0; index < uuid.bytes.size(); ++index) {
    uuid.bytes[index] = static_cast<std::uint8_t>(index * 17);
  }
  EXPECT_EQ(uuid.uuidString(), "00112233-4455-6677-8899-AABBCCDDEEFF");
}

}  // namespace
}  // namespace velloran
