/*
 * Pins AppID's value semantics. Equality and hashing compare text after canonical composition but
 * keep case. JSON is a bare string in both nlohmann container types. Decoding anything but a
 * string throws a DecodingError of kind typeMismatch.
 */
#include "Domain/AppID.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unordered_set>

#include "Domain/DecodingError.hpp"

namespace velloran {
namespace {

TEST(AppIDTests, EqualityIsByTextAndCaseSensitive) {
  EXPECT_EQ(AppID("com.example.player"), AppID("com.example.player"));
  EXPECT_NE(AppID("com.example.player"), AppID("com.example.Player"));
  // A default-constructed AppID equals one built from empty text.
  EXPECT_EQ(AppID(""), AppID());
  EXPECT_EQ(AppID("").rawValue(), "");
}

TEST(AppIDTests, CanonicallyEquivalentTextsAreOneIdentity) {
  // Precomposed and decomposed accents, and the Kelvin sign, whose composed form is the letter K.
  const AppID composed("/Applications/Caf\u00e9.app");
  const AppID decomposed("/Applications/Cafe\u0301.app");
  EXPECT_EQ(composed, decomposed);
  EXPECT_EQ(std::hash<AppID>{}(composed), std::hash<AppID>{}(decomposed));
  EXPECT_EQ(AppID("\u212a"), AppID("K"));
  EXPECT_NE(AppID("Cafe"), AppID("Caf\u00e9"));

  const std::unordered_set<AppID> ids{composed, AppID("\u212a")};
  EXPECT_TRUE(ids.contains(decomposed));
  EXPECT_TRUE(ids.contains(AppID("K")));
  // Composition does not fold case, so lower-case k stays apart from K.
  EXPECT_FALSE(ids.contains(AppID("k")));
  // Text already composed hashes exactly as its bytes.
  EXPECT_EQ(std::hash<AppID>{}(composed), std::hash<std::string>{}(composed.rawValue()));
}

TEST(AppIDTests, JSONIsABareString) {
  for (const std::string text : {"com.example.player", "", "/Applications/Caf\u00e9.app"}) {
    const nlohmann::json json = AppID(text);
    EXPECT_EQ(json, nlohmann::json(text));
    EXPECT_EQ(json.get<AppID>(), AppID(text));
    const nlohmann::ordered_json ordered = AppID(text);
    EXPECT_EQ(ordered.get<AppID>(), AppID(text));
  }
}

TEST(AppIDTests, DecodingAcceptsOnlyAString) {
  // Each input is valid JSON of a wrong type, including an object whose only member is named
  // rawValue, so the failure comes from the type check and not from the parser.
  for (const char* text : {"1", "null", "true", "[\"a\"]", "{\"rawValue\":\"a\"}"}) {
    SCOPED_TRACE(text);
    // A successful get is reported by ADD_FAILURE; an exception of any other type escapes the
    // catch and fails the test.
    try {
      (void)nlohmann::json::parse(text).get<AppID>();
      ADD_FAILURE() << "decoded";
    } catch (const DecodingError& error) {
      EXPECT_EQ(error.kind(), DecodingError::Kind::typeMismatch);
      EXPECT_FALSE(error.description().empty());
    }
  }
}

}  // namespace
}  // namespace velloran
