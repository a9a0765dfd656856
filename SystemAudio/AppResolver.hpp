#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Foundation/PlistValue.hpp"
#include "Platform/Foundation/URL.hpp"
#include "SystemAudio/AppResolverIdentity.hpp"

// Which application, if any, an audio process belongs to. A process belongs to the application
// bundle that contains its executable; a helper whose executable lies outside any bundle belongs
// to the bundle of the process the system holds responsible for it; hidden system components
// (agent or background-only bundles under /System/Library/) belong to no application.
//
// Nothing is cached between calls apart from the address of the responsibility function, so every
// call sees the processes and bundles as they are now. All functions are safe on any thread.
namespace velloran::AppResolver {

// The system function that names the process responsible for another, taking and returning a
// process id.
using ResponsibilityFunction = std::int32_t (*)(std::int32_t);

// The application of the process `pid`, or none when it belongs to no application: no executable
// path, no bundle around it or around its responsible process, an unreadable bundle, or a hidden
// system component. Never logs.
std::optional<Identity> resolve(std::int32_t pid);

// The file-system path of the executable of `pid`, or none when the process cannot be inspected or
// the path is not valid UTF-8.
std::optional<std::string> executablePath(std::int32_t pid);

// The responsibility function, looked up by name in the running program once, on first need; null
// when the program has none, and then helpers are not attributed through it for the whole run.
ResponsibilityFunction responsiblePID();

// Whether a bundle is a hidden system component: it lies under "/System/Library/" and its
// information dictionary marks it as an agent ("LSUIElement") or background-only
// ("LSBackgroundOnly").
bool isHiddenSystemComponent(const URL& bundleURL, const PlistValue::Dictionary& info);

// An information-dictionary flag (null when the key is absent): a Boolean as it is, a number when
// non-zero, a text when it lower-cases to "1", "yes" or "true"; anything else is false.
bool plistBool(const PlistValue* value);

// The name the user sees for the bundle at `path`: the file manager's display name (the last path
// component), less a trailing ".app".
std::string displayName(std::string_view path);

}  // namespace velloran::AppResolver
