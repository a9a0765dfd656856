#pragma once

#include <chrono>
#include <compare>

namespace velloran {

// An instant, as property lists and user defaults keep it: seconds since the reference date,
// 2001-01-01 00:00:00 UTC.
struct Date {
  // The reference date in seconds since the Unix epoch.
  static constexpr double kUnixTimeOfReferenceDate = 978307200;

  double timeIntervalSinceReferenceDate = 0;

  static Date now() {
    const std::chrono::duration<double> sinceEpoch =
        std::chrono::system_clock::now().time_since_epoch();
    return Date{sinceEpoch.count() - kUnixTimeOfReferenceDate};
  }

  friend auto operator<=>(const Date&, const Date&) = default;
};

}  // namespace velloran
