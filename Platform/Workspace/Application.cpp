/*
 * Ends the app through Qt's event loop, and brings its visible top-level windows forward.
 */
#include "Platform/Workspace/Application.hpp"

#include <QGuiApplication>
#include <QWindow>

namespace velloran {

void Application::terminate() {
  QCoreApplication::exit(0);
}

void Application::activate() {
  QWindow* first = nullptr;
  for (QWindow* window : QGuiApplication::topLevelWindows()) {
    if (!window->isVisible()) continue;
    window->raise();
    // Only the first visible window requests focus.
    if (first == nullptr) first = window;
  }
  if (first != nullptr) first->requestActivate();
}

}  // namespace velloran
