#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/Foundation/Base64.hpp"
#include "Platform/Foundation/LibplistPrecheck.hpp"
#include "Tests/Foundation/HandMadePropertyLists.hpp"
#include "Tests/Foundation/LibplistTree.hpp"

namespace velloran {
namespace {

// The check is held to what libplist makes of the bytes: each list it accepts, libplist builds
// within the check's own bounds. The cases are the ways in which libplist's reading differed from
// the check's, at a depth of a few levels, and lists near them that must still read.
TEST(LibplistPrecheckTests, WhatItAcceptsLibplistBuildsWithinItsBounds) {
  using namespace handmade;
  constexpr int kDepth = 3;
  // An empty array at the top, then `levels` arrays, each inside the one before, around a value.
  const auto afterEmptyTop = [](int levels) {
    std::string out = "<plist><array/>";
    for (int level = 0; level < levels; ++level) out += "<array>";
    out += "<true/>";
    for (int level = 0; level < levels; ++level) out += "</array>";
    return out + "</plist>";
  };
  const auto nulInTagNames = decodeBase64(
      "PGFycmF5AD48YXJyYXkAPjxhcnJheQA+PGFycmF5AD48YXJyYXkAPjwvYXJyYXkAPjwvYXJyYXkAPjwvYXJyYXkAPjwv"
      "YXJyYXkAPjwvYXJyYXkAPg==");
  ASSERT_TRUE(nulInTagNames.has_value());
  const struct {
    const char* name;
    std::string bytes;
    bool accepted;
  } cases[] = {
      {"XML, 5 levels whose tag names end in a NUL",
       std::string(nulInTagNames->begin(), nulInTagNames->end()), false},
      {"XML, a value 2 levels below an empty array at the top", afterEmptyTop(2), true},
      {"XML, a value 3 levels below an empty array at the top", afterEmptyTop(3), false},
      {"binary, a text referenced twice", binary({array({1, 1}), text("s")}), true},
      {"binary, a 1 KiB data object referenced 64 times",
       binary({array(std::vector<std::uint32_t>(64, 1)), data(1024)}), false},
      {"binary, a UTF-16 text of 1,000 units referenced 4 times",
       binary({array({1, 1, 1, 1}), utf16(1000)}), true},
      {"binary, a UTF-16 text of 1,000 units referenced 6 times",
       binary({array(std::vector<std::uint32_t>(6, 1)), utf16(1000)}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = bytesOf(c.bytes);
    EXPECT_EQ(isSafeForLibplist(bytes, kDepth), c.accepted);
    const auto built = libplisttree::parse(bytes.data(), bytes.size());
    ASSERT_TRUE(built.has_value());
    const bool isXML = !c.bytes.starts_with("bplist00");
    EXPECT_EQ(libplisttree::isWithinPrecheckBounds(*built, bytes.size(), kDepth, isXML), c.accepted)
        << "depth " << built->depth << ", " << built->values << " values, " << built->bytes
        << " bytes";
  }
}

}  // namespace
}  // namespace velloran
