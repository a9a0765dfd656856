#pragma once

#include <QAbstractButton>

namespace velloran {

// A button whose label is any widget content, drawn plain: no bezel, only a focus ring.
class PlainButton : public QAbstractButton {
 public:
  explicit PlainButton(QWidget* content, QWidget* parent = nullptr);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace velloran
