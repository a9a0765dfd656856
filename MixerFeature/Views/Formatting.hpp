#pragma once

#include <string>

namespace velloran {

// A level from 0 to 1 as a whole percentage in the current locale ("12%", "12 %", "٪١٢"),
// rounded half to even: 0.125 gives 12, 0.135 gives 14. Follows locale changes.
std::string percentText(double level);

// An instant (seconds since 2001-01-01 UTC) as an abbreviated date with a shortened time in the
// current locale and time zone, such as "Mar 1, 2025, 2:05 PM".
std::string dateTimeText(double timeIntervalSinceReferenceDate);

}  // namespace velloran
