#include "MixerFeature/Views/Styles.hpp"

#include <QApplication>

namespace velloran::style {
namespace {

QColor withAlpha(QColor color, double alpha) {
  color.setAlphaF(static_cast<float>(alpha));
  return color;
}

}  // namespace

QFont font(TextStyle textStyle) {
  QFont font = QApplication::font();
  switch (textStyle) {
    case TextStyle::body:
      font.setPixelSize(13);
      break;
    case TextStyle::headline:
      font.setPixelSize(13);
      font.setWeight(QFont::Bold);
      break;
    case TextStyle::callout:
      font.setPixelSize(12);
      break;
    case TextStyle::caption:
    case TextStyle::caption2:
      font.setPixelSize(10);
      break;
  }
  return font;
}

QColor primary(const QPalette& palette) {
  return palette.color(QPalette::WindowText);
}

QColor secondary(const QPalette& palette) {
  return withAlpha(primary(palette), 0.55);
}

QColor tertiary(const QPalette& palette) {
  return withAlpha(primary(palette), 0.3);
}

QPalette secondaryText(QPalette palette) {
  palette.setColor(QPalette::WindowText, secondary(palette));
  return palette;
}

QColor quaternaryFill(const QPalette& palette) {
  return withAlpha(primary(palette), 0.06);
}

QColor accent(const QPalette& palette) {
  return palette.color(QPalette::Active, QPalette::Highlight);
}

QColor green() {
  return QColor(0x28, 0xb4, 0x46);
}

}  // namespace velloran::style
