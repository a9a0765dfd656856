/*
 * Draws one symbol in a fixed-size widget. The setters repaint only on a real change, and each
 * paint renders the symbol afresh at the widget's pixel ratio and centres it. Layer opacities come
 * from the virtual layerOpacity, so a subclass that overrides it changes how the layers are drawn.
 */
#include "MixerFeature/Views/SymbolView.hpp"

#include <QPainter>

#include <algorithm>
#include <functional>

namespace velloran {

SymbolView::SymbolView(Symbol symbol, int side, QWidget* parent)
    : QWidget(parent), symbol_(symbol), side_(side) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void SymbolView::setSymbol(Symbol symbol) {
  if (symbol == symbol_) return;
  symbol_ = symbol;
  update();
}

void SymbolView::setSymbolStyle(const SymbolStyle& style) {
  if (style == style_) return;
  style_ = style;
  update();
}

QSize SymbolView::sizeHint() const {
  return QSize(side_, side_);
}

qreal SymbolView::layerOpacity(int) const {
  return 1.0;
}

void SymbolView::paintEvent(QPaintEvent*) {
  // Shrinks to fit when the layout gives less than side_. For example, a view of side 20 in a
  // 30×14 widget draws a 14-pixel square at (8, 0).
  const int side = std::min({width(), height(), side_});
  std::function<qreal(int)> layers;
  // Left empty for symbols without layers, so renderSymbol gets no opacity function to apply.
  if (symbolLayerCount(symbol_) > 0) layers = [this](int layer) { return layerOpacity(layer); };
  const QImage image = renderSymbol(symbol_, side, devicePixelRatioF(), style_, layers);
  QPainter painter(this);
  painter.drawImage(QPointF((width() - side) / 2.0, (height() - side) / 2.0), image);
}

}  // namespace velloran
