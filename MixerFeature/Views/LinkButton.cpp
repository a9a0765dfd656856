/*
 * Paints a fixed-size link: an optional symbol as tall as a line of the font, a 4-pixel gap, then
 * the text in the link colour, underlined while hovered or focused.
 */
#include "MixerFeature/Views/LinkButton.hpp"

#include <QPainter>

#include "MixerFeature/Views/Styles.hpp"

namespace velloran {

LinkButton::LinkButton(const QString& text, std::optional<Symbol> symbol, const QFont& font,
                       QWidget* parent)
    : QAbstractButton(parent), symbol_(symbol) {
  setText(text);
  setFont(font);
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

int LinkButton::symbolSide() const {
  return symbol_ ? fontMetrics().height() : 0;
}

QSize LinkButton::sizeHint() const {
  const int gap = symbol_ ? 4 : 0;
  // Adds one pixel on each side, matching the painting's start at x = 1: a 14-pixel line with a
  // symbol and 50 pixels of text gives 14 + 4 + 50 + 2 = 70 by 16.
  return QSize(symbolSide() + gap + fontMetrics().horizontalAdvance(text()) + 2,
               fontMetrics().height() + 2);
}

void LinkButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QColor color = style::link(palette());
  int x = 1;
  if (symbol_) {
    const int side = symbolSide();
    painter.drawImage(
        QPointF(x, (height() - side) / 2.0),
        renderSymbol(*symbol_, side, devicePixelRatioF(), SymbolStyle::monochrome(color)));
    x += side + 4;
  }
  QFont font = this->font();
  font.setUnderline(underMouse() || hasFocus());
  painter.setFont(font);
  painter.setPen(color);
  painter.drawText(QRect(x, 0, width() - x, height()), Qt::AlignLeft | Qt::AlignVCenter, text());
}

}  // namespace velloran
