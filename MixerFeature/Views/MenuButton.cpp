/*
 * Tool button that opens its menu on press, draws flat until hovered, and paints through the style
 * without the menu arrow.
 */
#include "MixerFeature/Views/MenuButton.hpp"

#include <QStyleOptionToolButton>
#include <QStylePainter>

namespace velloran {

MenuButton::MenuButton(QWidget* parent) : QToolButton(parent) {
  setPopupMode(QToolButton::InstantPopup);
  setAutoRaise(true);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void MenuButton::paintEvent(QPaintEvent*) {
  QStylePainter painter(this);
  QStyleOptionToolButton option;
  initStyleOption(&option);
  // Clearing this flag before drawing drops the arrow the style would otherwise draw for a button
  // that has a menu.
  option.features &= ~QStyleOptionToolButton::HasMenu;
  painter.drawComplexControl(QStyle::CC_ToolButton, option);
}

}  // namespace velloran
