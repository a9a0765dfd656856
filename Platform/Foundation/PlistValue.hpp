#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "Platform/Foundation/Date.hpp"

namespace velloran {

// One property-list value: what information dictionaries and user defaults hold. A plain value
// with equality; arrays and dictionaries nest.
//
//   PlistValue flag = true;                        // boolean
//   PlistValue count = 3;                          // integer (64-bit signed)
//   PlistValue name = "Velloran";                  // string
//   PlistValue when = Date::now();                 // date
//   if (const auto* text = name.asString()) ...    // typed access: null when of another kind
class PlistValue {
 public:
  using Data = std::vector<std::uint8_t>;
  using Array = std::vector<PlistValue>;
  // Keys in byte order; looked up with any string-like key.
  using Dictionary = std::map<std::string, PlistValue, std::less<>>;

  enum class Kind { boolean, integer, real, string, data, date, array, dictionary };

  PlistValue(bool value) : storage_(value) {}
  // Every integer type but bool. Unsigned values above the 64-bit signed range are clamped to it.
  template <std::integral T>
  requires(!std::same_as<T, bool>) PlistValue(T value) : storage_(clampedInteger(value)) {}
  template <std::floating_point T>
  PlistValue(T value) : storage_(static_cast<double>(value)) {}
  PlistValue(std::string value) : storage_(std::move(value)) {}
  PlistValue(std::string_view value) : storage_(std::string(value)) {}
  // A null C string is the empty text.
  PlistValue(const char* value) : storage_(value == nullptr ? std::string() : std::string(value)) {}
  PlistValue(Data value) : storage_(std::move(value)) {}
  PlistValue(Date value) : storage_(value) {}
  PlistValue(Array value) : storage_(std::move(value)) {}
  PlistValue(Dictionary value) : storage_(std::move(value)) {}

  Kind kind() const { return static_cast<Kind>(storage_.index()); }

  // The value when it is of that kind, otherwise null.
  const bool* asBoolean() const { return std::get_if<bool>(&storage_); }
  const std::int64_t* asInteger() const { return std::get_if<std::int64_t>(&storage_); }
  const double* asReal() const { return std::get_if<double>(&storage_); }
  const std::string* asString() const { return std::get_if<std::string>(&storage_); }
  const Data* asData() const { return std::get_if<Data>(&storage_); }
  const Date* asDate() const { return std::get_if<Date>(&storage_); }
  const Array* asArray() const { return std::get_if<Array>(&storage_); }
  const Dictionary* asDictionary() const { return std::get_if<Dictionary>(&storage_); }

  // The same kind and equal contents (reals compare as doubles: NaN equals nothing).
  friend bool operator==(const PlistValue& lhs, const PlistValue& rhs) {
    return lhs.storage_ == rhs.storage_;
  }

 private:
  template <class T>
  static std::int64_t clampedInteger(T value) {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
      constexpr auto kMax = static_cast<T>(std::numeric_limits<std::int64_t>::max());
      return static_cast<std::int64_t>(value > kMax ? kMax : value);
    } else {
      return static_cast<std::int64_t>(value);
    }
  }

  // The alternatives are in the order of `Kind`.
  std::variant<bool, std::int64_t, double, std::string, Data, Date, Array, Dictionary> storage_;
};

}  // namespace velloran
