#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "Platform/Foundation/PlistValue.hpp"

namespace velloran {

enum class PropertyListFormat { xml, binary };

// Reads and writes property lists (through libplist).
//
// Limits of the file formats as libplist handles them: texts and dictionary keys end at an
// embedded NUL byte; texts and keys are written with each sequence that is not UTF-8 replaced by
// U+FFFD; a date keeps whole microseconds (the fraction may lose its
// last microsecond), lies within about 68 years of 2001 (later or earlier dates are clamped) and an
// instant less than a second before 2001 reads back as the same distance after it; the XML form
// keeps only whole seconds of a date. The binary form keeps reals exactly.
class PropertyListSerialization {
 public:
  PropertyListSerialization() = delete;

  // The value of a property list in the XML or the binary format; none when the bytes are not a
  // property list, are nested deeper than 512 levels or exceed 4 GiB, and for a binary list
  // whose objects refer to themselves, whose shared objects read out as more values than the
  // list has bytes or that has a dictionary key with a NUL character (see isSafeForLibplist:
  // such lists are refused before libplist parses them). Integers of the file beyond the 64-bit
  // signed range read as their two's-complement value.
  static std::optional<PlistValue> propertyList(std::span<const std::uint8_t> bytes);

  // The value as a property list in the given format; none only when libplist fails.
  static std::optional<PlistValue::Data> data(const PlistValue& value, PropertyListFormat format);
};

}  // namespace velloran
