#pragma once

#include <exception>
#include <string>
#include <utility>

namespace velloran {

// Why the login item could not be added or removed. Thrown by AppService; its description is a
// sentence for the log.
class ServiceManagementError : public std::exception {
 public:
  enum class Code {
    // Removing an item that isn't there.
    notRegistered,
    // The app has no executable that the desktop could start.
    notFound,
    // The desktop's own startup settings switched the item off; only the user can switch it on
    // again, there.
    switchedOffInSettings,
    // The executable's path can't be written into an autostart entry (it isn't UTF-8, or it holds
    // control characters the entry format can't carry).
    invalidExecutablePath,
    // Reading or writing the autostart folder failed.
    fileSystem,
  };

  ServiceManagementError(Code code, std::string description)
      : code_(code), description_(std::move(description)) {}

  Code code() const { return code_; }
  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  Code code_;
  std::string description_;
};

}  // namespace velloran
