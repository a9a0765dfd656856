#pragma once

#include <QWidget>

#include "MixerFeature/Views/Symbol.hpp"

namespace velloran {

// A widget that shows one symbol, centred in a square of the given side.
class SymbolView : public QWidget {
 public:
  SymbolView(Symbol symbol, int side, QWidget* parent = nullptr);

  Symbol symbol() const { return symbol_; }
  void setSymbol(Symbol symbol);
  const SymbolStyle& symbolStyle() const { return style_; }
  void setSymbolStyle(const SymbolStyle& style);

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  // The opacity of the symbol's layer n; all layers opaque unless a subclass animates them.
  virtual qreal layerOpacity(int layer) const;

 private:
  Symbol symbol_;
  int side_;
  SymbolStyle style_;
};

}  // namespace velloran
