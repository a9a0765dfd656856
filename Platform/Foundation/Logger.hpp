#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "Platform/Foundation/LogArgument.hpp"
#include "Platform/Foundation/LogRecord.hpp"

namespace velloran {

// A logger of the system's log: every record carries the logger's subsystem and category and a
// level. Messages use the system's printf-style format strings verbatim (see formatLogMessage);
// the arguments are a typed pack, never C varargs:
//
//   const Logger log("app.corbelwick.velloran", "SystemAudio");
//   log.error("Can't apply the volume of %s, trying again every second: %@", appID, error);
//
// Records go to standard error unless a LogCapture is installed: one line each, with the local
// wall time, the process id, the level, subsystem and category, and the message (control
// characters escaped):
//
//   2025-03-01 14:05:09.123456+0100 [4242] <Error> [app.corbelwick.velloran:SystemAudio] Can't …
//
// A burst of records of one kind (logger, level and format) is cut short after 100 in five minutes
// and the rest counted in one summary line (LogThrottle), so no flood fills the disk.
//
// Loggers are cheap values and may be used from any thread.
class Logger {
 public:
  // Whether a burst of one kind is cut short. Only a readout that people watch and whose rate the
  // program itself bounds (the emulated output's line, at most one a second) writes every record.
  enum class Bursts { summarised, written };

  Logger(std::string subsystem, std::string category, Bursts bursts = Bursts::summarised)
      : subsystem_(std::move(subsystem)), category_(std::move(category)), bursts_(bursts) {}

  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }

  template <class... Arguments>
  void error(std::string_view format, const Arguments&... arguments) const {
    const std::array<LogArgument, sizeof...(Arguments)> converted{LogArgument(arguments)...};
    log(LogLevel::error, format, converted);
  }

  template <class... Arguments>
  void info(std::string_view format, const Arguments&... arguments) const {
    const std::array<LogArgument, sizeof...(Arguments)> converted{LogArgument(arguments)...};
    log(LogLevel::info, format, converted);
  }

  void log(LogLevel level, std::string_view format, std::span<const LogArgument> arguments) const;

 private:
  std::string subsystem_;
  std::string category_;
  Bursts bursts_;
};

}  // namespace velloran
