/*
 * Serves system-control values by name for two names: the kernel's uname version string and the
 * firmware product name, each handed back as bytes ending in a zero byte. sysctlbyname looks first
 * in the test values from ScopedValues::current(), and only names absent there fall through to
 * systemValue. It then answers either a size query (null value) or a copy into the caller's buffer
 * of *size bytes.
 */
#include "Platform/Foundation/SystemControl.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "Platform/Foundation/FileAccess.hpp"

namespace velloran {
namespace systemcontrol {

namespace {

// Firmware strings are short; anything larger is not one.
constexpr std::uintmax_t kFirmwareStringLimit = 64 * 1024;

const std::filesystem::path kProductNameFile = "/sys/class/dmi/id/product_name";

// The added zero byte makes the served value a C string, so "abc" is served as four bytes.
std::vector<std::uint8_t> zeroTerminated(std::string_view text) {
  std::vector<std::uint8_t> bytes(text.begin(), text.end());
  bytes.push_back(0);
  return bytes;
}

// Any name other than these two gives none, which sysctlbyname reports as ENOENT.
std::optional<std::vector<std::uint8_t>> systemValue(std::string_view name) {
  if (name == "kern.osversion") {
    utsname system{};
    if (::uname(&system) != 0) return std::nullopt;
    return zeroTerminated(system.version);
  }
  if (name == "hw.model") {
    const auto product = productName(kProductNameFile);
    if (!product) return std::nullopt;
    return zeroTerminated(*product);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> productName(const std::filesystem::path& file) {
  const auto contents = fileaccess::readFile(file, kFirmwareStringLimit);
  if (contents.status != fileaccess::FileContents::Status::read) return std::nullopt;
  std::string text(contents.bytes.begin(), contents.bytes.end());
  // Only one trailing line break is removed, so a name of just "\n" ends up empty and gives none.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace systemcontrol

int sysctlbyname(const char* name, void* value, std::size_t* size) {
  if (name == nullptr || size == nullptr) {
    errno = EINVAL;
    return -1;
  }
  const std::string_view key(name);
  std::optional<std::vector<std::uint8_t>> bytes;
  const auto scoped = systemcontrol::ScopedValues::current();
  // The default iterator is never compared or dereferenced, because both uses are guarded by
  // `scoped` first.
  const auto found = scoped ? scoped->find(key) : systemcontrol::Values::const_iterator();
  if (scoped && found != scoped->end()) {
    // A test entry holding none is copied as none and so fails with ENOENT, just as an unserved
    // name does.
    bytes = found->second;
  } else {
    bytes = systemcontrol::systemValue(key);
  }
  if (!bytes) {
    errno = ENOENT;
    return -1;
  }
  if (value == nullptr) {
    *size = bytes->size();
    return 0;
  }
  // With a 10-byte value and *size of 4, four bytes are copied, *size becomes 4 and the call fails
  // with ENOMEM.
  const std::size_t copied = std::min(*size, bytes->size());
  if (copied > 0) std::memcpy(value, bytes->data(), copied);
  *size = copied;
  if (copied < bytes->size()) {
    errno = ENOMEM;
    return -1;
  }
  return 0;
}

}  // namespace velloran
