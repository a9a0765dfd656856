#pragma once

#include <QColor>

namespace velloran {

// How a symbol is coloured.
struct SymbolStyle {
  enum class Rendering {
    // Every shape in one colour.
    monochrome,
    // The shapes marked "primary" in the first colour, those marked "secondary" in the second.
    palette,
    // The symbol's own colours.
    multicolour,
  };
  Rendering rendering = Rendering::monochrome;
  QColor primary = Qt::black;
  QColor secondary = Qt::black;

  static SymbolStyle monochrome(QColor color) { return {Rendering::monochrome, color, color}; }
  static SymbolStyle palette(QColor primary, QColor secondary) {
    return {Rendering::palette, primary, secondary};
  }
  static SymbolStyle multicolour() { return {Rendering::multicolour, {}, {}}; }

  friend bool operator==(const SymbolStyle&, const SymbolStyle&) = default;
};

}  // namespace velloran
