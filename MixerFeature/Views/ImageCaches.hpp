#pragma once

#include <QByteArray>
#include <QCache>
#include <QImage>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

#include "Platform/Foundation/URL.hpp"

namespace velloran {

// A cache of images that keeps at most `countLimit` entries; beyond that the least recently used
// entry goes. Main thread only.
template <class Key>
class ImageCache {
 public:
  explicit ImageCache(int countLimit) : cache_(countLimit) {}

  // The cached image, or none.
  std::optional<QImage> object(const Key& key) const {
    if (const QImage* image = cache_.object(key)) return *image;
    return std::nullopt;
  }
  void setObject(const Key& key, const QImage& image) { cache_.insert(key, new QImage(image), 1); }
  int count() const { return static_cast<int>(cache_.count()); }
  int countLimit() const { return static_cast<int>(cache_.maxCost()); }
  void removeAllObjects() { cache_.clear(); }

 private:
  QCache<Key, QImage> cache_;
};

template <class Key>
ImageCache<Key> makeImageCache(int countLimit) {
  return ImageCache<Key>(countLimit);
}

// The sides, in device-independent pixels, that application icons and favicons are drawn at.
inline constexpr int kAppIconSide = 28;
inline constexpr int kFaviconSide = 16;

// Application icons by the bundle's URL (its absolute string), at most 100.
ImageCache<QString>& appIconCache();
// Decoded favicons by their bytes, compared by content, at most 200.
ImageCache<QByteArray>& faviconCache();

// The icon of the application bundle at `bundleURL`, from the workspace the first time and from
// the cache afterwards, no larger than it is drawn on the densest screen. Never null.
QImage appIcon(const URL& bundleURL);

// The favicon that `bytes` encode as a PNG image, decoded no larger than it is drawn on the
// densest screen, whatever size the bytes give; none when they are no PNG image, declare one
// larger than 4096 pixels along a side or don't decode, in which case nothing is cached and the
// bytes are tried again next time.
std::optional<QImage> favicon(const std::vector<std::uint8_t>& bytes);

}  // namespace velloran
