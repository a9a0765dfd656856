/*
 * Resolves the user's home and XDG folders from the environment on every call, falling back to the
 * user entry's home folder and then "/", and to fixed subfolders of home.
 */
#include "Platform/Foundation/Folders.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include "Platform/Foundation/ProcessInfo.hpp"

namespace velloran {
namespace {

std::optional<std::string> absolutePathFromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  // Unset, empty and relative values count as absent, so a value like "tmp" falls back as if
  // unset.
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::string(value);
}

std::string homePath() {
  if (auto home = absolutePathFromEnvironment("HOME")) return *home;
  if (const auto user = ProcessInfo::user();
      user && user->homeFolder && user->homeFolder->starts_with('/')) {
    return *user->homeFolder;
  }
  return "/";
}

URL xdgFolder(const char* variable, const char* fallbackInsideHome) {
  if (auto path = absolutePathFromEnvironment(variable)) return URL::fileURL(*path, true);
  // With HOME=/home/a and no XDG variable set, cachesDirectory gives the folder /home/a/.cache.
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
  // Built on the configuration folder, so setting XDG_CONFIG_HOME moves this folder too.
  return configurationDirectory().appendingPathComponent("velloran-defaults", true);
}

}  // namespace velloran
