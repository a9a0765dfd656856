/*
 * Finds the startup-applications tool for the running desktop by looking up its names in a fixed
 * table of desktops and their tools. It also supplies the opener that starts such a tool or hands
 * a URL to the workspace, and a test can replace that opener.
 */
#include "Platform/ServiceManagement/StartupSettings.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include "Platform/Workspace/QtText.hpp"
#include "Platform/Workspace/Workspace.hpp"

namespace velloran::startupsettings {

namespace {

const std::vector<desktoptools::DesktopTools>& knownDesktops() {
  // Built once, on the first call, and shared by every later call.
  static const std::vector<desktoptools::DesktopTools> desktops{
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

// The workspace belongs to the application's thread: from any other thread the URL is handed to
// it there.
bool openWithWorkspace(const URL& url) {
  QCoreApplication* application = QCoreApplication::instance();
  // Without an application object there is no thread to hand the URL to, so nothing is opened.
  if (application == nullptr) return false;
  if (QThread::currentThread() == application->thread()) return Workspace::shared().open(url);
  // From another thread the result only says whether the call was queued, not whether the
  // workspace then opened the URL.
  return QMetaObject::invokeMethod(
      application, [url] { Workspace::shared().open(url); }, Qt::QueuedConnection);
}

}  // namespace

std::optional<Command> command(std::string_view currentDesktops, std::string_view searchPath) {
  return desktoptools::find(knownDesktops(), currentDesktops, searchPath);
}

Opener currentOpener() {
  // The newest ScopedOpener, when one exists, takes precedence over the real opener.
  if (auto scoped = ScopedOpener::current()) return std::move(*scoped);
  return Opener{desktoptools::startDetached, openWithWorkspace};
}

}  // namespace velloran::startupsettings
