/*
 * Draws one line of text cut to the label's width. The uncut width and the cut text are cached per
 * font, and the cut text per width too, so layout passes and repaints don't measure again.
 */
#include "MixerFeature/Views/ElidedLabel.hpp"

#include <QPainter>

#include "Platform/Workspace/QtText.hpp"

namespace velloran {

ElidedLabel::ElidedLabel(QWidget* parent) : QWidget(parent) {
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void ElidedLabel::setText(const QString& text) {
  if (text == text_) return;
  const int oldWidth = textWidth();
  text_ = text;
  hasTextWidth_ = false;
  // Clearing both caches makes the next textWidth and shownText measure the new text; -1 never
  // equals a real width.
  elidedWidth_ = -1;
  setToolTip(plainToolTip(text));
  // Only a new width moves what sits beside the label; the height is the font's.
  if (textWidth() != oldWidth) updateGeometry();
  update();
}

int ElidedLabel::textWidth() const {
  if (!hasTextWidth_ || textWidthFont_ != font()) {
    textWidth_ = fontMetrics().boundingRect(QRect(), Qt::TextSingleLine, text_).width();
    textWidthFont_ = font();
    hasTextWidth_ = true;
  }
  return textWidth_;
}

QString ElidedLabel::shownText() const {
  // Cut again only when the width or font changed since the last cut: a resize from 120 to 80
  // pixels cuts anew, while a repaint at 80 reuses the cached text.
  if (elidedWidth_ != width() || elidedFont_ != font()) {
    elided_ = fontMetrics().elidedText(text_, Qt::ElideRight, width(), Qt::TextSingleLine);
    elidedWidth_ = width();
    elidedFont_ = font();
  }
  return elided_;
}

QSize ElidedLabel::sizeHint() const {
  return QSize(textWidth(), fontMetrics().height());
}

QSize ElidedLabel::minimumSizeHint() const {
  return QSize(0, fontMetrics().height());
}

void ElidedLabel::paintEvent(QPaintEvent*) {
  const QString shown = shownText();
  painted_.paint(*this, shown, palette().color(QPalette::WindowText), [&](QPainter& painter) {
    painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shown);
  });
}

}  // namespace velloran
