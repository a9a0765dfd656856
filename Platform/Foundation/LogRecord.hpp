#pragma once

#include <string>

namespace velloran {

enum class LogLevel { info, error };

// One record of the log, as a sink receives it: the message is already formatted.
struct LogRecord {
  std::string subsystem;
  std::string category;
  LogLevel level = LogLevel::info;
  std::string message;

  friend bool operator==(const LogRecord&, const LogRecord&) = default;
};

}  // namespace velloran
