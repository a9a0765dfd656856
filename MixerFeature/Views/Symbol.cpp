/*
 * Renders named SVG symbols from the application's resources into images of a given side and pixel
 * ratio. drawingOf loads each symbol's renderer once and counts its layers, the elements with
 * consecutive ids from bar0 upward. renderSymbol then draws in one of three ways: the palette
 * style's secondary and primary elements, each tinted on its own image; each bar layer with an
 * opacity from a callback; or the whole drawing at once. After the last two it tints monochrome
 * output and cuts out any knockout element.
 */
#include "MixerFeature/Views/Symbol.hpp"

#include <QHash>
#include <QPainter>
#include <QSvgRenderer>

#include <algorithm>
#include <cmath>
#include <memory>

namespace velloran {
namespace {

QString layerID(int layer) {
  return QStringLiteral("bar%1").arg(layer);
}

// A symbol's drawing, read once, and the number of its layers.
struct Drawing {
  std::shared_ptr<QSvgRenderer> renderer;
  int layerCount = 0;
};

const Drawing& drawingOf(Symbol symbol) {
  // Keyed by the enumeration's value; an entry is loaded the first time it is asked for and then
  // kept.
  static QHash<int, Drawing> drawings;
  Drawing& drawing = drawings[static_cast<int>(symbol)];
  if (!drawing.renderer) {
    // Counting stops at the first missing id: with bar0 to bar2 present and bar3 absent the count
    // is 3.
    drawing.renderer = std::make_shared<QSvgRenderer>(QStringLiteral(":/velloran/symbols/") +
                                                      symbolName(symbol) + QStringLiteral(".svg"));
    while (drawing.renderer->elementExists(layerID(drawing.layerCount))) ++drawing.layerCount;
  }
  return drawing;
}

// The place of one element of the drawing inside `target`, which shows the whole view box.
QRectF elementRect(QSvgRenderer& renderer, const QString& id, const QRectF& target) {
  const QRectF box = renderer.viewBoxF();
  const QRectF element = renderer.boundsOnElement(id);
  // Scales the element's view-box bounds by the box-to-target ratio on each axis. Example: a
  // 20-unit view box in a 10-pixel target puts an element at 4,6 sized 2 by 8 at 2,3 sized 1 by 4.
  const qreal sx = target.width() / box.width();
  const qreal sy = target.height() / box.height();
  return QRectF(target.x() + (element.x() - box.x()) * sx,
                target.y() + (element.y() - box.y()) * sy, element.width() * sx,
                element.height() * sy);
}

// Paints `color` over everything drawn so far, keeping its coverage.
void tint(QImage& image, const QColor& color) {
  QPainter painter(&image);
  // SourceIn keeps each pixel's alpha and replaces its colour, so anti-aliased edges and layer
  // opacities survive.
  painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
  // The painter works in logical units on an image with a pixel ratio, so the fill covers the
  // device-independent size.
  painter.fillRect(QRectF(QPointF(0, 0), image.deviceIndependentSize()), color);
}

QImage blank(int pixels, qreal devicePixelRatio) {
  QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(devicePixelRatio);
  image.fill(Qt::transparent);
  return image;
}

}  // namespace

QString symbolName(Symbol symbol) {
  switch (symbol) {
    case Symbol::speakerSlashFill:
      return QStringLiteral("speaker.slash.fill");
    case Symbol::speakerSlash:
      return QStringLiteral("speaker.slash");
    case Symbol::waveform:
      return QStringLiteral("waveform");
    case Symbol::globe:
      return QStringLiteral("globe");
    case Symbol::arrowDownCircleFill:
      return QStringLiteral("arrow.down.circle.fill");
    case Symbol::sliderHorizontal3:
      return QStringLiteral("slider.horizontal.3");
    case Symbol::exclamationmarkTriangleFill:
      return QStringLiteral("exclamationmark.triangle.fill");
    case Symbol::puzzlepieceExtension:
      return QStringLiteral("puzzlepiece.extension");
    case Symbol::ellipsisCircle:
      return QStringLiteral("ellipsis.circle");
    case Symbol::checkmarkCircleFill:
      return QStringLiteral("checkmark.circle.fill");
  }
  // A value outside the enumeration gets an empty name.
  return {};
}

int symbolLayerCount(Symbol symbol) {
  return drawingOf(symbol).layerCount;
}

QImage renderSymbol(Symbol symbol, int side, qreal devicePixelRatio, const SymbolStyle& style,
                    const std::function<qreal(int layer)>& layerOpacity) {
  const Drawing& drawing = drawingOf(symbol);
  QSvgRenderer& renderer = *drawing.renderer;
  // Example: side 16 at ratio 1.5 gives 24 device pixels; there is always at least one pixel.
  const int pixels = std::max(1, static_cast<int>(std::ceil(side * devicePixelRatio)));
  const QRectF target(0, 0, side, side);
  QImage image = blank(pixels, devicePixelRatio);

  if (style.rendering == SymbolStyle::Rendering::palette) {
    // Secondary is drawn first so primary lands on top; each element is tinted on its own image
    // before compositing, so one tint never colours the other, and a missing element is skipped.
    for (const auto& [id, color] : {std::pair{QStringLiteral("secondary"), style.secondary},
                                    std::pair{QStringLiteral("primary"), style.primary}}) {
      if (!renderer.elementExists(id)) continue;
      QImage layer = blank(pixels, devicePixelRatio);
      {
        QPainter painter(&layer);
        painter.setRenderHint(QPainter::Antialiasing);
        renderer.render(&painter, id, elementRect(renderer, id, target));
      }
      tint(layer, color);
      QPainter painter(&image);
      painter.drawImage(QPointF(0, 0), layer);
    }
    // Palette rendering ends here, without the knockout step.
    return image;
  }

  {
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // Per-layer opacity needs both a callback and at least one bar layer; otherwise the whole
    // drawing is drawn once at full opacity.
    if (layerOpacity && drawing.layerCount > 0) {
      for (int layer = 0; layer < drawing.layerCount; ++layer) {
        const QString id = layerID(layer);
        painter.setOpacity(layerOpacity(layer));
        renderer.render(&painter, id, elementRect(renderer, id, target));
      }
    } else {
      renderer.render(&painter, target);
    }
  }
  // Tinting comes after all the layers, so their opacities remain as alpha.
  if (style.rendering == SymbolStyle::Rendering::monochrome) tint(image, style.primary);
  if (renderer.elementExists(QStringLiteral("knockout"))) {
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // DestinationOut erases the image wherever the knockout element is drawn; coming after the
    // tint, the hole stays transparent.
    painter.setCompositionMode(QPainter::CompositionMode_DestinationOut);
    const QString id = QStringLiteral("knockout");
    renderer.render(&painter, id, elementRect(renderer, id, target));
  }
  return image;
}

}  // namespace velloran
