#include "Platform/Foundation/ProcessInfo.hpp"

#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace velloran {

std::int32_t ProcessInfo::processIdentifier() {
  return ::getpid();
}

std::int32_t ProcessInfo::parentProcessIdentifier() {
  return ::getppid();
}

std::optional<std::string> ProcessInfo::executablePath(std::int32_t processIdentifier) {
  if (processIdentifier <= 0) return std::nullopt;
  std::error_code error;
  auto path =
      std::filesystem::read_symlink("/proc/" + std::to_string(processIdentifier) + "/exe", error);
  if (error || path.empty()) return std::nullopt;
  return path.string();
}

}  // namespace velloran
