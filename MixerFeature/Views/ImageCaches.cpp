#include "MixerFeature/Views/ImageCaches.hpp"

#include "Platform/Workspace/Workspace.hpp"

namespace velloran {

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
  QImage icon = Workspace::shared().icon(bundleURL.path());
  appIconCache().setObject(key, icon);
  return icon;
}

std::optional<QImage> favicon(const std::vector<std::uint8_t>& bytes) {
  const QByteArray key(reinterpret_cast<const char*>(bytes.data()),
                       static_cast<qsizetype>(bytes.size()));
  if (auto cached = faviconCache().object(key)) return cached;
  QImage image = QImage::fromData(key);
  if (image.isNull()) return std::nullopt;
  faviconCache().setObject(key, image);
  return image;
}

}  // namespace velloran
