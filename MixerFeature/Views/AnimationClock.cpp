#include "MixerFeature/Views/AnimationClock.hpp"

#include <QScreen>
#include <QWidget>

namespace velloran {
namespace {

// How long each layer of the playing mark stays lit, and each step of the spinner.
constexpr int kTickMilliseconds = 180;

// Whether some part of `widget` lies on a screen. A window may be taller than its screen.
bool isOnScreen(const QWidget* widget) {
  const QScreen* screen = widget->screen();
  if (screen == nullptr) return true;
  return QRect(widget->mapToGlobal(QPoint(0, 0)), widget->size())
      .intersects(screen->virtualGeometry());
}

}  // namespace

AnimationClock::AnimationClock() {
  timer_.setInterval(kTickMilliseconds);
  QObject::connect(&timer_, &QTimer::timeout, [this] {
    ++frame_;
    for (QWidget* widget : widgets_) {
      if (isOnScreen(widget)) widget->update();
    }
  });
}

AnimationClock& AnimationClock::shared() {
  static auto* clock = new AnimationClock();  // never deleted: a timer can't outlive Qt
  return *clock;
}

void AnimationClock::add(QWidget* widget) {
  widgets_.insert(widget);
  if (!timer_.isActive()) timer_.start();
}

void AnimationClock::remove(QWidget* widget) {
  widgets_.erase(widget);
  if (widgets_.empty()) timer_.stop();
}

}  // namespace velloran
