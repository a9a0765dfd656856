#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "Platform/Foundation/Bundle.hpp"
#include "Platform/Foundation/URL.hpp"

namespace velloran {

// The mixer's resources (its "Views" string table) travel in their own bundle, which the build
// places in the program's resource folder: "Velloran.app/Contents/Resources/" in the app, the
// program's own folder for a bare executable such as a test.
inline constexpr std::string_view kModuleBundleName = "MixerFeature_MixerFeature.bundle";

// The mixer's resource bundle, found on first use and kept for the life of the process. Safe to
// call from any thread. A missing bundle is a damaged installation: the program stops with
// "unable to find bundle named MixerFeature_MixerFeature".
const Bundle& moduleBundle();

// The folders that may hold the bundle, in the order they are tried: the main bundle's resource
// folder, the resource folder of the bundle whose program holds this module's code, and the main
// bundle's own folder. A folder the platform cannot tell is absent.
std::vector<std::optional<URL>> moduleBundleCandidates();

// The bundle in the first of `candidates` that holds one; stops the program as above when none
// does. Later candidates are not looked at.
Bundle findModuleBundle(const std::vector<std::optional<URL>>& candidates);

}  // namespace velloran
