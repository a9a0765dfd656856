#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "Domain/AppInfo.hpp"
#include "Platform/Foundation/PlistValue.hpp"
#include "Platform/Foundation/ProcessInfo.hpp"

namespace velloran {

// The running app and machine: version and build from the main bundle's information dictionary,
// the operating system's version with its build string, and the hardware model. Computed once at
// launch, on the main thread.
AppInfo liveAppInfo();

// A system-control value as text: none when the interface can't give it, reports an empty value,
// or the bytes before its first zero byte are not UTF-8.
std::optional<std::string> sysctlString(std::string_view name);

// How liveAppInfo() puts the facts together, from the information dictionary `info`, the
// system's `version` and a reader of system-control strings. A missing fact reads "?", except
// the system's build string, which is then left out.
AppInfo makeAppInfo(const PlistValue::Dictionary& info, const OperatingSystemVersion& version,
                    const std::function<std::optional<std::string>(std::string_view)>& read);

}  // namespace velloran
