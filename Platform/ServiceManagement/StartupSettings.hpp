#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Foundation/ScopedOverride.hpp"
#include "Platform/Foundation/URL.hpp"
#include "Platform/Workspace/DesktopTools.hpp"

namespace velloran::startupsettings {

// The desktop's startup-applications settings, and how they are opened.

// A settings tool to start: an absolute program path and its arguments.
using Command = desktoptools::Command;

// The settings tool of the first desktop in `currentDesktops` (XDG_CURRENT_DESKTOP: names
// separated by ':', compared without regard to case) that has a known one installed in
// `searchPath` (PATH: folders separated by ':'; relative and empty entries are skipped, so no
// program is ever taken from the working folder). None when there is no such tool.
std::optional<Command> command(std::string_view currentDesktops, std::string_view searchPath);

// What opening does: starting a program detached from this process (never through a shell), and
// handing a URL to the desktop's handler. Each returns whether it was done.
struct Opener {
  std::function<bool(const Command&)> start;
  std::function<bool(const URL&)> open;
};

// The opener in use: the real one, or the newest ScopedOpener's.
Opener currentOpener();

// For tests: while one exists, opening goes to its opener instead of starting anything.
using ScopedOpener = ScopedOverride<Opener>;

}  // namespace velloran::startupsettings
