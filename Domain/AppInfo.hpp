#pragma once

#include <string>

#include "Domain/UnicodeText.hpp"

namespace velloran {

// Facts about the running app and the machine, gathered once at start.
struct AppInfo {
  // The app's short version string.
  std::string version;
  // The app's build number.
  std::string build;
  // The operating-system version.
  std::string system;
  // The machine's hardware model.
  std::string model;

  // The line the feedback mail carries, such as "Velloran 1.2 (34), macOS 26.0, Mac14,2". The
  // fields go in as they are, neither trimmed nor escaped.
  std::string summary() const {
    return "Velloran " + version + " (" + build + "), macOS " + system + ", " + model;
  }

  friend bool operator==(const AppInfo& a, const AppInfo& b) {
    return textEquals(a.version, b.version) && textEquals(a.build, b.build) &&
           textEquals(a.system, b.system) && textEquals(a.model, b.model);
  }
};

}  // namespace velloran
