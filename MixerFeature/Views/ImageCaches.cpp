#include "MixerFeature/Views/ImageCaches.hpp"

#include <QBuffer>
#include <QGuiApplication>
#include <QImageReader>

#include <cmath>

#include "Platform/Workspace/Workspace.hpp"

namespace velloran {
namespace {

// The pixels an image drawn `side` device-independent pixels square needs on the densest screen:
// an image is cached at that size, since a cached image costs its pixels for as long as it is kept.
QSize drawnPixels(int side) {
  const int pixels = static_cast<int>(std::ceil(side * qGuiApp->devicePixelRatio()));
  return QSize(pixels, pixels);
}

// `image`, squeezed into `pixels` along each side that is longer (a row's icon is stretched to
// its square anyway).
QImage fitted(QImage image, QSize pixels) {
  if (image.width() <= pixels.width() && image.height() <= pixels.height()) return image;
  return image.scaled(image.size().boundedTo(pixels), Qt::IgnoreAspectRatio,
                      Qt::SmoothTransformation);
}

}  // namespace

ImageCache<QString>& appIconCache() {
  static ImageCache<QString> cache = makeImageCache<QString>(100);
  return cache;
}

ImageCache<QByteArray>& faviconCache() {
  static ImageCache<QByteArray> cache = makeImageCache<QByteArray>(200);
  return cache;
}

QImage appIcon(const URL& bundleURL) {
  const QString key = QString::fromStdString(bundleURL.absoluteString());
  if (auto cached = appIconCache().object(key)) return *cached;
  QImage icon = fitted(Workspace::shared().icon(bundleURL.path()), drawnPixels(kAppIconSide));
  appIconCache().setObject(key, icon);
  return icon;
}

std::optional<QImage> favicon(const std::vector<std::uint8_t>& bytes) {
  const QByteArray key(reinterpret_cast<const char*>(bytes.data()),
                       static_cast<qsizetype>(bytes.size()));
  if (auto cached = faviconCache().object(key)) return cached;
  QBuffer buffer;
  buffer.setData(key);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  const QSize pixels = drawnPixels(kFaviconSide);
  // Formats that can decode straight to a smaller size do so; the others are scaled once read.
  if (const QSize size = reader.size();
      size.isValid() && (size.width() > pixels.width() || size.height() > pixels.height())) {
    reader.setScaledSize(size.boundedTo(pixels));
  }
  QImage image = fitted(reader.read(), pixels);
  if (image.isNull()) return std::nullopt;
  faviconCache().setObject(key, image);
  return image;
}

}  // namespace velloran
