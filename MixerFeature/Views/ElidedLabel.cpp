#include "MixerFeature/Views/ElidedLabel.hpp"

#include <QPainter>

#include "Platform/Workspace/QtText.hpp"

namespace velloran {

ElidedLabel::ElidedLabel(QWidget* parent) : QWidget(parent) {
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void ElidedLabel::setText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  setToolTip(plainToolTip(text));
  updateGeometry();
  update();
}

QString ElidedLabel::shownText() const {
  return fontMetrics().elidedText(text_, Qt::ElideRight, width(), Qt::TextSingleLine);
}

QSize ElidedLabel::sizeHint() const {
  return QSize(fontMetrics().boundingRect(QRect(), Qt::TextSingleLine, text_).width(),
               fontMetrics().height());
}

QSize ElidedLabel::minimumSizeHint() const {
  return QSize(0, fontMetrics().height());
}

void ElidedLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setPen(palette().color(QPalette::WindowText));
  // The text is already cut to the width. Unclipped: a clip that is not a plain rectangle costs
  // Qt's raster engine a pass over every line of the window, and a window can be very tall.
  painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine | Qt::TextDontClip,
                   shownText());
}

}  // namespace velloran
