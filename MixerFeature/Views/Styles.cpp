/*
 * Supplies the views' fonts and colours: pixel-sized variants of the application font, foreground
 * shades made by lowering the alpha of the palette's window-text colour, and a link colour
 * adjusted step by step until it meets a 4.5:1 contrast against the window and against a card's
 * fill composited on it.
 */
#include "MixerFeature/Views/Styles.hpp"

#include <QApplication>

#include <algorithm>
#include <cmath>

namespace velloran::style {
namespace {

QColor withAlpha(QColor color, double alpha) {
  color.setAlphaF(static_cast<float>(alpha));
  return color;
}

double luminance(QColor color) {
  const auto linear = [](float channel) {
    // Converts an sRGB channel to linear light before weighting, as the relative-luminance formula
    // requires.
    return channel <= 0.04045f ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * linear(color.redF()) + 0.7152 * linear(color.greenF()) +
         0.0722 * linear(color.blueF());
}

// The contrast ratio of two opaque colours, from 1:1 to 21:1, as WCAG measures it.
double contrast(QColor a, QColor b) {
  const double first = luminance(a);
  const double second = luminance(b);
  // Example: black against white gives (1 + 0.05) / (0 + 0.05) = 21.
  return (std::max(first, second) + 0.05) / (std::min(first, second) + 0.05);
}

constexpr double kLeastTextContrast = 4.5;

}  // namespace

QFont font(TextStyle textStyle) {
  QFont font = QApplication::font();
  // Styles differ only in pixel size and, for headline, weight; caption and caption2 give the same
  // font.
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

QColor composite(QColor over, QColor under) {
  const float alpha = over.alphaF();
  // The result is opaque and `under`'s own alpha is ignored. Example: white at alpha 0.55 over
  // black gives 0.55 in each channel.
  return QColor::fromRgbF(over.redF() * alpha + under.redF() * (1 - alpha),
                          over.greenF() * alpha + under.greenF() * (1 - alpha),
                          over.blueF() * alpha + under.blueF() * (1 - alpha));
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

QColor link(const QPalette& palette) {
  const QColor window = palette.color(QPalette::Window);
  const QColor card = composite(quaternaryFill(palette), window);
  const auto reads = [&](QColor color) {
    return contrast(color, window) >= kLeastTextContrast &&
           contrast(color, card) >= kLeastTextContrast;
  };
  QColor color = palette.color(QPalette::Active, QPalette::Link);
  // Made opaque, since contrast is measured on opaque colours.
  color.setAlpha(255);
  if (reads(color)) return color;
  // Same hue and saturation, lightness moved away from the window's.
  const bool isDarkWindow = luminance(window) < 0.18;
  float hue = 0;
  float saturation = 0;
  float lightness = 0;
  color.getHslF(&hue, &saturation, &lightness);
  // Lightness moves 0.01 per step, up on a dark window and down on a light one, for at most 100
  // steps, which covers the whole range; if nothing reads, the last colour tried is returned.
  for (int step = 0; step < 100 && !reads(color); ++step) {
    lightness = std::clamp(lightness + (isDarkWindow ? 0.01f : -0.01f), 0.0f, 1.0f);
    color = QColor::fromHslF(hue, saturation, lightness);
  }
  return color;
}

QColor green() {
  return QColor(0x28, 0xb4, 0x46);
}

}  // namespace velloran::style
