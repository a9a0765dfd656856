#include "Velloran/MenuBarExtra.hpp"

#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QWidget>

#include <algorithm>
#include <utility>

#include "Concurrency/Executor.hpp"
#include "MixerFeature/Views/Accessibility.hpp"
#include "Platform/Workspace/Application.hpp"

namespace velloran {
namespace {

// The gap between the tray icon and the panel.
constexpr int kPanelGap = 4;
// A click on the icon that arrives this soon after the panel closed is the click that closed it.
constexpr auto kReopenGuard = std::chrono::milliseconds(300);

}  // namespace

MenuBarExtra::Presentation MenuBarExtra::automaticPresentation() {
  if (QGuiApplication::platformName() == QStringLiteral("offscreen")) return Presentation::window;
  return QSystemTrayIcon::isSystemTrayAvailable() ? Presentation::tray : Presentation::window;
}

MenuBarExtra::MenuBarExtra(MenuBarLabel label, std::function<QWidget*()> content,
                           Presentation presentation)
    : label_(std::move(label)), content_(std::move(content)), presentation_(presentation) {
  if (presentation_ != Presentation::tray) return;
  trayIcon_ = std::make_unique<QSystemTrayIcon>(label_.image);
  trayIcon_->setToolTip(label_.accessibilityLabel);
  connect(trayIcon_.get(), &QSystemTrayIcon::activated, this,
          [this](QSystemTrayIcon::ActivationReason reason) {
            // A double click arrives after its first click has already toggled the panel.
            if (reason != QSystemTrayIcon::DoubleClick) togglePanel();
          });
}

MenuBarExtra::~MenuBarExtra() {
  hide();
  delete panel_.data();
}

void MenuBarExtra::show() {
  if (isShown_) return;
  isShown_ = true;
  const auto main = mainExecutor();
  // Tasks of an earlier showing that are still winding down stay counted until they have ended.
  std::erase_if(tasks_, [](const auto& task) { return task.isDone(); });
  for (const auto& makeTask : label_.tasks) tasks_.push_back(spawn(main, makeTask()));
  if (presentation_ == Presentation::tray) {
    trayIcon_->show();
  } else {
    // After the tasks' first steps, which were queued first.
    main->enqueue([self = QPointer<MenuBarExtra>(this)] {
      if (self && self->isShown_) self->openPanel();
    });
  }
}

void MenuBarExtra::hide() {
  if (!isShown_) return;
  isShown_ = false;
  for (const auto& task : tasks_) task.cancel();
  if (panel_) panel_->hide();
  if (trayIcon_) trayIcon_->hide();
}

bool MenuBarExtra::tasksHaveEnded() const {
  return std::all_of(tasks_.begin(), tasks_.end(), [](const auto& task) { return task.isDone(); });
}

void MenuBarExtra::togglePanel() {
  if (panel_ && panel_->isVisible()) {
    closePanel();
    return;
  }
  if (std::chrono::steady_clock::now() - closedAt_ < kReopenGuard) return;
  openPanel();
}

void MenuBarExtra::openPanel() {
  QWidget& panel = ensurePanel();
  if (presentation_ != Presentation::tray) {
    panel.show();
    return;
  }
  placePanel();
  panel.show();
  // The panel takes the keyboard, so that Ctrl+Q, Escape and the arrow keys reach it.
  panel.raise();
  panel.activateWindow();
}

void MenuBarExtra::closePanel() {
  if (panel_) panel_->hide();
}

QWidget& MenuBarExtra::ensurePanel() {
  if (panel_) return *panel_;
  QWidget* panel = content_();
  if (presentation_ == Presentation::tray) {
    // Frameless, without a taskbar entry, above other windows, and closed as soon as it loses
    // the keyboard (a click elsewhere) or on Escape, like a menu. Not a pop-up: Qt leaves pop-ups
    // out of what assistive technologies can browse, and Wayland shows one only over a window of
    // the app's own.
    panel->setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  } else {
    panel->setWindowFlags(Qt::Window);
    panel->setWindowIcon(QGuiApplication::windowIcon());
  }
  // Shown in the title bar of the window, and read by screen readers as the name of either.
  panel->setWindowTitle(label_.accessibilityLabel);
  setAccessibleWindow(panel);
  panel->installEventFilter(this);
  panel_ = panel;
  return *panel;
}

bool MenuBarExtra::eventFilter(QObject* watched, QEvent* event) {
  if (watched != panel_.data()) return false;
  switch (event->type()) {
    case QEvent::Hide:
      closedAt_ = std::chrono::steady_clock::now();
      break;
    case QEvent::WindowDeactivate:
      if (presentation_ == Presentation::tray) closePanel();
      break;
    case QEvent::KeyPress:
      // What reaches the panel itself: no control inside took it.
      if (presentation_ == Presentation::tray &&
          static_cast<QKeyEvent*>(event)->matches(QKeySequence::Cancel)) {
        closePanel();
        return true;
      }
      break;
    case QEvent::Resize:
      // The panel grows and shrinks with its rows; it stays at the icon.
      if (presentation_ == Presentation::tray && panel_->isVisible()) placePanel();
      break;
    case QEvent::Close:
      // Only the user closes the window (hiding the item hides it): that ends the app, which
      // would otherwise go on without a way back to it.
      if (presentation_ == Presentation::window) {
        hide();
        Application::terminate();
      }
      break;
    default:
      break;
  }
  return false;
}

void MenuBarExtra::placePanel() {
  QRect anchor = trayIcon_ ? trayIcon_->geometry() : QRect();
  // Some trays don't tell where their icons are: the pointer that clicked is there.
  if (!anchor.isValid()) anchor = QRect(QCursor::pos(), QSize(1, 1));
  QScreen* screen = QGuiApplication::screenAt(anchor.center());
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  const QRect available = screen->availableGeometry();
  const QSize size = panel_->size();
  int x = anchor.center().x() - size.width() / 2;
  // Below an icon in the upper half of the screen, above one in the lower half.
  int y = anchor.center().y() < available.center().y() ? anchor.bottom() + 1 + kPanelGap
                                                       : anchor.top() - kPanelGap - size.height();
  x = std::clamp(x, available.left(),
                 std::max(available.left(), available.right() + 1 - size.width()));
  y = std::clamp(y, available.top(),
                 std::max(available.top(), available.bottom() + 1 - size.height()));
  panel_->move(x, y);
}

}  // namespace velloran
