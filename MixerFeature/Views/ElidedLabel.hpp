#pragma once

#include <QWidget>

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
  QString text_;
};

}  // namespace velloran
