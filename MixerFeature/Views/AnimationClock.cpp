#include "MixerFeature/Views/AnimationClock.hpp"

#include <QRegion>
#include <QScreen>
#include <QWidget>

namespace velloran {
namespace {

// How long each layer of the playing mark stays lit, and each step of the spinner.
constexpr int kTickMilliseconds = 180;

// The part of `window` that lies on its screen, in the window's coordinates. A window may be
// taller than its screen.
QRect shownPart(const QWidget* window) {
  const QScreen* screen = window->screen();
  if (screen == nullptr) return window->rect();
  const QRect screenArea = screen->virtualGeometry();
  return window->rect().intersected(
      QRect(window->mapFromGlobal(screenArea.topLeft()), screenArea.size()));
}

}  // namespace

AnimationClock::AnimationClock() {
  timer_.setInterval(kTickMilliseconds);
  QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
}

AnimationClock& AnimationClock::shared() {
  static auto* clock = new AnimationClock();  // never deleted: a timer can't outlive Qt
  return *clock;
}

void AnimationClock::add(QWidget* widget) {
  if (!widgets_.emplace(widget, widget->window()).second) return;
  ++windows_[widget->window()];
  if (!timer_.isActive()) timer_.start();
}

void AnimationClock::remove(QWidget* widget) {
  const auto found = widgets_.find(widget);
  if (found == widgets_.end()) return;
  if (const auto window = windows_.find(found->second); --window->second == 0) {
    windows_.erase(window);
  }
  widgets_.erase(found);
  if (widgets_.empty()) timer_.stop();
}

void AnimationClock::tick() {
  ++frame_;
  lastTickVisits_ = 0;
  for (const auto& [window, count] : windows_) {
    const QRect shown = shownPart(window);
    if (shown.isEmpty()) continue;
    if (widgets_.contains(window)) {
      ++lastTickVisits_;
      window->update();
    }
    // Found from each part of the window down through what is on screen only, and repainted as
    // one region of that part: a widget repainted by itself costs a look at every sibling above
    // it, and a row is one of thousands.
    for (QObject* object : window->children()) {
      if (!object->isWidgetType()) continue;
      auto* part = static_cast<QWidget*>(object);
      if (part->isHidden() || part->isWindow()) continue;
      const QRect area = shown.intersected(part->geometry()).translated(-part->pos());
      if (area.isEmpty()) continue;
      QRegion region;
      collectShown(part, area, QPoint(0, 0), region);
      if (!region.isEmpty()) part->update(region);
    }
  }
}

void AnimationClock::collectShown(QWidget* widget, const QRect& shown, QPoint offset,
                                  QRegion& region) {
  if (widgets_.contains(widget)) {
    ++lastTickVisits_;
    region += shown.translated(offset);
  }
  for (QObject* object : widget->children()) {
    if (!object->isWidgetType()) continue;
    auto* child = static_cast<QWidget*>(object);
    if (child->isHidden() || child->isWindow()) continue;
    const QRect area = shown.intersected(child->geometry());
    if (!area.isEmpty())
      collectShown(child, area.translated(-child->pos()), offset + child->pos(), region);
  }
}

}  // namespace velloran
