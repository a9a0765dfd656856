#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "Platform/CrashReporting/CrashEvent.hpp"

namespace velloran {

// Turns a report that the crash handler wrote (see CrashHandler.hpp) into an event: level
// "fatal", one exception named after the signal with mechanism type "signal" and the crashing
// thread's stack, the crashing thread, and the images that were loaded. Each frame's package is
// the image that holds its address. None when the text is not a complete report.
std::optional<CrashEvent> parsePendingReport(std::string_view text);

// The same for a file; none also when it cannot be read or is larger than 4 MiB.
std::optional<CrashEvent> readPendingReport(const std::filesystem::path& file);

}  // namespace velloran
