#include "Bridge/Messages.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "Bridge/BridgeError.hpp"
#include "Bridge/MessageCodingError.hpp"
#include "Domain/HashCombine.hpp"

namespace velloran {
namespace {

using Json = nlohmann::json;
using Kind = MessageCodingError::Kind;

// As deep as a document may nest. Our messages nest three levels; the bound keeps a damaged or
// hostile frame from building an arbitrarily deep document.
constexpr int kMaximumDepth = 512;

// Reading --------------------------------------------------------------------------------------

// Checks the bytes before the parser sees them, in one pass: no NUL byte (no valid JSON text
// holds one, since inside a string it must be escaped, but the parser takes one as the end of its
// input and would ignore whatever follows) and no nesting deeper than kMaximumDepth. Brackets
// inside strings don't count. For a document the parser accepts, this counts exactly its nesting;
// for one it refuses, the parser stops at the first byte this scan reads differently. The
// parser's own depth callback would cost a scan of the enclosing container at every closing
// bracket, which makes a message of many small objects quadratic to decode.
void checkBytes(std::span<const std::uint8_t> data) {
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (std::size_t index = 0; index < data.size(); ++index) {
    const std::uint8_t byte = data[index];
    if (byte == 0) {
      throw MessageCodingError(Kind::dataCorrupted, "The message isn't valid JSON (at byte " +
                                                        std::to_string(index) + ")");
    }
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (byte == '\\') {
        escaped = true;
      } else if (byte == '"') {
        inString = false;
      }
      continue;
    }
    switch (byte) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        if (++depth > kMaximumDepth) {
          throw MessageCodingError(
              Kind::dataCorrupted,
              "The message is nested more than " + std::to_string(kMaximumDepth) + " levels deep");
        }
        break;
      case ']':
      case '}':
        --depth;
        break;
      default:
        break;
    }
  }
}

Json parseDocument(std::span<const std::uint8_t> data) {
  checkBytes(data);
  try {
    return Json::parse(data.begin(), data.end());
  } catch (const Json::parse_error& error) {
    throw MessageCodingError(Kind::dataCorrupted, "The message isn't valid JSON (at byte " +
                                                      std::to_string(error.byte) + ")");
  } catch (const Json::exception&) {
    // The only other failure of the parser: a number beyond the range of a double (1e400).
    throw MessageCodingError(Kind::dataCorrupted, "The message holds a number out of range");
  }
}

std::string found(const Json& value) {
  switch (value.type()) {
    case Json::value_t::object:
      return "an object";
    case Json::value_t::array:
      return "an array";
    case Json::value_t::string:
      return "a string";
    case Json::value_t::boolean:
      return "a Boolean";
    case Json::value_t::null:
      return "null";
    default:
      return "a number";
  }
}

[[noreturn]] void mismatch(const std::string& path, const char* expected, const Json& value) {
  throw MessageCodingError(Kind::typeMismatch, "The member " + path + " should be " + expected +
                                                   ", not " + found(value));
}

std::string stringValue(const Json& value, const std::string& path) {
  if (!value.is_string()) mismatch(path, "a string", value);
  return value.get_ref<const std::string&>();
}

bool booleanValue(const Json& value, const std::string& path) {
  if (!value.is_boolean()) mismatch(path, "a Boolean", value);
  return value.get<bool>();
}

// A JSON number read as a signed 64-bit integer: a whole number within range, also when it is
// written with a fraction or an exponent (7.0, 1e2); anything else is damaged data.
std::int64_t integerValue(const Json& value, const std::string& path) {
  const auto doesNotFit = [&] {
    return MessageCodingError(Kind::dataCorrupted,
                              "The member " + path + " holds a number that isn't a 64-bit integer");
  };
  switch (value.type()) {
    case Json::value_t::number_integer:
      return value.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      const auto number = value.get<std::uint64_t>();
      if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        throw doesNotFit();
      }
      return static_cast<std::int64_t>(number);
    }
    case Json::value_t::number_float: {
      const double number = value.get<double>();
      // 2^63 is exactly representable, and every whole double strictly between -2^63 and 2^63
      // converts. -2^63 itself is refused: the parser gives it for integer literals just below
      // the range, which round to it, while the literal -9223372036854775808 arrives as an
      // integer anyway.
      constexpr double kLimit = 9223372036854775808.0;
      if (!(number > -kLimit && number < kLimit) || std::trunc(number) != number) {
        throw doesNotFit();
      }
      return static_cast<std::int64_t>(number);
    }
    default:
      mismatch(path, "an integer", value);
  }
}

double numberValue(const Json& value, const std::string& path) {
  if (!value.is_number()) mismatch(path, "a number", value);
  const double number = value.get<double>();
  if (!std::isfinite(number)) {
    throw MessageCodingError(Kind::dataCorrupted,
                             "The member " + path + " holds a number too large for a double");
  }
  return number;
}

// One JSON object being read; `path` names it in errors ("" for the message itself).
class ObjectReader {
 public:
  ObjectReader(const Json& value, std::string path) : object_(value), path_(std::move(path)) {
    if (!value.is_object()) {
      throw MessageCodingError(Kind::typeMismatch,
                               owner() + " should be an object, not " + found(value));
    }
  }

  std::string pathOf(const std::string& key) const {
    return path_.empty() ? key : path_ + "." + key;
  }

  // A member that must be present and not null.
  const Json& required(const std::string& key) const {
    const auto member = object_.find(key);
    if (member == object_.end()) {
      throw MessageCodingError(Kind::keyNotFound, owner() + " has no member \"" + key + "\"");
    }
    if (member->is_null()) {
      throw MessageCodingError(Kind::valueNotFound, "The member " + pathOf(key) + " is null");
    }
    return *member;
  }

  // A member read only when present and not null.
  const Json* optional(const std::string& key) const {
    const auto member = object_.find(key);
    if (member == object_.end() || member->is_null()) return nullptr;
    return &*member;
  }

  std::string requiredString(const std::string& key) const {
    return stringValue(required(key), pathOf(key));
  }
  std::int64_t requiredInteger(const std::string& key) const {
    return integerValue(required(key), pathOf(key));
  }
  double requiredNumber(const std::string& key) const {
    return numberValue(required(key), pathOf(key));
  }
  const Json& requiredArray(const std::string& key) const {
    const Json& member = required(key);
    if (!member.is_array()) mismatch(pathOf(key), "an array", member);
    return member;
  }

 private:
  std::string owner() const { return path_.empty() ? "The message" : path_; }

  const Json& object_;
  std::string path_;
};

TabInfo decodeTabInfo(const Json& value, const std::string& path) {
  const ObjectReader object(value, path);
  TabInfo info;
  info.id = object.requiredInteger("id");
  info.windowID = object.requiredInteger("windowId");
  if (const Json* title = object.optional("title")) {
    info.title = stringValue(*title, object.pathOf("title"));
  }
  if (const Json* favicon = object.optional("favicon")) {
    info.favicon = stringValue(*favicon, object.pathOf("favicon"));
  }
  if (const Json* audible = object.optional("audible")) {
    info.isAudible = booleanValue(*audible, object.pathOf("audible"));
  }
  return info;
}

TabGain decodeTabGain(const Json& value, const std::string& path) {
  const ObjectReader object(value, path);
  TabGain gain;
  gain.tab = object.requiredInteger("tab");
  gain.gain = object.requiredNumber("gain");
  return gain;
}

// Runs a decoder so that no exception of the JSON library leaves it: every read above checks
// types first, so one would mean damaged data we failed to foresee.
template <class Decode>
auto decoding(Decode&& decode) {
  try {
    return decode();
  } catch (const Json::exception& error) {
    throw MessageCodingError(Kind::dataCorrupted,
                             std::string("The message can't be read: ") + error.what());
  }
}

// Writing --------------------------------------------------------------------------------------

using OrderedJson = nlohmann::ordered_json;

std::vector<std::uint8_t> dumpMessage(const OrderedJson& message) {
  std::string text;
  try {
    text = message.dump();
  } catch (const Json::exception&) {
    throw MessageCodingError(Kind::invalidValue, "A text of the message isn't valid UTF-8");
  }
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

OrderedJson encodeTabInfo(const TabInfo& info) {
  OrderedJson object = OrderedJson::object();
  object["id"] = info.id;
  object["windowId"] = info.windowID;
  object["title"] = info.title;
  if (info.favicon) object["favicon"] = *info.favicon;
  object["audible"] = info.isAudible;
  return object;
}

OrderedJson encodeTabGain(const TabGain& gain) {
  // JSON has no NaN or infinity; writing null in their place would hand the extension a gain it
  // can't apply.
  if (!std::isfinite(gain.gain)) {
    throw MessageCodingError(Kind::invalidValue,
                             "The gain of tab " + std::to_string(gain.tab) + " isn't a number");
  }
  OrderedJson object = OrderedJson::object();
  object["tab"] = gain.tab;
  object["gain"] = gain.gain;
  return object;
}

}  // namespace

HostHello HostHello::decode(std::span<const std::uint8_t> jsonData) {
  return decoding([&] {
    const Json document = parseDocument(jsonData);
    const ObjectReader message(document, "");
    auto type = message.requiredString("type");
    if (type != "host") throw BridgeError::unexpectedMessage(std::move(type));
    HostHello hello;
    hello.protocolVersion = message.requiredInteger("protocol");
    hello.browser = message.requiredString("browser");
    return hello;
  });
}

std::vector<std::uint8_t> HostHello::jsonData() const {
  OrderedJson message = OrderedJson::object();
  message["type"] = "host";
  message["protocol"] = protocolVersion;
  message["browser"] = browser;
  return dumpMessage(message);
}

ExtensionMessage ExtensionMessage::decode(std::span<const std::uint8_t> jsonData) {
  return decoding([&] {
    const Json document = parseDocument(jsonData);
    const ObjectReader message(document, "");
    auto type = message.requiredString("type");
    if (type == "hello") return ExtensionMessage::hello(message.requiredInteger("protocol"));
    if (type == "tabs") {
      const Json& elements = message.requiredArray("tabs");
      std::vector<TabInfo> tabs;
      tabs.reserve(elements.size());
      for (std::size_t index = 0; index < elements.size(); ++index) {
        tabs.push_back(decodeTabInfo(elements[index], "tabs[" + std::to_string(index) + "]"));
      }
      return ExtensionMessage::tabs(std::move(tabs));
    }
    return ExtensionMessage::unknown(std::move(type));
  });
}

std::vector<std::uint8_t> ExtensionMessage::jsonData() const {
  OrderedJson message = OrderedJson::object();
  if (const auto* hello = std::get_if<Hello>(&value_)) {
    message["type"] = "hello";
    message["protocol"] = hello->protocolVersion;
  } else if (const auto* tabs = std::get_if<Tabs>(&value_)) {
    message["type"] = "tabs";
    OrderedJson elements = OrderedJson::array();
    for (const auto& info : tabs->tabs) elements.push_back(encodeTabInfo(info));
    message["tabs"] = std::move(elements);
  } else {
    message["type"] = std::get<Unknown>(value_).type;
  }
  return dumpMessage(message);
}

AppMessage AppMessage::decode(std::span<const std::uint8_t> jsonData) {
  return decoding([&] {
    const Json document = parseDocument(jsonData);
    const ObjectReader message(document, "");
    auto type = message.requiredString("type");
    if (type != "gains") throw BridgeError::unexpectedMessage(std::move(type));
    const Json& elements = message.requiredArray("gains");
    std::vector<TabGain> gains;
    gains.reserve(elements.size());
    for (std::size_t index = 0; index < elements.size(); ++index) {
      gains.push_back(decodeTabGain(elements[index], "gains[" + std::to_string(index) + "]"));
    }
    return AppMessage::gains(std::move(gains));
  });
}

std::vector<std::uint8_t> AppMessage::jsonData() const {
  const auto& gains = std::get<Gains>(value_).gains;
  OrderedJson message = OrderedJson::object();
  message["type"] = "gains";
  OrderedJson elements = OrderedJson::array();
  for (const auto& gain : gains) elements.push_back(encodeTabGain(gain));
  message["gains"] = std::move(elements);
  return dumpMessage(message);
}

}  // namespace velloran

std::size_t std::hash<velloran::TabInfo>::operator()(const velloran::TabInfo& info) const {
  std::size_t seed = std::hash<std::int64_t>{}(info.id);
  velloran::hashCombine(seed, std::hash<std::int64_t>{}(info.windowID));
  velloran::hashCombine(seed, velloran::textHash(info.title));
  // A presence mark keeps an absent favicon apart from an empty one.
  velloran::hashCombine(seed, info.favicon ? 1 : 0);
  if (info.favicon) velloran::hashCombine(seed, velloran::textHash(*info.favicon));
  velloran::hashCombine(seed, info.isAudible ? 1 : 0);
  return seed;
}

std::size_t std::hash<velloran::TabGain>::operator()(const velloran::TabGain& gain) const noexcept {
  std::size_t seed = std::hash<std::int64_t>{}(gain.tab);
  // Both zeros are equal gains, so they must hash alike.
  const double value = gain.gain == 0.0 ? 0.0 : gain.gain;
  velloran::hashCombine(seed, std::hash<std::uint64_t>{}(std::bit_cast<std::uint64_t>(value)));
  return seed;
}
