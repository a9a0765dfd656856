#include "Platform/ServiceManagement/StartupSettings.hpp"

#include <unistd.h>

#include <system_error>

#include <QCoreApplication>
#include <QMetaObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QThread>

#include "Platform/Workspace/QtText.hpp"
#include "Platform/Workspace/Workspace.hpp"

namespace velloran::startupsettings {

namespace {

struct Tool {
  std::string_view program;
  // The one argument that turns to the startup page, when the tool needs one.
  std::string_view argument;
};

struct DesktopTools {
  // The name the desktop puts in XDG_CURRENT_DESKTOP.
  std::string_view desktop;
  // Its settings tools that show the startup applications, the preferred one first.
  std::vector<Tool> tools;
};

const std::vector<DesktopTools>& knownDesktops() {
  static const std::vector<DesktopTools> desktops{
      {"GNOME", {{"gnome-session-properties", ""}, {"gnome-tweaks", ""}}},
      {"KDE",
       {{"systemsettings", "kcm_autostart"},
        {"systemsettings5", "kcm_autostart"},
        {"kcmshell6", "kcm_autostart"},
        {"kcmshell5", "kcm_autostart"}}},
      {"XFCE", {{"xfce4-session-settings", ""}}},
      {"MATE", {{"mate-session-properties", ""}}},
      {"X-Cinnamon", {{"cinnamon-session-properties", ""}}},
      {"LXQt", {{"lxqt-config-session", ""}}},
  };
  return desktops;
}

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t index = 0; index < a.size(); ++index) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[index]) != lower(b[index])) return false;
  }
  return true;
}

// Calls `body` with each piece of `list` between the separators.
template <class Body>
void forEachPiece(std::string_view list, Body body) {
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
    if (found || folder.empty() || folder.front() != '/') return;
    std::filesystem::path candidate = std::filesystem::path(folder) / program;
    std::error_code error;
    if (std::filesystem::is_regular_file(candidate, error) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      found = std::move(candidate);
    }
  });
  return found;
}

bool startDetached(const Command& command) {
  QStringList arguments;
  for (const auto& argument : command.arguments) arguments.append(qt(argument));
  // Program and arguments go to the program as they are; no shell reads them.
  return QProcess::startDetached(qt(command.program.string()), arguments);
}

// The workspace belongs to the application's thread: from any other thread the URL is handed to
// it there.
bool openWithWorkspace(const URL& url) {
  QCoreApplication* application = QCoreApplication::instance();
  if (application == nullptr) return false;
  if (QThread::currentThread() == application->thread()) return Workspace::shared().open(url);
  return QMetaObject::invokeMethod(
      application, [url] { Workspace::shared().open(url); }, Qt::QueuedConnection);
}

}  // namespace

std::optional<Command> command(std::string_view currentDesktops, std::string_view searchPath) {
  std::optional<Command> chosen;
  forEachPiece(currentDesktops, [&](std::string_view name) {
    if (chosen) return;
    for (const auto& desktop : knownDesktops()) {
      if (!equalIgnoringCase(name, desktop.desktop)) continue;
      for (const auto& tool : desktop.tools) {
        auto program = installed(tool.program, searchPath);
        if (!program) continue;
        chosen = Command{std::move(*program), {}};
        if (!tool.argument.empty()) chosen->arguments.emplace_back(tool.argument);
        return;
      }
    }
  });
  return chosen;
}

Opener currentOpener() {
  if (auto scoped = ScopedOpener::current()) return std::move(*scoped);
  return Opener{startDetached, openWithWorkspace};
}

}  // namespace velloran::startupsettings
