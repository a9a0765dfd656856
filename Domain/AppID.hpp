#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "Domain/UnicodeText.hpp"

namespace velloran {

// The identity of an application: its bundle identifier, or the path of its bundle when the bundle
// has none. A browser is known by its bundle identifier too, so its tabs and its own row meet under
// one identity. Any text is accepted, the empty text included.
class AppID {
 public:
  AppID() = default;
  explicit AppID(std::string rawValue) : rawValue_(std::move(rawValue)) {}

  const std::string& rawValue() const { return rawValue_; }

  // Canonically equivalent texts are one identity; otherwise texts differ, letter case included.
  friend bool operator==(const AppID& a, const AppID& b) {
    return textEquals(a.rawValue_, b.rawValue_);
  }

 private:
  std::string rawValue_;
};

// The JSON form is the bare string. Decoding accepts only a JSON string and throws DecodingError
// for anything else.
void to_json(nlohmann::json& json, const AppID& id);
void to_json(nlohmann::ordered_json& json, const AppID& id);
void from_json(const nlohmann::json& json, AppID& id);
void from_json(const nlohmann::ordered_json& json, AppID& id);

}  // namespace velloran

template <>
struct std::hash<velloran::AppID> {
  std::size_t operator()(const velloran::AppID& id) const {
    return velloran::textHash(id.rawValue());
  }
};
