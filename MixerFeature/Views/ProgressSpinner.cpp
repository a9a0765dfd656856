/*
 * Draws an eight-tick indeterminate spinner whose leading tick is picked by the shared animation
 * clock's frame; the widget owns the EffectRunner that isAnimating reports on.
 */
#include "MixerFeature/Views/ProgressSpinner.hpp"

#include <QPainter>

#include <algorithm>

#include "MixerFeature/Views/AnimationClock.hpp"

namespace velloran {

ProgressSpinner::ProgressSpinner(int side, QWidget* parent)
    : QWidget(parent), side_(side), runner_(new EffectRunner(this)) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize ProgressSpinner::sizeHint() const {
  return QSize(side_, side_);
}

void ProgressSpinner::paintEvent(QPaintEvent*) {
  constexpr int kTicks = 8;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // Ticks run from a quarter to 0.45 of the smaller side out from the centre, so a non-square
  // widget still gets a round spinner.
  const qreal side = std::min(width(), height());
  painter.translate(width() / 2.0, height() / 2.0);
  QColor color = palette().color(QPalette::WindowText);
  // The pen is an eighth of the side wide, but never thinner than one pixel.
  QPen pen(color, std::max(1.0, side / 8.0), Qt::SolidLine, Qt::RoundCap);
  const int lead = AnimationClock::shared().frame() % kTicks;
  for (int tick = 0; tick < kTicks; ++tick) {
    // The leading tick is darkest; the others fade behind it.
    const int behind = (lead - tick + kTicks) % kTicks;
    // Example: at frame 10 the lead is 2; tick 2 has behind 0 and alpha 1.0, tick 3 has behind 7
    // and alpha 0.3.
    color.setAlphaF(static_cast<float>(1.0 - 0.8 * behind / kTicks));
    pen.setColor(color);
    painter.setPen(pen);
    painter.drawLine(QPointF(0, -side * 0.25), QPointF(0, -side * 0.45));
    // Each pass turns the painter 45 degrees, so eight passes go all the way round.
    painter.rotate(360.0 / kTicks);
  }
}

}  // namespace velloran
