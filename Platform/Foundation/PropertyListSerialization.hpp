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

  // The deepest level at which a list read or written may hold a value: its top value is at
  // level 0, a dictionary's keys sit on the level of its values.
  static constexpr int kMaximumDepth = 512;

  // The value of a property list in the XML or the binary format; none when the bytes are not a
  // property list or are not within the reader's limits (isWithinLimits). Integers of the file
  // beyond the 64-bit signed range read as their two's-complement value.
  static std::optional<PlistValue> propertyList(std::span<const std::uint8_t> bytes);

  // Whether the bytes are within the reader's limits: not empty, at most 4 GiB, nested no deeper
  // than kMaximumDepth, and without the shapes that libplist can't read safely (see
  // isSafeForLibplist: a binary list whose objects refer to themselves, whose shared objects read
  // out as far more values or bytes than the list has, or that has a dictionary key with a NUL
  // character; XML with a NUL byte or a dictionary of more keys than libplist adds in linear
  // time). Such lists are refused before libplist parses them.
  static bool isWithinLimits(std::span<const std::uint8_t> bytes);

  // The value as a property list in the given format; none when it nests deeper than
  // kMaximumDepth (it would not read back) or libplist fails.
  static std::optional<PlistValue::Data> data(const PlistValue& value, PropertyListFormat format);
};

}  // namespace velloran
