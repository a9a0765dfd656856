#include "MixerFeature/Views/MuteButton.hpp"

#include <QFontMetrics>
#include <QPainter>

#include "MixerFeature/Views/Styles.hpp"
#include "MixerFeature/Views/Symbol.hpp"

namespace velloran {

MuteButton::MuteButton(int iconSize, QWidget* parent)
    : QAbstractButton(parent), iconSize_(iconSize) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setCursor(Qt::ArrowCursor);
}

void MuteButton::setImage(std::optional<QImage> image) {
  image_ = std::move(image);
  update();
}

void MuteButton::setMuted(bool isMuted) {
  if (isMuted == isMuted_) return;
  isMuted_ = isMuted;
  update();
}

QSize MuteButton::sizeHint() const {
  return QSize(iconSize_, iconSize_);
}

void MuteButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF frame((width() - iconSize_) / 2.0, (height() - iconSize_) / 2.0, iconSize_,
                     iconSize_);
  painter.setOpacity(isMuted_ ? 0.4 : 1.0);
  if (image_) {
    // Stretched to the square, as the source gave it.
    painter.drawImage(frame, *image_);
  } else {
    painter.drawImage(frame.topLeft(),
                      renderSymbol(Symbol::globe, iconSize_, devicePixelRatioF(),
                                   SymbolStyle::monochrome(style::secondary(palette()))));
  }
  painter.setOpacity(1.0);
  if (isMuted_) {
    // As tall as a line of the caption 2 text style, beside either size of icon.
    const int side = QFontMetrics(style::font(style::TextStyle::caption2)).height();
    painter.drawImage(QPointF(frame.right() - side + 2, frame.bottom() - side + 2),
                      renderSymbol(Symbol::speakerSlashFill, side, devicePixelRatioF(),
                                   SymbolStyle::monochrome(style::secondary(palette()))));
  }
  if (hasFocus()) {
    // Inside the button, which is exactly as large as its icon (the window clips anything drawn
    // outside): a ring of the accent colour over the icon's edge, set off from the icon by a thin
    // line of the window's colour so it shows on an icon of any colour.
    const QRectF bounds = QRectF(rect());
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(palette().color(QPalette::Window), 1));
    painter.drawRoundedRect(bounds.adjusted(2.5, 2.5, -2.5, -2.5), 3, 3);
    painter.setPen(QPen(style::accent(palette()), 2));
    painter.drawRoundedRect(bounds.adjusted(1, 1, -1, -1), 4, 4);
  }
}

}  // namespace velloran
