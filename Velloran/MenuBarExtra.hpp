#pragma once

#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "Concurrency/Task.hpp"

class QSystemTrayIcon;

namespace velloran {

// What the menu-bar item shows, and the work that lives as long as it is shown.
struct MenuBarLabel {
  QIcon image;
  // What assistive technologies read for the item; the tray icon's tool tip.
  QString accessibilityLabel;
  // Each makes a task that starts, on the main executor, every time the item is shown, and is
  // cancelled when the item goes away. Started in this order.
  std::vector<std::function<Task<void>()>> tasks;
};

// The app's one scene: an item in the desktop's system tray whose click opens a panel, the way a
// menu-bar extra opens its window. The panel is frameless, has no taskbar entry, opens at the
// icon and closes like a menu as soon as the user clicks elsewhere. Where the desktop has no
// system tray (and on Qt's offscreen platform), the panel is instead a small ordinary window that
// opens when the item is shown, so the app stays usable; closing that window ends the app.
//
// The panel's content is made on first opening and kept for the scene's life. Main thread only.
class MenuBarExtra final : public QObject {
 public:
  enum class Presentation {
    // An icon in the system tray, whose click opens the panel under it.
    tray,
    // The panel as an ordinary window.
    window,
  };

  // The tray where the desktop offers one, the window otherwise.
  static Presentation automaticPresentation();

  MenuBarExtra(MenuBarLabel label, std::function<QWidget*()> content,
               Presentation presentation = automaticPresentation());
  ~MenuBarExtra() override;
  MenuBarExtra(const MenuBarExtra&) = delete;
  MenuBarExtra& operator=(const MenuBarExtra&) = delete;

  // Puts the item on screen and starts the label's tasks; in the window presentation, opens the
  // window too. Showing a shown item does nothing.
  void show();
  // Takes the item (and the panel) off screen and cancels the label's tasks. The tasks end on the
  // main executor, soon after.
  void hide();
  bool isShown() const { return isShown_; }

  // What a click on the tray icon does: opens the panel at the icon, or closes it when it is open.
  void togglePanel();
  void openPanel();
  void closePanel();

  Presentation presentation() const { return presentation_; }
  const MenuBarLabel& label() const { return label_; }
  // The panel; null until it was first opened.
  QWidget* panel() const { return panel_; }
  // The tray icon; null in the window presentation.
  QSystemTrayIcon* trayIcon() const { return trayIcon_.get(); }
  // Whether every task started by a showing has ended.
  bool tasksHaveEnded() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget& ensurePanel();
  void placePanel();

  MenuBarLabel label_;
  std::function<QWidget*()> content_;
  const Presentation presentation_;
  std::unique_ptr<QSystemTrayIcon> trayIcon_;
  QPointer<QWidget> panel_;
  // The tasks of the current showing, and those of earlier ones that have not ended yet.
  std::vector<TaskHandle<void>> tasks_;
  bool isShown_ = false;
  // When the panel last closed: a click on the icon that closed it by pressing outside it must
  // not open it again at once.
  std::chrono::steady_clock::time_point closedAt_;
};

}  // namespace velloran
