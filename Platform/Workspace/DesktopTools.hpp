#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velloran::desktoptools {

// The desktops' own settings tools, and how one is found and started.

// A settings tool to start: an absolute program path and its arguments.
struct Command {
  std::filesystem::path program;
  std::vector<std::string> arguments;

  friend bool operator==(const Command&, const Command&) = default;
};

// One settings tool: its program's name and the one argument that turns it to the right page, when
// it needs one.
struct Tool {
  std::string_view program;
  std::string_view argument;
};

// The tools of one desktop for one purpose, the preferred one first.
struct DesktopTools {
  // The name the desktop puts in XDG_CURRENT_DESKTOP.
  std::string_view desktop;
  std::vector<Tool> tools;
};

// The tool of the first desktop in `currentDesktops` (XDG_CURRENT_DESKTOP: names separated by ':',
// compared without regard to case) that has one of its `known` tools installed in `searchPath`
// (PATH: folders separated by ':'; relative and empty entries are skipped, so no program is ever
// taken from the working folder). None when there is no such tool.
std::optional<Command> find(std::span<const DesktopTools> known, std::string_view currentDesktops,
                            std::string_view searchPath);

// The desktop's sound settings, where the user sees which programs may record and play: GNOME,
// KDE, XFCE, MATE, Cinnamon or LXQt.
std::optional<Command> soundSettings(std::string_view currentDesktops, std::string_view searchPath);

// Starts the program detached from this process, with its arguments as they are: no shell reads
// them. Returns whether it started.
bool startDetached(const Command& command);

}  // namespace velloran::desktoptools
