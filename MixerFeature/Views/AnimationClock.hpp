#pragma once

#include <QTimer>

#include <unordered_map>

class QPoint;
class QRect;
class QRegion;
class QWidget;

namespace velloran {

// The one clock of every running effect: it ticks only while some effect is shown, and each tick
// repaints the widgets that run one and lie on a screen. One shared timer rather than one per
// widget, since each widget repainted on its own costs the window's painting a share of all the
// others.
class AnimationClock {
 public:
  // The process's clock; it lives with the process, since a timer can't outlive Qt.
  static AnimationClock& shared();

  // The current frame, which grows by one every tick.
  int frame() const { return frame_; }
  // Whether the clock is ticking.
  bool isTicking() const { return timer_.isActive(); }
  // How many of its widgets the last tick looked at (and repainted), for tests.
  int lastTickVisits() const { return lastTickVisits_; }

  // Repaints `widget` on every tick, while a screen shows it, until it is removed.
  void add(QWidget* widget);
  void remove(QWidget* widget);

 private:
  AnimationClock();

  void tick();
  void collectShown(QWidget* widget, const QRect& shown, QPoint offset, QRegion& region);

  QTimer timer_;
  // Each widget, with the window it was shown in: a widget that moves to another window is
  // hidden first, and so removed.
  std::unordered_map<QWidget*, QWidget*> widgets_;
  // The windows that hold the widgets, with how many each holds.
  std::unordered_map<QWidget*, int> windows_;
  int frame_ = 0;
  int lastTickVisits_ = 0;
};

}  // namespace velloran
