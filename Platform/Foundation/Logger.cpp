#include "Platform/Foundation/Logger.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <vector>

#include "Platform/Dispatch/PipeWrite.hpp"
#include "Platform/Foundation/LogCapture.hpp"
#include "Platform/Foundation/LogThrottle.hpp"

namespace velloran {
namespace {

std::string standardErrorLine(const LogRecord& record) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto microseconds =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() %
      1'000'000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char date[32];
  char offset[8];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
  std::strftime(offset, sizeof offset, "%z", &local);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%s.%06lld%s [%d] ", date,
                static_cast<long long>(microseconds), offset, static_cast<int>(::getpid()));

  std::string line = stamp;
  line += record.level == LogLevel::error ? "<Error> [" : "<Info> [";
  line += record.subsystem;
  line += ':';
  line += record.category;
  line += "] ";
  for (const char c : record.message) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else if ((byte < 0x20 && c != '\t') || byte == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      line += escaped;
    } else {
      line.push_back(c);
    }
  }
  return line;
}

}  // namespace

// Where records go: the newest installed capture, else standard error. Records are delivered
// under one lock, so lines never interleave and a capture never receives a record after it has
// been uninstalled.
class LogSinks {
 public:
  static LogSinks& shared() {
    // Never destroyed: threads may still log while the process exits.
    static auto* sinks = new LogSinks;
    return *sinks;
  }

  // A burst of records of one kind is cut short and summarised (LogThrottle), so nothing that
  // makes the app log, a peer connecting in a loop say, can fill the disk.
  void deliver(const LogRecord& record, std::string_view format, Logger::Bursts bursts) {
    const std::lock_guard lock(mutex_);
    if (bursts == Logger::Bursts::written) {
      write(record);
      return;
    }
    for (const auto& written : throttle_.admit(record, format, std::chrono::steady_clock::now())) {
      write(written);
    }
  }

  // A new capture starts counting afresh, so that what earlier code logged can't cut its records.
  void install(LogCapture* capture) {
    const std::lock_guard lock(mutex_);
    captures_.push_back(capture);
    throttle_.reset();
  }

  void uninstall(LogCapture* capture) {
    const std::lock_guard lock(mutex_);
    std::erase(captures_, capture);
  }

 private:
  void write(const LogRecord& record) {
    if (captures_.empty()) {
      writeToStandardError(standardErrorLine(record) + '\n');
    } else {
      captures_.back()->receive(record);
    }
  }

  // No log line may end the program: a standard error whose reader has gone loses the line.
  static void writeToStandardError(const std::string& line) {
    size_t written = 0;
    while (written < line.size()) {
      const ssize_t result =
          writeWithoutSigpipe(STDERR_FILENO, line.data() + written, line.size() - written);
      if (result <= 0) return;
      written += static_cast<size_t>(result);
    }
  }

  std::mutex mutex_;
  std::vector<LogCapture*> captures_;
  LogThrottle throttle_;
};

void Logger::log(LogLevel level, std::string_view format,
                 std::span<const LogArgument> arguments) const {
  LogSinks::shared().deliver(
      LogRecord{subsystem_, category_, level, formatLogMessage(format, arguments)}, format,
      bursts_);
}

LogCapture::LogCapture() {
  LogSinks::shared().install(this);
}

LogCapture::~LogCapture() {
  LogSinks::shared().uninstall(this);
}

std::vector<LogRecord> LogCapture::records() const {
  const std::lock_guard lock(mutex_);
  return records_;
}

void LogCapture::clear() {
  const std::lock_guard lock(mutex_);
  records_.clear();
}

void LogCapture::receive(const LogRecord& record) {
  const std::lock_guard lock(mutex_);
  records_.push_back(record);
}

}  // namespace velloran
