#include "Platform/Foundation/Folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace velloran {
namespace {

std::optional<std::string> absolutePathFromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::string(value);
}

std::string homePath() {
  if (auto home = absolutePathFromEnvironment("HOME")) return *home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return found->pw_dir;
  }
  return "/";
}

URL xdgFolder(const char* variable, const char* fallbackInsideHome) {
  if (auto path = absolutePathFromEnvironment(variable)) return URL::fileURL(*path, true);
  return URL::fileURL(homePath(), true).appendingPathComponent(fallbackInsideHome, true);
}

}  // namespace

URL Folders::homeDirectory() {
  return URL::fileURL(homePath(), true);
}

URL Folders::applicationSupportDirectory() {
  return xdgFolder("XDG_DATA_HOME", ".local/share");
}

URL Folders::cachesDirectory() {
  return xdgFolder("XDG_CACHE_HOME", ".cache");
}

URL Folders::configurationDirectory() {
  return xdgFolder("XDG_CONFIG_HOME", ".config");
}

URL Folders::userDefaultsDirectory() {
  return configurationDirectory().appendingPathComponent("velloran-defaults", true);
}

}  // namespace velloran
