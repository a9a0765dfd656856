#pragma once

#include <mutex>
#include <vector>

#include "Platform/Foundation/LogRecord.hpp"

namespace velloran {

// A log sink for tests: while it exists, every record of every logger in the process comes to it
// instead of standard error. Captures nest; the newest one receives the records.
//
//   LogCapture capture;
//   runTheCode();
//   EXPECT_EQ(capture.records().size(), 1u);
class LogCapture {
 public:
  LogCapture();   // installs the capture
  ~LogCapture();  // uninstalls it
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The records received so far, oldest first.
  std::vector<LogRecord> records() const;
  void clear();

 private:
  friend class LogSinks;
  void receive(const LogRecord& record);

  mutable std::mutex mutex_;
  std::vector<LogRecord> records_;
};

}  // namespace velloran
