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

// The format of every favicon: the browser link takes a favicon only as a PNG data URL.
constexpr const char* kFaviconFormat = "png";
// A favicon declared larger than this along either side is not decoded. 64 KiB of PNG data,
// the most the link takes, can't fill much more, and whatever is read is drawn at 16 pixels.
constexpr int kMaximumFaviconSide = 4096;
// What decoding one may allocate: the largest favicon's pixels at four bytes each.
constexpr int kFaviconAllocationMegabytes = kMaximumFaviconSide * kMaximumFaviconSide * 4 >> 20;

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
  // Read as the format the data URL names, and as nothing else: guessed from the content, the
  // bytes could be decoded as SVG, whose renderer loads the files an SVG document refers to.
  QImageReader reader(&buffer, kFaviconFormat);
  reader.setAutoDetectImageFormat(false);
  // The handler's own check of the content: a PNG begins with its signature.
  if (!reader.canRead()) return std::nullopt;
  const QSize size = reader.size();
  if (!size.isValid() || size.width() > kMaximumFaviconSide ||
      size.height() > kMaximumFaviconSide) {
    return std::nullopt;
  }
  reader.setAllocationLimit(kFaviconAllocationMegabytes);
  const QSize pixels = drawnPixels(kFaviconSide);
  // Formats that can decode straight to a smaller size do so; the others are scaled once read.
  if (size.width() > pixels.width() || size.height() > pixels.height()) {
    reader.setScaledSize(size.boundedTo(pixels));
  }
  QImage image = fitted(reader.read(), pixels);
  if (image.isNull()) return std::nullopt;
  faviconCache().setObject(key, image);
  return image;
}

}  // namespace velloran
