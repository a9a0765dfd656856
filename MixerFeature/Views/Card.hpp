#pragma once

#include <QWidget>

#include <string>

#include "MixerFeature/Views/Styles.hpp"

class QHBoxLayout;
class QLabel;
class QVBoxLayout;

namespace velloran {

class SymbolView;

// The shared look of the banners and the welcome card: their content padded 10 pixels, as wide as
// the window allows, on a faint rounded fill.
class Card : public QWidget {
 public:
  explicit Card(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;

  // A text of the card that wraps at the card's width, in the secondary colour if asked.
  QLabel* wrappingText(const std::string& text, style::TextStyle textStyle, bool isSecondary);
  // A label: a symbol before a title that wraps.
  static QHBoxLayout* symbolLabel(SymbolView* symbol, QLabel* title);
  // A layout that adds `top` pixels above its one widget.
  static QVBoxLayout* paddedTop(QWidget* widget, int top);

  // The padding around a card's content, and the spacing of its items one above the other.
  static constexpr int kPadding = 10;
  static constexpr int kStackSpacing = 6;
};

}  // namespace velloran
