/*
 * Finds the bundle folder in an executable's path by scanning the components for names ending in
 * ".app" and rebuilding the path up to the one chosen.
 */
#include "Domain/AppBundlePath.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace velloran::AppBundlePath {
namespace {

bool isBundle(std::string_view component) {
  return component.ends_with(".app");
}

}  // namespace

std::optional<URL> bundleURL(std::string_view executablePath) {
  // The first component is the root "/", then one per name between slashes.
  const std::vector<std::string> components = URL::fileURL(executablePath).pathComponents();
  std::optional<std::size_t> chosen;
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (!isBundle(components[i])) continue;
    // The first bundle is always chosen; a later one replaces it only after "Applications". For
    // "/Applications/A.app/Contents/Applications/B.app/x", A.app at 2 is chosen, then B.app at 5.
    if (!chosen || (i > 0 && components[i - 1] == "Applications")) chosen = i;
  }
  if (!chosen) return std::nullopt;

  std::string path;
  // Starting at 1 skips the root: "/Applications/A.app/Contents/Applications/B.app".
  for (std::size_t i = 1; i <= *chosen; ++i) path += "/" + components[i];
  return URL::fileURL(path, true);
}

}  // namespace velloran::AppBundlePath
