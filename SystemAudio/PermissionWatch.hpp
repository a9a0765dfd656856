#pragma once

#include <unordered_map>

#include "Concurrency/Clock.hpp"
#include "Domain/AppID.hpp"

namespace velloran {

// What the tap engine infers about the audio-capture permission, which the system does not let
// it ask about: a tap without it delivers only silence. Any tap that ever heard a sample that is
// not zero proves the permission; until one has, an application that has played through a tap
// for more than three seconds counts as a denial.
struct PermissionWatch {
  // Each application playing through a tap now, with the instant it was first seen doing so
  // without interruption.
  std::unordered_map<AppID, Instant> playingSince;
  // Set once any tap has heard sound; never cleared.
  bool isGranted = false;

  // Strictly more than three seconds of playing through a tap without anything heard.
  bool isDenied(Instant now) const;
};

}  // namespace velloran
