#pragma once

#include <QAbstractButton>
#include <QImage>

#include <optional>

namespace velloran {

// The icon of a row, which is also its mute button: the source's image (or, without one, the
// "globe" symbol), faded while muted with "speaker.slash.fill" at its bottom-trailing corner.
class MuteButton : public QAbstractButton {
 public:
  MuteButton(int iconSize, QWidget* parent = nullptr);

  // The image to show; none shows "globe".
  void setImage(std::optional<QImage> image);
  const std::optional<QImage>& image() const { return image_; }
  void setMuted(bool isMuted);
  bool isMuted() const { return isMuted_; }

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int iconSize_;
  std::optional<QImage> image_;
  bool isMuted_ = false;
};

}  // namespace velloran
