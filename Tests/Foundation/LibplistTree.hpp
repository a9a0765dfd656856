#pragma once

#include <plist/plist.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "Platform/Foundation/LibplistPrecheck.hpp"

// What libplist built from a list, measured as isSafeForLibplist bounds it, without recursion
// (the tree may be deeper than the stack allows).
namespace velloran::libplisttree {

struct Measure {
  // The deepest level of any value, the top at level 0.
  int depth = 0;
  // Every value, each dictionary key counted as one.
  std::uint64_t values = 0;
  // 1 for each value plus its payload: a data value's bytes, a text's with its NUL.
  std::uint64_t bytes = 0;
  // The most keys of any one dictionary.
  std::uint64_t mostKeys = 0;
};

inline std::uint64_t payload(plist_t node) {
  std::uint64_t length = 0;
  switch (plist_get_node_type(node)) {
    case PLIST_DATA:
      plist_get_data_ptr(node, &length);
      return length;
    case PLIST_STRING:
    case PLIST_KEY:
      plist_get_string_ptr(node, &length);
      return length + 1;
    default:
      return 0;
  }
}

inline Measure measure(plist_t root) {
  Measure result;
  std::vector<std::pair<plist_t, int>> pending = {{root, 0}};
  while (!pending.empty()) {
    const auto [node, level] = pending.back();
    pending.pop_back();
    result.depth = std::max(result.depth, level);
    result.values += 1;
    result.bytes += 1 + payload(node);
    const plist_type type = plist_get_node_type(node);
    if (type == PLIST_ARRAY) {
      plist_array_iter iterator = nullptr;
      plist_array_new_iter(node, &iterator);
      const std::unique_ptr<void, decltype(&std::free)> owner(iterator, &std::free);
      for (plist_t item = nullptr;;) {
        plist_array_next_item(node, iterator, &item);
        if (item == nullptr) break;
        pending.emplace_back(item, level + 1);
      }
    } else if (type == PLIST_DICT) {
      result.mostKeys = std::max<std::uint64_t>(result.mostKeys, plist_dict_get_size(node));
      plist_dict_iter iterator = nullptr;
      plist_dict_new_iter(node, &iterator);
      const std::unique_ptr<void, decltype(&std::free)> owner(iterator, &std::free);
      for (plist_t item = nullptr;;) {
        char* key = nullptr;
        plist_dict_next_item(node, iterator, &key, &item);
        if (item != nullptr) {
          result.values += 1;
          result.bytes += 1 + std::strlen(key) + 1;
          pending.emplace_back(item, level + 1);
        }
        std::free(key);
        if (item == nullptr) break;
      }
    }
  }
  return result;
}

// What libplist builds from `bytes`; none when it refuses them.
inline std::optional<Measure> parse(const std::uint8_t* bytes, std::size_t size) {
  plist_t root = nullptr;
  plist_from_memory(reinterpret_cast<const char*>(bytes), static_cast<std::uint32_t>(size), &root);
  if (root == nullptr) return std::nullopt;
  const Measure result = measure(root);
  plist_free(root);
  return result;
}

// Whether libplist built from a list of `size` bytes no more than isSafeForLibplist allows at a
// depth of `depth` levels.
inline bool isWithinPrecheckBounds(const Measure& built, std::size_t size, int depth, bool isXML) {
  return built.depth <= depth && built.values <= kLibplistValuesPerByte * size &&
         built.bytes <= kLibplistBytesPerByte * size &&
         (!isXML || built.mostKeys <= kLibplistKeysPerXMLDictionary);
}

}  // namespace velloran::libplisttree
