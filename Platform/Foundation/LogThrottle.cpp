/*
 * Counts records per kind (subsystem, category, level and format) over fixed intervals. admit
 * first turns every ended interval into an optional summary and forgets that kind. When the map is
 * full, it drops kinds that have left nothing out. It then writes the record or counts it as left
 * out. All timing comes from the caller's `now`.
 */
#include "Platform/Foundation/LogThrottle.hpp"

#include <utility>

namespace velloran {
namespace {

// Kinds are the format strings of the code, a few hundred at most; a log fed formats from
// elsewhere forgets the quiet ones beyond this many.
constexpr std::size_t kMaximumKinds = 1024;

std::string summary(std::uint64_t count, std::chrono::steady_clock::duration interval,
                    const std::string& message) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(interval).count();
  return "Left out " + std::to_string(count) + " more like this in the last " +
         std::to_string(seconds) + " s: " + message;
}

}  // namespace

void LogThrottle::summariseEnded(std::chrono::steady_clock::time_point now,
                                 std::vector<LogRecord>& out) {
  for (auto entry = kinds_.begin(); entry != kinds_.end();) {
    Interval& interval = entry->second;
    // This interval is still running, so its counts are kept.
    if (now - interval.start < limits_.interval) {
      ++entry;
      continue;
    }
    if (interval.leftOut > 0) {
      LogRecord record = interval.lastLeftOut;
      // The elapsed time is measured up to the record that triggered the summary, so it can exceed
      // the interval. For example, with a start at 0 and the next record at 7 minutes, the summary
      // reads "in the last 420 s".
      record.message = summary(interval.leftOut, now - interval.start, record.message);
      out.push_back(std::move(record));
    }
    // Erasing the kind means its next record starts a fresh interval with a new burst.
    entry = kinds_.erase(entry);
  }
}

std::vector<LogRecord> LogThrottle::admit(const LogRecord& record, std::string_view format,
                                          std::chrono::steady_clock::time_point now) {
  std::vector<LogRecord> out;
  summariseEnded(now, out);
  // Only kinds with nothing left out are dropped, so pending summaries survive. The map can still
  // hold more than kMaximumKinds entries if that many kinds have left records out.
  if (kinds_.size() >= kMaximumKinds) {
    std::erase_if(kinds_, [](const auto& entry) { return entry.second.leftOut == 0; });
  }
  Kind kind{record.subsystem, record.category, record.level, std::string(format)};
  // An existing kind keeps its interval. A new kind's interval starts at `now`.
  Interval& interval = kinds_.try_emplace(std::move(kind), Interval{now, 0, 0, {}}).first->second;
  if (interval.written < limits_.burst) {
    ++interval.written;
    out.push_back(record);
  } else {
    ++interval.leftOut;
    interval.lastLeftOut = record;
  }
  return out;
}

}  // namespace velloran
