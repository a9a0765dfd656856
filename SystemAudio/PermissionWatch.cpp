#include "SystemAudio/PermissionWatch.hpp"

#include <algorithm>
#include <chrono>

namespace velloran {

bool PermissionWatch::isDenied(Instant now) const {
  if (isGranted) return false;
  // A tap without the permission delivers silence; three seconds of it while playing is taken
  // as a denial, not a moment of quiet.
  constexpr auto grace = std::chrono::seconds(3);
  return std::any_of(playingSince.begin(), playingSince.end(),
                     [&](const auto& entry) { return now - entry.second > grace; });
}

}  // namespace velloran
