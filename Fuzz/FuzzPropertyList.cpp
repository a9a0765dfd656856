// Reads the input as a property list, binary or XML, through the project's reader with its
// limits. A list that reads must write in the XML and the binary form, and read back from the
// binary form; written in the binary form and read once more, its XML form must not change. (The
// first writing may change texts and keys that are not UTF-8, and so the order of keys; each
// writing in the binary form may lose a date's last microsecond, which the XML form doesn't keep.)
//
// The nesting check that keeps deep lists away from libplist is also held to what libplist
// builds: with a limit of a few levels, any list the check lets through must, as libplist reads
// it, nest no deeper than that and hold no more values than it has bytes. The fuzzer finds a
// way past the check at a depth of a few levels far sooner than at a depth that overflows the
// stack.

#include <plist/plist.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "Platform/Foundation/LibplistPrecheck.hpp"
#include "Platform/Foundation/PropertyListSerialization.hpp"

namespace {

constexpr int kSmallLimit = 3;

// The deepest level of any value below `root` (the top at level 0) and the number of values,
// measured without recursion.
std::pair<int, std::size_t> shape(plist_t root) {
  int deepest = 0;
  std::size_t values = 0;
  std::vector<std::pair<plist_t, int>> pending = {{root, 0}};
  while (!pending.empty()) {
    const auto [node, level] = pending.back();
    pending.pop_back();
    ++values;
    deepest = std::max(deepest, level);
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
      plist_dict_iter iterator = nullptr;
      plist_dict_new_iter(node, &iterator);
      const std::unique_ptr<void, decltype(&std::free)> owner(iterator, &std::free);
      for (plist_t item = nullptr;;) {
        char* key = nullptr;
        plist_dict_next_item(node, iterator, &key, &item);
        std::free(key);
        if (item == nullptr) break;
        pending.emplace_back(item, level + 1);
      }
    }
  }
  return {deepest, values};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velloran;
  const std::span bytes(data, size);
  if (const auto value = PropertyListSerialization::propertyList(bytes)) {
    const auto binary = PropertyListSerialization::data(*value, PropertyListFormat::binary);
    if (!binary) std::abort();
    if (!PropertyListSerialization::data(*value, PropertyListFormat::xml)) std::abort();
    const auto again = PropertyListSerialization::propertyList(*binary);
    if (!again) std::abort();
    const auto written = PropertyListSerialization::data(*again, PropertyListFormat::binary);
    const auto third = PropertyListSerialization::propertyList(*written);
    if (!third) std::abort();
    if (PropertyListSerialization::data(*third, PropertyListFormat::xml) !=
        PropertyListSerialization::data(*again, PropertyListFormat::xml)) {
      std::abort();
    }
  }

  if (size == 0 || !isSafeForLibplist(bytes, kSmallLimit)) return 0;
  plist_t root = nullptr;
  plist_from_memory(reinterpret_cast<const char*>(data), static_cast<std::uint32_t>(size), &root);
  if (root == nullptr) return 0;
  const auto [deepest, values] = shape(root);
  plist_free(root);
  if (deepest > kSmallLimit || values > size) std::abort();
  return 0;
}
