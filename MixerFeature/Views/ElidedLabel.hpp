#pragma once

#include <QColor>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QWidget>

#include <functional>

namespace velloran {

// A widget's text drawn into an image of its own, on the window's colour, and copied onto the
// widget. Text drawn straight into the window is cut to the widget's edges, and Qt's raster engine
// prepares such a cut with a pass over every line of the window, which can be very tall; an image
// is copied at no such cost.
class TextImage {
 public:
  // Copies the image onto `widget`, drawing it again with `draw` first when `text`, `color` or
  // the widget's size or pixel ratio changed since.
  void paint(QWidget& widget, const QString& text, const QColor& color,
             const std::function<void(QPainter&)>& draw);

 private:
  QImage image_;
  QString text_;
  QColor color_;
};

// One line of plain text, cut at the tail with an ellipsis when it doesn't fit; the full text is
// its tool tip. It may shrink to nothing, so a long name never widens the window.
class ElidedLabel : public QWidget {
 public:
  explicit ElidedLabel(QWidget* parent = nullptr);

  void setText(const QString& text);
  const QString& text() const { return text_; }
  // The text as drawn at the current width.
  QString shownText() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  // The width the text takes uncut in the current font.
  int textWidth() const;

  QString text_;
  // The uncut width in `textWidthFont_`, and the text as cut at `elidedWidth_` in `elidedFont_`:
  // measured once per change, not at every layout pass and paint.
  mutable int textWidth_ = 0;
  mutable QFont textWidthFont_;
  mutable bool hasTextWidth_ = false;
  mutable QString elided_;
  mutable int elidedWidth_ = -1;
  mutable QFont elidedFont_;
  TextImage painted_;
};

}  // namespace velloran
