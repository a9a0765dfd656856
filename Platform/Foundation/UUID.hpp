#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace velloran {

// A universally unique identifier: 16 bytes, shown in the standard 36-character form with
// upper-case hexadecimal digits ("E621E1F8-C36C-495A-93FC-0C247A3E6E5F").
struct UUID {
  std::array<std::uint8_t, 16> bytes{};

  // A random (version 4) identifier from the kernel's random source.
  static UUID random();

  std::string uuidString() const;

  friend bool operator==(const UUID&, const UUID&) = default;
};

}  // namespace velloran
