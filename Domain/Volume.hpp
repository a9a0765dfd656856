#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>

#include <nlohmann/json_fwd.hpp>

#include "Domain/HashCombine.hpp"

namespace velloran {

// One volume setting: a level from 0 to 1 and a mute flag. Muting keeps the level, so unmuting
// restores it. The level is private so that every way in goes through the clamp and the invariant
// (0 <= level <= 1, never NaN, infinite or negative zero) always holds.
class Volume {
 public:
  // Level 1, not muted: the volume of every source nobody has adjusted.
  static const Volume unity;

  // A default volume is unity.
  constexpr Volume() = default;
  constexpr Volume(double level, bool isMuted) : level_(clamped(level)), isMuted_(isMuted) {}

  constexpr double level() const { return level_; }
  constexpr void setLevel(double level) { level_ = clamped(level); }
  constexpr bool isMuted() const { return isMuted_; }
  constexpr void setMuted(bool isMuted) { isMuted_ = isMuted; }

  // Exactly level 1 and not muted; a level of 0.9999999 is adjusted.
  constexpr bool isUnity() const { return level_ == 1.0 && !isMuted_; }
  constexpr double effectiveLevel() const { return isMuted_ ? 0.0 : level_; }
  // The linear amplitude factor applied to the audio: the effective level squared.
  constexpr double gain() const { return effectiveLevel() * effectiveLevel(); }

  friend constexpr bool operator==(const Volume&, const Volume&) = default;

 private:
  // A level that isn't a number or is infinite means full volume, not silence; the order of the
  // tests matters, and levels within range are kept exactly.
  static constexpr double clamped(double level) {
    constexpr double kMax = std::numeric_limits<double>::max();
    if (!(level >= -kMax && level <= kMax)) return 1.0;
    if (level <= 0.0) return 0.0;
    if (level > 1.0) return 1.0;
    return level;
  }

  double level_ = 1.0;
  bool isMuted_ = false;
};

inline constexpr Volume Volume::unity{1.0, false};

// The JSON form is an object with "level" (a number, required, clamped) and then "isMuted" (a
// boolean, written always, read as false when missing or null); other members are ignored. The
// member order survives only in nlohmann::ordered_json, since nlohmann::json sorts its keys.
// Decoding throws DecodingError when the value doesn't have that shape.
void to_json(nlohmann::json& json, const Volume& volume);
void to_json(nlohmann::ordered_json& json, const Volume& volume);
void from_json(const nlohmann::json& json, Volume& volume);
void from_json(const nlohmann::ordered_json& json, Volume& volume);

}  // namespace velloran

template <>
struct std::hash<velloran::Volume> {
  std::size_t operator()(const velloran::Volume& volume) const noexcept {
    // Both zeros are equal levels, so they must hash alike.
    const double level = volume.level() == 0.0 ? 0.0 : volume.level();
    std::size_t seed = std::hash<std::uint64_t>{}(std::bit_cast<std::uint64_t>(level));
    velloran::hashCombine(seed, volume.isMuted() ? 1 : 0);
    return seed;
  }
};
