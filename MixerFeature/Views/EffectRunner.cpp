/*
 * Adds a widget to the shared animation clock while it is shown and removes it on hide, by
 * watching its events. The runner is the widget's child, so it goes with the widget.
 */
#include "MixerFeature/Views/EffectRunner.hpp"

#include <QEvent>
#include <QWidget>

#include "MixerFeature/Views/AnimationClock.hpp"

namespace velloran {

EffectRunner::EffectRunner(QWidget* widget) : QObject(widget), widget_(widget) {
  widget->installEventFilter(this);
  setRunning(widget->isVisible());
}

EffectRunner::~EffectRunner() {
  setRunning(false);
}

bool EffectRunner::eventFilter(QObject* watched, QEvent* event) {
  if (watched == widget_) {
    if (event->type() == QEvent::Show) setRunning(true);
    if (event->type() == QEvent::Hide) setRunning(false);
  }
  // Returning false lets the widget handle its show and hide as usual.
  return false;
}

void EffectRunner::setRunning(bool running) {
  if (running == isRunning_) return;
  isRunning_ = running;
  if (running) {
    AnimationClock::shared().add(widget_);
  } else {
    AnimationClock::shared().remove(widget_);
  }
}

}  // namespace velloran
