/*
 * Picks a desktop's settings tool by walking the XDG_CURRENT_DESKTOP names in order and, for each
 * desktop that matches, its tools in preferred order. It takes the first tool whose program is an
 * executable regular file in an absolute PATH folder. soundSettings supplies the table of sound
 * tools, and startDetached runs the chosen command through Qt.
 */
#include "Platform/Workspace/DesktopTools.hpp"

#include <unistd.h>

#include <system_error>

#include <QProcess>
#include <QString>
#include <QStringList>

#include "Platform/Workspace/QtText.hpp"

namespace velloran::desktoptools {
namespace {

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t index = 0; index < a.size(); ++index) {
    // Folds only the ASCII capitals by adding 32 to 'A' through 'Z', so "Kde" equals "KDE"; every
    // other byte must match exactly.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[index]) != lower(b[index])) return false;
  }
  return true;
}

// Calls `body` with each piece of `list` between the separators.
template <class Body>
void forEachPiece(std::string_view list, Body body) {
  // An empty list still yields one empty piece, and "a::b" yields "a", "", "b"; each caller skips
  // what it doesn't want.
  while (true) {
    const auto end = list.find(':');
    body(list.substr(0, end));
    if (end == std::string_view::npos) return;
    list.remove_prefix(end + 1);
  }
}

std::optional<std::filesystem::path> installed(std::string_view program,
                                               std::string_view searchPath) {
  std::optional<std::filesystem::path> found;
  forEachPiece(searchPath, [&](std::string_view folder) {
    // Once a program is found, later folders are skipped; empty and relative entries are never
    // searched.
    if (found || folder.empty() || folder.front() != '/') return;
    std::filesystem::path candidate = std::filesystem::path(folder) / program;
    std::error_code error;
    // The error_code overload turns a missing or unreadable candidate into false instead of
    // throwing.
    if (std::filesystem::is_regular_file(candidate, error) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      found = std::move(candidate);
    }
  });
  return found;
}

}  // namespace

std::optional<Command> find(std::span<const DesktopTools> known, std::string_view currentDesktops,
                            std::string_view searchPath) {
  std::optional<Command> chosen;
  forEachPiece(currentDesktops, [&](std::string_view name) {
    // The first desktop name with an installed tool wins; later names are ignored.
    if (chosen) return;
    for (const auto& desktop : known) {
      if (!equalIgnoringCase(name, desktop.desktop)) continue;
      for (const auto& tool : desktop.tools) {
        auto program = installed(tool.program, searchPath);
        if (!program) continue;
        chosen = Command{std::move(*program), {}};
        // An empty argument means the tool opens without one, so no empty argument is passed.
        if (!tool.argument.empty()) chosen->arguments.emplace_back(tool.argument);
        // Stops at this desktop's first installed tool, following the table's order.
        return;
      }
    }
  });
  return chosen;
}

std::optional<Command> soundSettings(std::string_view currentDesktops,
                                     std::string_view searchPath) {
  static const std::vector<DesktopTools> desktops{
      {"GNOME", {{"gnome-control-center", "sound"}}},
      {"KDE",
       {{"systemsettings", "kcm_pulseaudio"},
        {"systemsettings5", "kcm_pulseaudio"},
        {"kcmshell6", "kcm_pulseaudio"},
        {"kcmshell5", "kcm_pulseaudio"}}},
      // XFCE's panel plugin and LXQt hand their volume settings to these mixers.
      {"XFCE", {{"pavucontrol", ""}}},
      {"MATE", {{"mate-volume-control", ""}}},
      {"X-Cinnamon", {{"cinnamon-settings", "sound"}}},
      {"LXQt", {{"pavucontrol-qt", ""}, {"pavucontrol", ""}}},
  };
  return find(desktops, currentDesktops, searchPath);
}

bool startDetached(const Command& command) {
  QStringList arguments;
  for (const auto& argument : command.arguments) arguments.append(qt(argument));
  // Program and arguments go to the program as they are; no shell reads them.
  return QProcess::startDetached(qt(command.program.string()), arguments);
}

}  // namespace velloran::desktoptools
