#include "Platform/Foundation/PropertyListSerialization.hpp"

#include <plist/plist.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "Platform/Foundation/LibplistPrecheck.hpp"
#include "Platform/Foundation/UTF8.hpp"

namespace velloran {
namespace {

struct NodeDeleter {
  void operator()(void* node) const { plist_free(node); }
};
using Node = std::unique_ptr<void, NodeDeleter>;

// libplist keeps a date as seconds plus microseconds since 2001 in 32-bit fields; it stores
// their sum as a double and splits it again on reading, truncating both parts toward zero.
void splitDate(double seconds, std::int32_t& wholeSeconds, std::int32_t& microseconds) {
  constexpr double kLowest = std::numeric_limits<std::int32_t>::min();
  constexpr double kHighest = std::numeric_limits<std::int32_t>::max();
  if (!std::isfinite(seconds)) seconds = std::isnan(seconds) ? 0 : std::copysign(kHighest, seconds);
  if (seconds < kLowest) seconds = kLowest;
  if (seconds > kHighest) seconds = kHighest;
  const double whole = std::trunc(seconds);
  double fraction = std::round((seconds - whole) * 1e6);
  if (std::fabs(fraction) >= 1e6) fraction = std::copysign(999999.0, fraction);
  wholeSeconds = static_cast<std::int32_t>(whole);
  microseconds = static_cast<std::int32_t>(fraction);
}

double joinDate(std::int32_t wholeSeconds, std::int32_t microseconds) {
  // The microseconds come back without the sign of the whole seconds.
  const double fraction = std::fabs(static_cast<double>(microseconds)) / 1e6;
  return wholeSeconds < 0 ? wholeSeconds - fraction : wholeSeconds + fraction;
}

// libplist's binary writer drops what it cannot convert to UTF-16 from a text, at times all of
// it, and writes an emptied text in a form that its reader refuses, losing the whole list: texts
// and keys go to it as well-formed UTF-8.
Node makeNode(const PlistValue& value) {
  switch (value.kind()) {
    case PlistValue::Kind::boolean:
      return Node(plist_new_bool(*value.asBoolean() ? 1 : 0));
    case PlistValue::Kind::integer:
      // libplist has unsigned integers only; the file formats keep the 64-bit pattern, so a
      // negative value comes back as itself.
      return Node(plist_new_uint(static_cast<std::uint64_t>(*value.asInteger())));
    case PlistValue::Kind::real:
      return Node(plist_new_real(*value.asReal()));
    case PlistValue::Kind::string:
      return Node(plist_new_string(withValidUTF8(*value.asString()).c_str()));
    case PlistValue::Kind::data: {
      const auto& bytes = *value.asData();
      return Node(plist_new_data(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
    case PlistValue::Kind::date: {
      std::int32_t seconds = 0;
      std::int32_t microseconds = 0;
      splitDate(value.asDate()->timeIntervalSinceReferenceDate, seconds, microseconds);
      return Node(plist_new_date(seconds, microseconds));
    }
    case PlistValue::Kind::array: {
      Node array(plist_new_array());
      for (const auto& item : *value.asArray()) {
        Node child = makeNode(item);
        if (!child) return nullptr;
        plist_array_append_item(array.get(), child.release());
      }
      return array;
    }
    case PlistValue::Kind::dictionary: {
      Node dictionary(plist_new_dict());
      for (const auto& [key, item] : *value.asDictionary()) {
        Node child = makeNode(item);
        if (!child) return nullptr;
        plist_dict_set_item(dictionary.get(), withValidUTF8(key).c_str(), child.release());
      }
      return dictionary;
    }
  }
  return nullptr;
}

// Whether no value of `value` lies deeper than `maximumDepth` levels below it; without
// recursion, since the value may nest far deeper than the stack allows.
bool nestsWithin(const PlistValue& value, int maximumDepth) {
  std::vector<std::pair<const PlistValue*, int>> pending = {{&value, 0}};
  while (!pending.empty()) {
    const auto [next, depth] = pending.back();
    pending.pop_back();
    if (depth > maximumDepth) return false;
    if (const auto* array = next->asArray()) {
      for (const auto& item : *array) pending.emplace_back(&item, depth + 1);
    } else if (const auto* dictionary = next->asDictionary()) {
      for (const auto& entry : *dictionary) pending.emplace_back(&entry.second, depth + 1);
    }
  }
  return true;
}

std::optional<PlistValue> makeValue(plist_t node, int depth) {
  if (node == nullptr || depth > PropertyListSerialization::kMaximumDepth) return std::nullopt;
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      std::uint8_t flag = 0;
      plist_get_bool_val(node, &flag);
      return PlistValue(flag != 0);
    }
    case PLIST_UINT:
    case PLIST_UID: {
      std::uint64_t number = 0;
      if (plist_get_node_type(node) == PLIST_UINT) {
        plist_get_uint_val(node, &number);
      } else {
        plist_get_uid_val(node, &number);
      }
      return PlistValue(static_cast<std::int64_t>(number));
    }
    case PLIST_REAL: {
      double number = 0;
      plist_get_real_val(node, &number);
      return PlistValue(number);
    }
    case PLIST_STRING:
    case PLIST_KEY: {
      std::uint64_t length = 0;
      const char* text = plist_get_string_ptr(node, &length);
      return PlistValue(text == nullptr ? std::string() : std::string(text, length));
    }
    case PLIST_DATA: {
      std::uint64_t length = 0;
      const char* bytes = plist_get_data_ptr(node, &length);
      const auto* first = reinterpret_cast<const std::uint8_t*>(bytes);
      return PlistValue(bytes == nullptr ? PlistValue::Data()
                                         : PlistValue::Data(first, first + length));
    }
    case PLIST_DATE: {
      std::int32_t seconds = 0;
      std::int32_t microseconds = 0;
      plist_get_date_val(node, &seconds, &microseconds);
      return PlistValue(Date{joinDate(seconds, microseconds)});
    }
    case PLIST_ARRAY: {
      // The iterator steps from item to item; looking each item up by its index would walk the
      // list from its start every time.
      PlistValue::Array array;
      array.reserve(plist_array_get_size(node));
      plist_array_iter iterator = nullptr;
      plist_array_new_iter(node, &iterator);
      const std::unique_ptr<void, decltype(&std::free)> owner(iterator, &std::free);
      for (;;) {
        plist_t item = nullptr;
        plist_array_next_item(node, iterator, &item);
        if (item == nullptr) break;
        auto value = makeValue(item, depth + 1);
        if (!value) return std::nullopt;
        array.push_back(std::move(*value));
      }
      return PlistValue(std::move(array));
    }
    case PLIST_DICT: {
      PlistValue::Dictionary dictionary;
      plist_dict_iter iterator = nullptr;
      plist_dict_new_iter(node, &iterator);
      const std::unique_ptr<void, decltype(&std::free)> owner(iterator, &std::free);
      for (;;) {
        char* key = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(node, iterator, &key, &item);
        std::string name = key == nullptr ? std::string() : std::string(key);
        std::free(key);
        if (item == nullptr) break;
        auto value = makeValue(item, depth + 1);
        if (!value) return std::nullopt;
        // Files written from a dictionary list their keys in order: each one then goes in at
        // the end without a search.
        dictionary.insert_or_assign(dictionary.end(), std::move(name), std::move(*value));
      }
      return PlistValue(std::move(dictionary));
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

bool PropertyListSerialization::isWithinLimits(std::span<const std::uint8_t> bytes) {
  return !bytes.empty() && bytes.size() <= std::numeric_limits<std::uint32_t>::max() &&
         isSafeForLibplist(bytes, kMaximumDepth);
}

std::optional<PlistValue> PropertyListSerialization::propertyList(
    std::span<const std::uint8_t> bytes) {
  // libplist reads and frees nested values recursively, and aborts on some keys: such lists
  // must not reach it.
  if (!isWithinLimits(bytes)) return std::nullopt;
  plist_t root = nullptr;
  plist_from_memory(reinterpret_cast<const char*>(bytes.data()),
                    static_cast<std::uint32_t>(bytes.size()), &root);
  const Node owner(root);
  return makeValue(root, 0);
}

std::optional<PlistValue::Data> PropertyListSerialization::data(const PlistValue& value,
                                                                PropertyListFormat format) {
  // makeNode and libplist's writer both recurse through the levels.
  if (!nestsWithin(value, kMaximumDepth)) return std::nullopt;
  const Node root = makeNode(value);
  if (!root) return std::nullopt;
  char* bytes = nullptr;
  std::uint32_t length = 0;
  if (format == PropertyListFormat::xml) {
    plist_to_xml(root.get(), &bytes, &length);
  } else {
    plist_to_bin(root.get(), &bytes, &length);
  }
  if (bytes == nullptr) return std::nullopt;
  const auto* first = reinterpret_cast<const std::uint8_t*>(bytes);
  PlistValue::Data result(first, first + length);
  if (format == PropertyListFormat::xml) {
    plist_to_xml_free(bytes);
  } else {
    plist_to_bin_free(bytes);
  }
  return result;
}

}  // namespace velloran
