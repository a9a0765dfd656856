// Reads the input as a property list, binary or XML, through the project's reader with its
// limits. A list that reads must write in the XML and the binary form, and read back from the
// binary form unless that is beyond the reader's limits (the binary writer shares equal values,
// which the reader charges at every reference); written in the binary form and read once more,
// its XML form must not change. (The first writing may change texts and keys that are not UTF-8,
// and so the order of keys; each writing in the binary form may lose a date's last microsecond,
// which the XML form doesn't keep.)
//
// The check that keeps lists away from libplist that it can't read safely is also held to what
// libplist builds: with a limit of a few levels, any list the check lets through must, as libplist
// reads it, nest no deeper than that and stay within the check's bounds (values and bytes per byte
// of the list, keys of an XML dictionary). The fuzzer finds a way past the check at a depth of a
// few levels far sooner than at a depth that overflows the stack, and a list whose shared objects
// multiply its size a few times sooner than one that fills the memory.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "Platform/Foundation/LibplistPrecheck.hpp"
#include "Platform/Foundation/PropertyListSerialization.hpp"
#include "Tests/Foundation/LibplistTree.hpp"

namespace {

constexpr int kSmallLimit = 3;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velloran;
  const std::span bytes(data, size);
  if (const auto value = PropertyListSerialization::propertyList(bytes)) {
    const auto binary = PropertyListSerialization::data(*value, PropertyListFormat::binary);
    if (!binary) std::abort();
    if (!PropertyListSerialization::data(*value, PropertyListFormat::xml)) std::abort();
    const auto again = PropertyListSerialization::propertyList(*binary);
    // libplist's writer shares equal values, which the reader charges at every reference.
    if (!again && PropertyListSerialization::isWithinLimits(*binary)) std::abort();
    if (again) {
      const auto written = PropertyListSerialization::data(*again, PropertyListFormat::binary);
      const auto third = PropertyListSerialization::propertyList(*written);
      if (!third) std::abort();
      if (PropertyListSerialization::data(*third, PropertyListFormat::xml) !=
          PropertyListSerialization::data(*again, PropertyListFormat::xml)) {
        std::abort();
      }
    }
  }

  if (size == 0 || !isSafeForLibplist(bytes, kSmallLimit)) return 0;
  const auto built = libplisttree::parse(data, size);
  if (!built) return 0;
  const bool isXML =
      !std::string_view(reinterpret_cast<const char*>(data), size).starts_with("bplist00");
  if (!libplisttree::isWithinPrecheckBounds(*built, size, kSmallLimit, isXML)) std::abort();
  return 0;
}
