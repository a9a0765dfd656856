#pragma once

#include <cstddef>

namespace velloran {

// Mixes `value` into `seed`, so that hashes of records depend on their fields and on their order.
inline void hashCombine(std::size_t& seed, std::size_t value) {
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

}  // namespace velloran
