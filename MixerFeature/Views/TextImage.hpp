#pragma once

#include <QColor>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QString>

#include <functional>

class QWidget;

namespace velloran {

// A widget's text drawn into an image of its own, on the window's colour, and copied onto the
// widget. Text drawn straight into the window is cut to the widget's edges, and Qt's raster engine
// prepares such a cut with a pass over every line of the window, which can be very tall; an image
// is copied at no such cost.
class TextImage {
 public:
  // Copies the image onto `widget`, drawing it again with `draw` first when `text`, `color`, the
  // widget's size, pixel ratio or font, or the window's colour (a change of theme) changed since.
  void paint(QWidget& widget, const QString& text, const QColor& color,
             const std::function<void(QPainter&)>& draw);

 private:
  QImage image_;
  QString text_;
  QColor color_;
  QColor background_;
  QFont font_;
};

}  // namespace velloran
