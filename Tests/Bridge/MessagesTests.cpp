/*
 * Tests how the bridge messages `ExtensionMessage`, `HostHello` and `AppMessage` decode from JSON
 * bytes and encode back. The `decode` helper folds every outcome into one variant so that table
 * cases can be compared with a single EXPECT_EQ. A MessageCodingError is reduced to its kind
 * there, after checking that it carries a description. The tables go through present, absent,
 * null, mistyped and out-of-range members and malformed documents. Further tests cover the nesting
 * limit, error descriptions, the exact encoded shapes, round trips, values that can't be encoded,
 * and value equality and hashing.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Bridge/BridgeError.hpp"
#include "Bridge/MessageCodingError.hpp"
#include "Bridge/Messages.hpp"

namespace velloran::messagestests {
namespace {

using Kind = MessageCodingError::Kind;
using namespace std::string_view_literals;

std::vector<std::uint8_t> bytes(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// What decoding gave: the value, a BridgeError, or the kind of a MessageCodingError. Any other
// exception fails the test.
template <class T>
using Decoded = std::variant<T, BridgeError, Kind>;

// Only the two expected error types are caught, so any other exception escapes and fails the test.
template <class T>
Decoded<T> decode(std::string_view text) {
  try {
    return T::decode(bytes(text));
  } catch (const BridgeError& error) {
    return error;
  } catch (const MessageCodingError& error) {
    EXPECT_FALSE(error.description().empty());
    return error.kind();
  }
}

// Parsing both sides compares JSON structure, so key order and spacing don't matter.
nlohmann::json parsed(const std::vector<std::uint8_t>& data) {
  return nlohmann::json::parse(data.begin(), data.end());
}

// The defaults give an empty title, no favicon and not audible, which is also what a null or
// missing optional member decodes to.
TabInfo tab(std::int64_t id, std::int64_t windowID, std::string title = "",
            std::optional<std::string> favicon = std::nullopt, bool isAudible = false) {
  return TabInfo{id, windowID, std::move(title), std::move(favicon), isAudible};
}

TEST(ExtensionMessageTest, Decodes) {
  // The int64 extremes decode exactly, and a number one past either extreme is dataCorrupted
  // rather than typeMismatch.
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  using M = ExtensionMessage;
  // The table sets out the rules: a missing key is keyNotFound, null is valueNotFound, and a JSON
  // type of the wrong kind is typeMismatch. A number that isn't a whole int64 is dataCorrupted,
  // while whole-valued forms such as 1.0 and 1e2 are accepted. The id 9007199254740993 is 2^53 +
  // 1, which no double holds exactly, so it checks that integers are kept exact. Unknown types
  // keep their text and ignore every other member. Invalid UTF-8, comments, NaN, trailing data and
  // NUL bytes all make the document dataCorrupted.
  const struct {
    std::string_view json;
    Decoded<M> expected;
  } cases[] = {
      // hello
      {R"({"type":"hello","protocol":1})", M::hello(1)},
      {R"({"protocol":2,"extra":{"a":[1,null]},"type":"hello"})", M::hello(2)},
      {R"({"type":"hello","protocol":0})", M::hello(0)},
      {R"({"type":"hello","protocol":1.0})", M::hello(1)},
      {R"({"type":"hello","protocol":1e2})", M::hello(100)},
      {R"({"type":"hello","protocol":-9223372036854775808})", M::hello(kMin)},
      {R"({"type":"hello","protocol":9223372036854775807})", M::hello(kMax)},
      {R"({"type":"hello"})", Kind::keyNotFound},
      {R"({"type":"hello","protocol":null})", Kind::valueNotFound},
      {R"({"type":"hello","protocol":"1"})", Kind::typeMismatch},
      {R"({"type":"hello","protocol":true})", Kind::typeMismatch},
      {R"({"type":"hello","protocol":1.5})", Kind::dataCorrupted},
      {R"({"type":"hello","protocol":9223372036854775808})", Kind::dataCorrupted},
      {R"({"type":"hello","protocol":18446744073709551616})", Kind::dataCorrupted},
      {R"({"type":"hello","protocol":-9223372036854775809})", Kind::dataCorrupted},
      {R"({"type":"hello","protocol":1e400})", Kind::dataCorrupted},
      // tabs
      {R"({"type":"tabs","tabs":[{"id":7,"windowId":2}]})", M::tabs({tab(7, 2)})},
      {R"({"type":"tabs","tabs":[{"id":7,"windowId":2,"title":null,"favicon":null,"audible":null}]})",
       M::tabs({tab(7, 2)})},
      {R"({"type":"tabs","tabs":[{"audible":true,"favicon":"data:image/png;base64,AA==",)"
       R"("title":"Caf\u00e9 \ud83c\udfb5","windowId":-1,"id":9007199254740993,"extra":1}]})",
       M::tabs({tab(9007199254740993, -1, "Caf\u00e9 \U0001F3B5",
                    "data:image/png;base64,AA==", true)})},
      {R"({"type":"tabs","tabs":[{"id":1,"windowId":1,"favicon":""},{"id":2,"windowId":1}]})",
       M::tabs({tab(1, 1, "", ""), tab(2, 1)})},
      {R"({"type":"tabs","tabs":[]})", M::tabs({})},
      {R"({"type":"tabs","tabs":[{"id":7}]})", Kind::keyNotFound},
      {R"({"type":"tabs","tabs":[{"id":1,"windowId":1},{"windowId":2}]})", Kind::keyNotFound},
      {R"({"type":"tabs","tabs":[{"id":7,"windowId":null}]})", Kind::valueNotFound},
      {R"({"type":"tabs","tabs":[{"id":"7","windowId":2}]})", Kind::typeMismatch},
      {R"({"type":"tabs","tabs":[{"id":7.5,"windowId":2}]})", Kind::dataCorrupted},
      {R"({"type":"tabs","tabs":[{"id":1e30,"windowId":2}]})", Kind::dataCorrupted},
      {R"({"type":"tabs","tabs":[{"id":7,"windowId":2,"title":5}]})", Kind::typeMismatch},
      {R"({"type":"tabs","tabs":[{"id":7,"windowId":2,"favicon":[]}]})", Kind::typeMismatch},
      {R"({"type":"tabs","tabs":[{"id":7,"windowId":2,"audible":1}]})", Kind::typeMismatch},
      {R"({"type":"tabs","tabs":[{"id":7,"windowId":2,"audible":"true"}]})", Kind::typeMismatch},
      {R"({"type":"tabs","tabs":[7]})", Kind::typeMismatch},
      {R"({"type":"tabs","tabs":{}})", Kind::typeMismatch},
      {R"({"type":"tabs","tabs":null})", Kind::valueNotFound},
      {R"({"type":"tabs"})", Kind::keyNotFound},
      // other kinds: nothing but "type" is read
      {R"({"type":"ping"})", M::unknown("ping")},
      {R"({"type":"ping","protocol":"x","tabs":7})", M::unknown("ping")},
      {R"({"type":"Hello","protocol":1})", M::unknown("Hello")},
      {R"({"type":""})", M::unknown("")},
      {R"({"type":"gains","gains":[]})", M::unknown("gains")},
      // the message itself
      {R"({})", Kind::keyNotFound},
      {R"({"type":null})", Kind::valueNotFound},
      {R"({"type":1})", Kind::typeMismatch},
      {R"([{"type":"hello","protocol":1}])", Kind::typeMismatch},
      {R"("hello")", Kind::typeMismatch},
      {R"(null)", Kind::typeMismatch},
      {"", Kind::dataCorrupted},
      {R"({"type":"hello","protocol":1)", Kind::dataCorrupted},
      {R"({"type":"hello","protocol":1} {})", Kind::dataCorrupted},
      {R"({"type":"ping"/* note */})", Kind::dataCorrupted},
      {R"({"type":"ping","gain":NaN})", Kind::dataCorrupted},
      {"{\"type\":\"p\xffng\"}", Kind::dataCorrupted},
      {"{\"type\":\"ping\"}\0"sv, Kind::dataCorrupted},
      {"{\"type\":\"p\0ng\"}"sv, Kind::dataCorrupted},
  };
  for (const auto& c : cases) {
    // Labels any failure with the JSON of the case that produced it.
    SCOPED_TRACE(c.json);
    EXPECT_EQ(decode<M>(c.json), c.expected);
  }
}

TEST(ExtensionMessageTest, RejectsDocumentsNestedTooDeeply) {
  const auto nested = [](int depth) {
    // The lambda builds `depth` nested arrays inside the message object, making depth + 1 levels
    // in all.
    return R"({"type":"ping","x":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  // 500 arrays plus the object make 501 levels, under the limit of 512 that the next test pins
  // down.
  EXPECT_EQ(decode<ExtensionMessage>(nested(500)),
            Decoded<ExtensionMessage>(ExtensionMessage::unknown("ping")));
  // A document nested far past the limit is rejected as damaged instead of being parsed
  // recursively.
  EXPECT_EQ(decode<ExtensionMessage>(nested(100000)),
            Decoded<ExtensionMessage>(Kind::dataCorrupted));
}

// The limit counts every level, the message's own object included, and only real brackets:
// those inside strings (escaped quotes and all) are text.
TEST(ExtensionMessageTest, CountsNestingToTheLimitAndNotInsideStrings) {
  const auto nested = [](int levels, std::string_view title) {
    // The message's object and the "x" arrays: `levels` in all.
    return R"({"type":"ping","title":")" + std::string(title) + R"(","x":)" +
           std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  // Both 512 cases are accepted and both 513 cases rejected. Brackets inside the title neither add
  // levels nor cancel real ones. In the second case the escaped quote doesn't end the string and
  // `\\` is one escaped backslash, so the string still closes at its own quote.
  const struct {
    int levels;
    std::string_view title;
    bool accepted;
  } cases[] = {
      {512, "", true},           {513, "", false},          {512, R"([[[{{{)", true},
      {512, R"(\"[[[\\)", true}, {513, R"(]]]}}})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.levels) + " levels, title " + std::string(c.title));
    const auto expected = c.accepted ? Decoded<ExtensionMessage>(ExtensionMessage::unknown("ping"))
                                     : Decoded<ExtensionMessage>(Kind::dataCorrupted);
    EXPECT_EQ(decode<ExtensionMessage>(nested(c.levels, c.title)), expected);
  }
}

// Descriptions name the member by its path, with array indexes such as `tabs[1]`. A syntax error
// instead gives a byte position.
TEST(ExtensionMessageTest, SaysWhereTheMessageIsDamaged) {
  const auto description = [](std::string_view json) {
    try {
      ExtensionMessage::decode(bytes(json));
    } catch (const MessageCodingError& error) {
      return error.description();
    }
    // An empty description comes back only when decoding succeeds, which makes the comparison fail
    // visibly.
    return std::string();
  };
  EXPECT_EQ(description(R"({"type":"tabs","tabs":[{"id":1,"windowId":1},{"id":2}]})"),
            "tabs[1] has no member \"windowId\"");
  EXPECT_EQ(description(R"({"type":"tabs","tabs":[{"id":1,"windowId":1,"audible":"yes"}]})"),
            "The member tabs[0].audible should be a Boolean, not a string");
  EXPECT_EQ(description(R"({"type":"hello","protocol":0.5})"),
            "The member protocol holds a number that isn't a 64-bit integer");
  EXPECT_EQ(description(R"({"protocol":1})"), "The message has no member \"type\"");
  // The text is 8 bytes long, and byte 9 is the position just past its end, where a value was
  // needed.
  EXPECT_EQ(description(R"({"type":)"), "The message isn't valid JSON (at byte 9)");
}

// `HostHello` accepts only the type "host", compared case-sensitively. Any other type fails with
// unexpectedMessage naming that type, even when the other members are wrong too.
TEST(HostHelloTest, Decodes) {
  const struct {
    std::string_view json;
    Decoded<HostHello> expected;
  } cases[] = {
      {R"({"type":"host","protocol":1,"browser":"com.google.Chrome"})",
       HostHello{1, "com.google.Chrome"}},
      {R"({"browser":"com.brave.Browser","extra":[],"protocol":7,"type":"host"})",
       HostHello{7, "com.brave.Browser"}},
      {R"({"type":"host","protocol":0,"browser":""})", HostHello{0, ""}},
      // Another kind fails before anything else is read.
      {R"({"type":"hello","protocol":1,"browser":"com.google.Chrome"})",
       BridgeError::unexpectedMessage("hello")},
      {R"({"type":"tabs","protocol":"x"})", BridgeError::unexpectedMessage("tabs")},
      {R"({"type":"Host","protocol":1,"browser":"b"})", BridgeError::unexpectedMessage("Host")},
      {R"({"type":"host","browser":"b"})", Kind::keyNotFound},
      {R"({"type":"host","protocol":1})", Kind::keyNotFound},
      {R"({"type":"host","protocol":1,"browser":null})", Kind::valueNotFound},
      {R"({"type":"host","protocol":"1","browser":"b"})", Kind::typeMismatch},
      {R"({"type":"host","protocol":1,"browser":7})", Kind::typeMismatch},
      {R"({"protocol":1,"browser":"b"})", Kind::keyNotFound},
      {R"([])", Kind::typeMismatch},
      {R"({"type":"host",)", Kind::dataCorrupted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(decode<HostHello>(c.json), c.expected);
  }
}

// Gains keep their list order, and a negative tab id is accepted. An integer gain decodes as a
// double. A gain too large for a double is dataCorrupted, like a fractional tab.
TEST(AppMessageTest, Decodes) {
  using M = AppMessage;
  const struct {
    std::string_view json;
    Decoded<M> expected;
  } cases[] = {
      {R"({"type":"gains","gains":[]})", M::gains({})},
      {R"({"gains":[{"gain":0.25,"tab":3},{"tab":-4,"gain":1,"x":0}],"type":"gains"})",
       M::gains({{3, 0.25}, {-4, 1.0}})},
      {R"({"type":"tabs","tabs":[]})", BridgeError::unexpectedMessage("tabs")},
      {R"({"type":"gains"})", Kind::keyNotFound},
      {R"({"type":"gains","gains":[{"tab":3}]})", Kind::keyNotFound},
      {R"({"type":"gains","gains":[{"gain":0.5}]})", Kind::keyNotFound},
      {R"({"type":"gains","gains":[{"tab":3,"gain":null}]})", Kind::valueNotFound},
      {R"({"type":"gains","gains":[{"tab":3,"gain":"0.5"}]})", Kind::typeMismatch},
      {R"({"type":"gains","gains":[{"tab":3.5,"gain":0.5}]})", Kind::dataCorrupted},
      {R"({"type":"gains","gains":[{"tab":3,"gain":1e400}]})", Kind::dataCorrupted},
      {R"({"type":"gains","gains":{}})", Kind::typeMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(decode<M>(c.json), c.expected);
  }
}

TEST(MessagesTest, EncodeToTheirJSONShapes) {
  using nlohmann::json;
  EXPECT_EQ(parsed(HostHello{ProtocolVersion::current, "com.google.Chrome"}.jsonData()),
            json::parse(R"({"type":"host","protocol":1,"browser":"com.google.Chrome"})"));
  EXPECT_EQ(parsed(ExtensionMessage::hello(3).jsonData()),
            json::parse(R"({"type":"hello","protocol":3})"));
  EXPECT_EQ(parsed(ExtensionMessage::unknown("ping").jsonData()),
            json::parse(R"({"type":"ping"})"));
  // A tab without a favicon leaves that key out, while title and audible are always written, even
  // when empty or false.
  EXPECT_EQ(
      parsed(ExtensionMessage::tabs({tab(7, 2), tab(8, 2, "Radio", "data:x", true)}).jsonData()),
      json::parse(R"({"type":"tabs","tabs":[
              {"id":7,"windowId":2,"title":"","audible":false},
              {"id":8,"windowId":2,"title":"Radio","favicon":"data:x","audible":true}]})"));
  EXPECT_EQ(parsed(AppMessage::gains({{3, 0.25}}).jsonData()),
            json::parse(R"({"type":"gains","gains":[{"tab":3,"gain":0.25}]})"));
  EXPECT_EQ(parsed(AppMessage::gains({}).jsonData()),
            json::parse(R"({"type":"gains","gains":[]})"));

  // Compact, with the kind first.
  const auto text = AppMessage::gains({{3, 0.25}}).jsonData();
  // The exact text is checked here: compact, with "type" first and then the members in a fixed
  // order.
  EXPECT_EQ(std::string(text.begin(), text.end()),
            R"({"type":"gains","gains":[{"tab":3,"gain":0.25}]})");
}

TEST(MessagesTest, SurviveARoundTrip) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // Edge numbers have to come back bit for bit: the int64 extremes, 1e-300, 0.1 + 0.2 (which isn't
  // 0.3) and the smallest subnormal double.
  for (const auto& message :
       {AppMessage::gains({{3, 0.25}}), AppMessage::gains({}),
        AppMessage::gains({{kMin, 0.0},
                           {kMax, 1.0},
                           {0, 1e-300},
                           {1, 0.1 + 0.2},
                           {2, std::numeric_limits<double>::denorm_min()}})}) {
    EXPECT_EQ(AppMessage::decode(message.jsonData()), message);
  }
  for (const auto& message :
       {ExtensionMessage::hello(1), ExtensionMessage::hello(kMin),
        ExtensionMessage::unknown("ping"), ExtensionMessage::tabs({}),
        ExtensionMessage::tabs({tab(kMax, kMin, "\"quoted\" \\ \n\t\u0001 \u00e9\U0001F3B5",
                                    "data:image/png;base64,iVBORw0KGgo=", true),
                                tab(0, 0, "", "")})}) {
    EXPECT_EQ(ExtensionMessage::decode(message.jsonData()), message);
  }
  const HostHello hello{ProtocolVersion::current, "org.chromium.Chromium"};
  EXPECT_EQ(HostHello::decode(hello.jsonData()), hello);
}

TEST(MessagesTest, RefuseToEncodeWhatJSONCannotCarry) {
  // Yields no kind when encoding succeeds, so a value that should have been refused fails the
  // comparison.
  const auto kindOf = [](const auto& encode) {
    try {
      encode();
    } catch (const MessageCodingError& error) {
      return std::optional(error.kind());
    }
    return std::optional<Kind>();
  };
  // NaN and both infinities have no JSON form, so encoding refuses them with invalidValue instead
  // of writing them.
  for (const double gain :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(kindOf([&] {
                return AppMessage::gains({{1, gain}}).jsonData();
              }),
              Kind::invalidValue);
  }
  // Text that isn't valid UTF-8 is refused on encoding as well, whether it is a browser name or an
  // unknown type.
  EXPECT_EQ(kindOf([] { return HostHello{1, "com.\xff"}.jsonData(); }), Kind::invalidValue);
  EXPECT_EQ(kindOf([] { return ExtensionMessage::unknown("\xc3").jsonData(); }),
            Kind::invalidValue);
}

TEST(MessagesTest, CompareAndHashByValue) {
  // Texts compare as the user reads them.
  EXPECT_EQ(tab(1, 1, "caf\u00e9"), tab(1, 1, "cafe\u0301"));
  EXPECT_EQ(std::hash<TabInfo>{}(tab(1, 1, "caf\u00e9")),
            std::hash<TabInfo>{}(tab(1, 1, "cafe\u0301")));
  // An empty favicon is not the same as having none, and each part of a tab counts toward
  // equality.
  EXPECT_NE(tab(1, 1, "", ""), tab(1, 1));
  EXPECT_NE(std::hash<TabInfo>{}(tab(1, 1, "", "")), std::hash<TabInfo>{}(tab(1, 1)));
  EXPECT_NE(tab(1, 1), tab(1, 2));
  EXPECT_NE(tab(1, 1), tab(1, 1, "", std::nullopt, true));

  // For gains, 0.0 and -0.0 compare equal and hash the same.
  EXPECT_EQ((TabGain{1, 0.0}), (TabGain{1, -0.0}));
  EXPECT_EQ(std::hash<TabGain>{}(TabGain{1, 0.0}), std::hash<TabGain>{}(TabGain{1, -0.0}));
  EXPECT_NE((TabGain{1, 0.5}), (TabGain{2, 0.5}));

  // A hello and an unknown message whose type text is "hello" are different messages.
  EXPECT_NE(ExtensionMessage::hello(1), ExtensionMessage::unknown("hello"));
  EXPECT_NE(ExtensionMessage::tabs({}), ExtensionMessage::tabs({tab(1, 1)}));
  EXPECT_NE((HostHello{1, "a"}), (HostHello{2, "a"}));
}

}  // namespace
}  // namespace velloran::messagestests
