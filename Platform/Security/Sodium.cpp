#include "Platform/Security/Sodium.hpp"

#include <sodium.h>

namespace velloran {

bool sodiumIsReady() {
  // sodium_init() returns 1 when an earlier call already did the work.
  static const bool ready = ::sodium_init() >= 0;
  return ready;
}

}  // namespace velloran
