#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "Platform/Foundation/LogRecord.hpp"

namespace velloran {

// How much of one kind the log writes: a flood writes some 100 lines (10 KB) each five minutes,
// 3 MB a day.
struct LogLimits {
  std::size_t burst = 100;
  std::chrono::steady_clock::duration interval = std::chrono::minutes(5);
};

// Keeps a burst of records of one kind from filling the disk: of the records of one kind (one
// logger, level and format) in an interval, the first `burst` are written and the rest only
// counted. Once the interval is over, the next record of any kind first writes one summary per
// kind that left records out: how many, and the last of them.
//
//   LogThrottle throttle;
//   for (const auto& record : throttle.admit(record, format, now)) write(record);
//
// Not thread-safe: the log calls it under its own lock.
class LogThrottle {
 public:
  explicit LogThrottle(LogLimits limits = {}) : limits_(limits) {}

  // What to write for `record`, whose message was made from `format`, in order: summaries of
  // intervals that have ended, then the record itself unless its kind has used up its burst.
  std::vector<LogRecord> admit(const LogRecord& record, std::string_view format,
                               std::chrono::steady_clock::time_point now);

  // Forgets every count, as if nothing had been logged.
  void reset() { kinds_.clear(); }

 private:
  using Kind = std::tuple<std::string, std::string, LogLevel, std::string>;
  struct Interval {
    std::chrono::steady_clock::time_point start;
    std::size_t written = 0;
    std::uint64_t leftOut = 0;
    LogRecord lastLeftOut;
  };

  void summariseEnded(std::chrono::steady_clock::time_point now, std::vector<LogRecord>& out);

  LogLimits limits_;
  std::map<Kind, Interval> kinds_;
};

}  // namespace velloran
