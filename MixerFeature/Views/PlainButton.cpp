/*
 * Wraps any widget as a button with no bezel: the content sits inside small margins, its mouse
 * events fall through to the button, and only a focus frame is drawn.
 */
#include "MixerFeature/Views/PlainButton.hpp"

#include <QHBoxLayout>
#include <QStyleOptionFocusRect>
#include <QStylePainter>

namespace velloran {

PlainButton::PlainButton(QWidget* content, QWidget* parent) : QAbstractButton(parent) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(2, 1, 2, 1);
  content->setParent(this);
  // Clicks on the content belong to the button.
  content->setAttribute(Qt::WA_TransparentForMouseEvents);
  layout->addWidget(content);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize PlainButton::sizeHint() const {
  // The button is exactly its content plus the 2-by-1 margins.
  return layout()->sizeHint();
}

void PlainButton::paintEvent(QPaintEvent*) {
  if (!hasFocus()) return;
  QStylePainter painter(this);
  QStyleOptionFocusRect option;
  option.initFrom(this);
  painter.drawPrimitive(QStyle::PE_FrameFocusRect, option);
}

}  // namespace velloran
