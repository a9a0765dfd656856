/*
 * Answers questions about the running process from POSIX calls and /proc, reading the system anew
 * on each call and keeping no state. Failures come back as none or as zero versions, never as
 * errors. operatingSystemVersionOfKernelRelease does the parsing on any text it is given, and
 * operatingSystemVersion only feeds it uname's release.
 */
#include "Platform/Foundation/ProcessInfo.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <system_error>
#include <vector>

namespace velloran {

std::int32_t ProcessInfo::processIdentifier() {
  return ::getpid();
}

std::optional<ProcessInfo::User> ProcessInfo::user() {
  const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system sets no limit; 16384 bytes then serve as room for the
  // entry's strings.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r returns 0 with found still null when the user has no entry, so both checks are
  // needed.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr) {
    return std::nullopt;
  }
  const auto field = [](const char* text) {
    return text != nullptr ? std::optional<std::string>(text) : std::nullopt;
  };
  // The entry's strings point into buffer, so they are copied into the User before buffer is
  // freed.
  return User{field(found->pw_name), field(found->pw_dir)};
}

std::optional<std::string> ProcessInfo::userName() {
  const auto entry = user();
  return entry ? entry->name : std::nullopt;
}

std::int32_t ProcessInfo::parentProcessIdentifier() {
  return ::getppid();
}

std::optional<std::string> ProcessInfo::executablePath(std::int32_t processIdentifier) {
  // Ids of 0 or less are refused without touching the file system.
  if (processIdentifier <= 0) return std::nullopt;
  std::error_code error;
  auto path =
      std::filesystem::read_symlink("/proc/" + std::to_string(processIdentifier) + "/exe", error);
  // The error_code overload reports a missing or unreadable link here instead of throwing.
  if (error || path.empty()) return std::nullopt;
  return path.string();
}

void ProcessInfo::openClosedStandardDescriptors() {
  for (const int descriptor : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    // Skips descriptors that are open, and also those whose check failed for a reason other than
    // EBADF, so only a surely closed one is filled.
    if (::fcntl(descriptor, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free number: this one, since those below it are open by now. Not close-on-exec,
    // so that programs started from here find them open too.
    const int opened = ::open("/dev/null", O_RDWR);
    // When the new descriptor landed on another number, it is closed again, leaving the descriptor
    // table as it was.
    if (opened >= 0 && opened != descriptor) ::close(opened);
  }
}

OperatingSystemVersion ProcessInfo::operatingSystemVersion() {
  utsname system{};
  if (::uname(&system) != 0) return {};
  return operatingSystemVersionOfKernelRelease(system.release);
}

OperatingSystemVersion operatingSystemVersionOfKernelRelease(std::string_view release) {
  OperatingSystemVersion version;
  std::int64_t* const parts[] = {&version.majorVersion, &version.minorVersion,
                                 &version.patchVersion};
  const char* position = release.data();
  const char* const end = release.data() + release.size();
  for (std::size_t index = 0; index < std::size(parts); ++index) {
    if (index > 0) {
      // Every part after the first needs a dot before it; "6" stops here and leaves minor and
      // patch at 0.
      if (position == end || *position != '.') break;
      ++position;
    }
    // Digits only: from_chars would take a sign too.
    if (position == end || *position < '0' || *position > '9') break;
    std::int64_t number = 0;
    const auto [next, error] = std::from_chars(position, end, number);
    // A number too large for 64 bits ends reading with this part left 0; parts already read are
    // kept.
    if (error != std::errc()) break;
    *parts[index] = number;
    // For "6.1.0-18-amd64" the loop reads 6, 1 and 0, then ends after the third part with
    // "-18-amd64" unread.
    position = next;
  }
  return version;
}

}  // namespace velloran
