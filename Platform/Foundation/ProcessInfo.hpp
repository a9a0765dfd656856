#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace velloran {

// Facts about processes, read from the kernel (/proc).
class ProcessInfo {
 public:
  ProcessInfo() = delete;

  static std::int32_t processIdentifier();
  static std::int32_t parentProcessIdentifier();
  // The file-system path of a process's executable, as the kernel reports it (raw bytes, not
  // checked to be UTF-8; an executable deleted since it started carries the kernel's
  // " (deleted)" suffix). None when the process does not exist or may not be inspected.
  static std::optional<std::string> executablePath(std::int32_t processIdentifier);
};

}  // namespace velloran
