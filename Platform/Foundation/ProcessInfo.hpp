#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velloran {

// A version of the operating system: three numbers, a missing one read as 0.
struct OperatingSystemVersion {
  std::int64_t majorVersion = 0;
  std::int64_t minorVersion = 0;
  std::int64_t patchVersion = 0;

  friend bool operator==(const OperatingSystemVersion&, const OperatingSystemVersion&) = default;
};

// The version a kernel release names: its leading dot-separated numbers, up to three, so
// "6.1.0-18-amd64" gives 6.1.0 and "5.15" gives 5.15.0. Reading stops at the first part that is
// not a number (or is too large for one); that part and the ones after it read 0.
OperatingSystemVersion operatingSystemVersionOfKernelRelease(std::string_view release);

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
  // The user the process runs as, as the user database has them; none without an entry, and
  // each field none where the entry leaves it out.
  struct User {
    std::optional<std::string> name;
    std::optional<std::string> homeFolder;
  };
  static std::optional<User> user();
  // The name of the user the process runs as, from the user database; none without an entry.
  static std::optional<std::string> userName();
  // The version of the running kernel (uname's release); 0.0.0 when it can't be read.
  static OperatingSystemVersion operatingSystemVersion();

  // Opens /dev/null on each of standard input, output and error that is closed, so that the
  // next descriptor the program opens (a socket, say) can't take their place and be read or
  // written as one of them. Called first thing in main, before anything opens a descriptor.
  static void openClosedStandardDescriptors();
};

}  // namespace velloran
