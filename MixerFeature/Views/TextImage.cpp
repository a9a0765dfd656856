#include "MixerFeature/Views/TextImage.hpp"

#include <QWidget>

namespace velloran {

void TextImage::paint(QWidget& widget, const QString& text, const QColor& color,
                      const std::function<void(QPainter&)>& draw) {
  const qreal ratio = widget.devicePixelRatioF();
  // The window's colour, which the rows stand on, so that the text's edges blend as they would
  // drawn straight onto it.
  const QColor background = widget.palette().color(QPalette::Window);
  if (image_.size() != widget.size() * ratio || image_.devicePixelRatio() != ratio ||
      text_ != text || color_ != color || background_ != background || font_ != widget.font()) {
    image_ = QImage(widget.size() * ratio, QImage::Format_RGB32);
    image_.setDevicePixelRatio(ratio);
    image_.setDotsPerMeterX(qRound(widget.logicalDpiX() * 100 / 2.54));
    image_.setDotsPerMeterY(qRound(widget.logicalDpiY() * 100 / 2.54));
    image_.fill(background);
    QPainter painter(&image_);
    painter.setFont(widget.font());
    painter.setPen(color);
    draw(painter);
    text_ = text;
    color_ = color;
    background_ = background;
    font_ = widget.font();
  }
  QPainter painter(&widget);
  painter.drawImage(QPointF(0, 0), image_);
}

}  // namespace velloran
