#pragma once

#include <QTimer>

#include <unordered_set>

class QWidget;

namespace velloran {

// The one clock of every running effect: it ticks only while some effect is on screen, and each
// tick repaints the widgets that run one. One shared timer rather than one per widget, since each
// widget repainted on its own costs the window's painting a share of all the others.
class AnimationClock {
 public:
  // The process's clock; it lives with the process, since a timer can't outlive Qt.
  static AnimationClock& shared();

  // The current frame, which grows by one every tick.
  int frame() const { return frame_; }
  // Whether the clock is ticking.
  bool isTicking() const { return timer_.isActive(); }

  // Repaints `widget` on every tick, while a screen shows it, until it is removed.
  void add(QWidget* widget);
  void remove(QWidget* widget);

 private:
  AnimationClock();

  QTimer timer_;
  std::unordered_set<QWidget*> widgets_;
  int frame_ = 0;
};

}  // namespace velloran
