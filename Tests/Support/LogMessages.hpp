#pragma once

#include <string>
#include <vector>

#include "Platform/Foundation/LogRecord.hpp"

namespace velloran::testsupport {

// The messages of log records, oldest first. Compared with an expected list (an empty one for
// "nothing was logged"), a failure names each line that was logged.
inline std::vector<std::string> messages(const std::vector<LogRecord>& records) {
  std::vector<std::string> result;
  result.reserve(records.size());
  for (const auto& record : records) result.push_back(record.message);
  return result;
}

}  // namespace velloran::testsupport
