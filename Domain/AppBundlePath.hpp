#pragma once

#include <optional>
#include <string_view>

#include "Platform/Foundation/URL.hpp"

namespace velloran::AppBundlePath {

// The folder of the application bundle that contains the executable at `executablePath`: the
// outermost component ending in ".app", so helpers nested inside an application count as that
// application, except that a bundle standing directly in a folder named "Applications" inside
// another bundle counts as an application of its own. None when the path lies in no bundle.
// Pure: the file system is not consulted.
std::optional<URL> bundleURL(std::string_view executablePath);

}  // namespace velloran::AppBundlePath
