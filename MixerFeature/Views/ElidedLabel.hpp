#pragma once

#include <QFont>
#include <QWidget>

#include "MixerFeature/Views/TextImage.hpp"

namespace velloran {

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
