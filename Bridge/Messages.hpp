#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "Domain/UnicodeText.hpp"

namespace velloran {

// The messages of the bridge. Each frame carries one JSON object that names its kind in "type":
// the host's hello (host to app), the extension's messages (extension to app, through the host)
// and the app's messages (app to extension, through the host).
//
// Decoding reads one JSON object; member order carries no meaning and members we don't know are
// ignored. A document that isn't JSON, a missing or null required member, a member of the wrong
// type or a number that doesn't fit its member throws MessageCodingError. Encoding writes compact
// JSON with "type" first; it throws MessageCodingError only for values JSON can't express (a
// non-finite gain, text that isn't UTF-8), which the system itself never produces.

// The protocol versions of the bridge. There is no upper bound: a newer version is accepted.
struct ProtocolVersion {
  ProtocolVersion() = delete;
  // The version the host writes into its hello.
  static constexpr std::int64_t current = 1;
  // The oldest version the app accepts in a host's or an extension's hello.
  static constexpr std::int64_t minimumSupported = 1;
};

// The first frame of every connection, host to app: {"type":"host","protocol":1,"browser":"…"}.
struct HostHello {
  // The protocol version the host speaks.
  std::int64_t protocolVersion = ProtocolVersion::current;
  // The bundle identifier of the browser that started the host.
  std::string browser;

  // Throws BridgeError unexpectedMessage when "type" isn't "host" (nothing else is read then),
  // and MessageCodingError.
  static HostHello decode(std::span<const std::uint8_t> jsonData);
  std::vector<std::uint8_t> jsonData() const;

  friend bool operator==(const HostHello& a, const HostHello& b) {
    return a.protocolVersion == b.protocolVersion && textEquals(a.browser, b.browser);
  }
};

// One tab as the extension reports it: {"id":7,"windowId":2,"title":"…","favicon":"data:…",
// "audible":true}. "id" and "windowId" are required; an absent or null "title", "favicon" or
// "audible" reads as the empty text, no favicon and false. No favicon is written as no member.
struct TabInfo {
  std::int64_t id = 0;
  std::int64_t windowID = 0;
  std::string title;
  // As the extension sent it: normally a PNG data URL.
  std::optional<std::string> favicon;
  bool isAudible = false;

  friend bool operator==(const TabInfo& a, const TabInfo& b) {
    return a.id == b.id && a.windowID == b.windowID && textEquals(a.title, b.title) &&
           a.favicon.has_value() == b.favicon.has_value() &&
           (!a.favicon || textEquals(*a.favicon, *b.favicon)) && a.isAudible == b.isAudible;
  }
};

// A message of the extension to the app.
class ExtensionMessage {
 public:
  // {"type":"hello","protocol":1}
  struct Hello {
    std::int64_t protocolVersion = 0;
    friend bool operator==(const Hello&, const Hello&) = default;
  };
  // {"type":"tabs","tabs":[…]}: every tab of the browser, in the extension's order.
  struct Tabs {
    std::vector<TabInfo> tabs;
    friend bool operator==(const Tabs&, const Tabs&) = default;
  };
  // Any other kind: newer extensions may send kinds this app doesn't know, which is no error. No
  // other member is read, and only "type" is written.
  struct Unknown {
    std::string type;
    friend bool operator==(const Unknown& a, const Unknown& b) {
      return textEquals(a.type, b.type);
    }
  };
  using Case = std::variant<Hello, Tabs, Unknown>;

  explicit ExtensionMessage(Case value) : value_(std::move(value)) {}
  static ExtensionMessage hello(std::int64_t protocolVersion) {
    return ExtensionMessage(Hello{protocolVersion});
  }
  static ExtensionMessage tabs(std::vector<TabInfo> tabs) {
    return ExtensionMessage(Tabs{std::move(tabs)});
  }
  static ExtensionMessage unknown(std::string type) {
    return ExtensionMessage(Unknown{std::move(type)});
  }

  const Case& value() const { return value_; }
  template <class C>
  bool is() const {
    return std::holds_alternative<C>(value_);
  }

  // Throws MessageCodingError; an unknown kind decodes as Unknown.
  static ExtensionMessage decode(std::span<const std::uint8_t> jsonData);
  std::vector<std::uint8_t> jsonData() const;

  friend bool operator==(const ExtensionMessage&, const ExtensionMessage&) = default;

 private:
  Case value_;
};

// One tab's gain: {"tab":3,"gain":0.25}. The gain is linear, from 0 to 1.
struct TabGain {
  // The browser's tab id (the `id` of a TabInfo).
  std::int64_t tab = 0;
  double gain = 0;

  friend bool operator==(const TabGain&, const TabGain&) = default;
};

// A message of the app to the extension.
class AppMessage {
 public:
  // {"type":"gains","gains":[…]}: the gains of the tabs whose volume isn't unity.
  struct Gains {
    std::vector<TabGain> gains;
    friend bool operator==(const Gains&, const Gains&) = default;
  };
  using Case = std::variant<Gains>;

  explicit AppMessage(Case value) : value_(std::move(value)) {}
  static AppMessage gains(std::vector<TabGain> gains) {
    return AppMessage(Gains{std::move(gains)});
  }

  const Case& value() const { return value_; }
  template <class C>
  bool is() const {
    return std::holds_alternative<C>(value_);
  }

  // Throws BridgeError unexpectedMessage when "type" isn't "gains", and MessageCodingError.
  static AppMessage decode(std::span<const std::uint8_t> jsonData);
  std::vector<std::uint8_t> jsonData() const;

  friend bool operator==(const AppMessage&, const AppMessage&) = default;

 private:
  Case value_;
};

}  // namespace velloran

template <>
struct std::hash<velloran::TabInfo> {
  std::size_t operator()(const velloran::TabInfo& info) const;
};

template <>
struct std::hash<velloran::TabGain> {
  std::size_t operator()(const velloran::TabGain& gain) const noexcept;
};
