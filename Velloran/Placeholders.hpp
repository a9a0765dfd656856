/*
 * Supplies a launch-at-login client that always reports off and ignores every change, and app
 * information taken from the main bundle's info dictionary, using "?" wherever a value is missing.
 */
#pragma once

// Stand-ins until the login item and the app information join this folder.

#include <string>

#include "Domain/AppInfo.hpp"
#include "Domain/ClientRecords.hpp"
#include "Platform/Foundation/Bundle.hpp"

namespace velloran {

inline LaunchAtLoginClient liveLaunchAtLoginClient() {
  return LaunchAtLoginClient{.isEnabled = [] { return false; }, .setEnabled = [](bool) {}};
}

inline AppInfo liveAppInfo() {
  const auto text = [](std::string_view key) -> std::string {
    const auto value = Bundle::main().objectForInfoDictionaryKey(key);
    // An absent key and a value that is not a string both fall through to "?".
    const auto* string = value ? value->asString() : nullptr;
    return string ? *string : "?";
  };
  return AppInfo{.version = text("CFBundleShortVersionString"),
                 .build = text("CFBundleVersion"),
                 .system = "?",
                 .model = "?"};
}

}  // namespace velloran
