#include <QApplication>
#include <QWidget>

#include "Platform/UpdateFramework/StandardUpdaterController.hpp"
#include "Velloran/AppUpdater.hpp"

namespace velloran {

namespace {

// Brings the app's visible windows to the front.
void bringWindowsForward() {
  if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) return;
  for (QWidget* window : QApplication::topLevelWidgets()) {
    if (!window->isVisible()) continue;
    window->raise();
    window->activateWindow();
  }
}

}  // namespace

AppUpdaterEnvironment AppUpdaterEnvironment::live() {
  return AppUpdaterEnvironment{
      .defaults = UserDefaults::standard(),
      .currentBuild = [] { return velloran::currentBuild(); },
      .now = [] { return Date::now(); },
      .activateApplication = bringWindowsForward,
      .makeController = StandardUpdaterController::factory(),
  };
}

AppUpdater::AppUpdater(std::function<void(bool)> showingModalAlert)
    : AppUpdater(std::move(showingModalAlert), AppUpdaterEnvironment::live()) {}

}  // namespace velloran
