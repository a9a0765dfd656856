#pragma once

#include <QObject>
#include <QSlider>
#include <QString>

#include <stdexcept>
#include <string>

#include "Domain/AppID.hpp"
#include "Domain/BrowserTab.hpp"
#include "MixerFeature/Views/AppRow.hpp"
#include "MixerFeature/Views/ExtensionInvitation.hpp"
#include "MixerFeature/Views/MuteButton.hpp"
#include "MixerFeature/Views/TabRow.hpp"

// The window's parts as the tests, the renderer and the players find them: by the object names
// the views give them.
namespace velloran::testsupport {

// The child of `root` named `name`, at any depth; one that is missing fails the test (or ends the
// program) with its name.
template <class T = QWidget>
T* part(const QObject& root, const char* name) {
  T* found = root.findChild<T*>(QLatin1String(name));
  if (found == nullptr) {
    throw std::logic_error("no part named \"" + std::string(name) + "\" in \"" +
                           root.objectName().toStdString() + "\"");
  }
  return found;
}

template <class T = QWidget>
T* part(const QObject* root, const char* name) {
  return part<T>(*root, name);
}

// A row's mute button and slider.
inline MuteButton* muteButtonOf(const QObject& row) {
  return part<MuteButton>(row, "muteButton");
}
inline MuteButton* muteButtonOf(const QObject* row) {
  return muteButtonOf(*row);
}
inline QSlider* sliderOf(const QObject& row) {
  return part<QSlider>(row, "slider");
}
inline QSlider* sliderOf(const QObject* row) {
  return sliderOf(*row);
}

// A row or invitation now in the window's list, or null: rows that left wait for their deletion
// outside the list. The list holds its rows in groups.
template <class T>
T* listed(const QObject& window, const std::string& name) {
  const QString wanted = QString::fromStdString(name);
  for (QObject* group : part(window, "rows")->children()) {
    if (T* found = group->findChild<T*>(wanted, Qt::FindDirectChildrenOnly)) return found;
  }
  return nullptr;
}

inline AppRow* appRow(const QObject& window, const AppID& app) {
  return listed<AppRow>(window, "appRow:" + app.rawValue());
}

inline TabRow* tabRow(const QObject& window, const BrowserTab::ID& tab) {
  return listed<TabRow>(window, "tabRow:" + tab.browser.rawValue() + ":" + std::to_string(tab.tab));
}

inline ExtensionInvitation* invitation(const QObject& window, const AppID& browser) {
  return listed<ExtensionInvitation>(window, "invitation:" + browser.rawValue());
}

}  // namespace velloran::testsupport
