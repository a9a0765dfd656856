/*
 * Builds and updates one mixer row for a sound source. The constructor lays out the mute icon, a
 * name line with a playing mark, a thousand-step slider and a fixed-width per cent label, and
 * turns clicks and slider moves into muteRequested and levelRequested. setState stores a state and
 * apply pushes it to every child. While the slider is held, apply leaves its position alone, and
 * the release reapplies the stored state. A muted row, or one whose parent is muted, greys its
 * slider and per cent; only the parent's mute fades the whole row.
 */
#include "MixerFeature/Views/SourceRow.hpp"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QSlider>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "MixerFeature/Views/Accessibility.hpp"
#include "MixerFeature/Views/ElidedLabel.hpp"
#include "MixerFeature/Views/Formatting.hpp"
#include "MixerFeature/Views/MuteButton.hpp"
#include "MixerFeature/Views/PlayingMark.hpp"
#include "MixerFeature/Views/Styles.hpp"
#include "MixerFeature/Views/TextImage.hpp"
#include "MixerFeature/ViewsStrings.hpp"
#include "Platform/Workspace/QtText.hpp"

namespace velloran {
namespace {

// The slider works in thousandths: fine enough for any drag, and one arrow key moves by 1 %.
constexpr int kSliderSteps = 1000;
// Fixed width of the per cent column in pixels, so the slider's length does not change with the
// text.
constexpr int kPercentWidth = 40;

// A label that draws every digit in a cell as wide as the font's widest digit, so that a number
// keeps its width as it changes and the column beside a moving slider does not jitter, whether
// or not the font's own digits are of one width. The text is one line, drawn as aligned.
class TabularDigitsLabel final : public QLabel {
 public:
  using QLabel::QLabel;

 protected:
  void paintEvent(QPaintEvent*) override {
    // Drawing goes through the TextImage member with the current text and foreground colour, and
    // drawDigits is handed to it as the drawing step.
    painted_.paint(*this, text(), palette().color(foregroundRole()),
                   [this](QPainter& painter) { drawDigits(painter); });
  }

 private:
  void drawDigits(QPainter& painter) const {
    const QFontMetricsF metrics(font());
    const QList<uint> characters = text().toUcs4();
    qreal digitWidth = 0;
    // First finds the widest of the ten digits; every digit then gets a cell at least that wide,
    // while other characters keep their own advance.
    for (char32_t digit = U'0'; digit <= U'9'; ++digit) {
      digitWidth = std::max(digitWidth, metrics.horizontalAdvance(QString::fromUcs4(&digit, 1)));
    }
    const auto cellWidth = [&](char32_t character) {
      const qreal own = metrics.horizontalAdvance(QString::fromUcs4(&character, 1));
      return QChar::isDigit(character) ? std::max(digitWidth, own) : own;
    };
    qreal width = 0;
    for (const uint character : characters) width += cellWidth(character);
    const QRectF area = contentsRect();
    qreal x = area.left();
    // Right alignment ends the text on the contents rectangle's last pixel column and centring
    // splits the spare width; otherwise the text starts at the left edge.
    if ((alignment() & Qt::AlignRight) != 0) x = area.right() + 1 - width;
    if ((alignment() & Qt::AlignHCenter) != 0) x = area.left() + (area.width() - width) / 2;
    // Centres one line's height in the area and puts the baseline one ascent below that line's
    // top.
    const qreal baseline = area.top() + (area.height() - metrics.height()) / 2 + metrics.ascent();
    for (const uint character : characters) {
      const char32_t code = character;
      const QString glyph = QString::fromUcs4(&code, 1);
      const qreal cell = cellWidth(code);
      // A digit sits in the middle of its cell.
      painter.drawText(QPointF(x + (cell - metrics.horizontalAdvance(glyph)) / 2, baseline), glyph);
      x += cell;
    }
  }

  TextImage painted_;
};

}  // namespace

SourceRow::SourceRow(int iconSize, int leadingPadding, QWidget* parent)
    : QWidget(parent),
      muteButton_(new MuteButton(iconSize, this)),
      nameLabel_(new ElidedLabel(this)),
      playingMark_(new PlayingMark(12, this)),
      slider_(new QSlider(Qt::Horizontal, this)),
      percentLabel_(new TabularDigitsLabel(this)),
      opacity_(new QGraphicsOpacityEffect(this)) {
  muteButton_->setObjectName(QStringLiteral("muteButton"));
  nameLabel_->setObjectName(QStringLiteral("nameLabel"));
  playingMark_->setObjectName(QStringLiteral("playingMark"));
  slider_->setObjectName(QStringLiteral("slider"));
  percentLabel_->setObjectName(QStringLiteral("percentLabel"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(leadingPadding, 0, 0, 0);
  row->setSpacing(10);
  row->addWidget(muteButton_, 0, Qt::AlignVCenter);

  auto* middle = new QVBoxLayout();
  middle->setSpacing(2);
  auto* title = new QHBoxLayout();
  title->setSpacing(4);
  nameLabel_->setFont(style::font(style::TextStyle::body));
  // Hidden from assistive tools because the slider carries the name as its accessible name.
  hideFromAccessibility(nameLabel_);
  title->addWidget(nameLabel_, 0, Qt::AlignVCenter);
  title->addWidget(playingMark_, 0, Qt::AlignVCenter);
  title->addStretch(1);
  middle->addLayout(title);

  slider_->setRange(0, kSliderSteps);
  slider_->setSingleStep(kSliderSteps / 100);
  // Page Up and Page Down move 100 steps, a tenth of the range.
  slider_->setPageStep(kSliderSteps / 10);
  slider_->setFocusPolicy(Qt::StrongFocus);
  slider_->setFixedHeight(16);
  // Before anything asks: assistive tools read the per cent the row shows, not the position.
  setAccessibleLevel(slider_, 0, QString(), QString());
  middle->addWidget(slider_);
  row->addLayout(middle, 1);

  percentLabel_->setFont(style::font(style::TextStyle::body));
  percentLabel_->setFixedWidth(kPercentWidth);
  percentLabel_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  percentLabel_->setTextFormat(Qt::PlainText);
  // Hidden from assistive tools because the slider reports the same per cent as its accessible
  // value.
  hideFromAccessibility(percentLabel_);
  row->addWidget(percentLabel_, 0, Qt::AlignVCenter);

  setPlainToolTip(playingMark_, qt(ViewsStrings::sourceRowPlaying()));
  setAccessibleImage(playingMark_, qt(ViewsStrings::sourceRowPlaying()));
  // Hidden until a state says the source is playing; apply sets its visibility on every call.
  playingMark_->hide();

  opacity_->setOpacity(0.5);
  // Installed but off; apply turns it on only while the parent is muted, and rowOpacity reports
  // 1.0 while it is off.
  opacity_->setEnabled(false);
  setGraphicsEffect(opacity_);

  connect(muteButton_, &QAbstractButton::clicked, this, [this] { Q_EMIT muteRequested(); });
  // Only user moves reach this, because apply blocks signals while it sets the value; each value
  // becomes a level from 0 to 1, e.g. 375 gives 0.375.
  connect(slider_, &QSlider::valueChanged, this,
          [this](int value) { Q_EMIT levelRequested(static_cast<double>(value) / kSliderSteps); });
  // While the pointer holds the slider, model updates leave it alone; on release it shows what
  // the model holds.
  connect(slider_, &QSlider::sliderReleased, this, [this] { apply(); });
}

void SourceRow::setState(const State& state) {
  // The first state is always applied, even if it equals a default State; after that, an unchanged
  // state skips apply.
  if (hasState_ && state == state_) return;
  state_ = state;
  hasState_ = true;
  apply();
}

void SourceRow::setIcon(std::optional<QImage> image) {
  muteButton_->setImage(std::move(image));
}

QString SourceRow::percentText() const {
  return percentLabel_->text();
}

bool SourceRow::showsPlayingMark() const {
  return !playingMark_->isHidden();
}

double SourceRow::rowOpacity() const {
  return opacity_->isEnabled() ? opacity_->opacity() : 1.0;
}

void SourceRow::apply() {
  const bool isMuted = state_.volume.isMuted();
  // The row's own mute and a muted parent look the same on the slider and per cent label; only the
  // parent's mute fades the row.
  const bool looksSilenced = isMuted || state_.isSilencedAbove;
  const QString name = qt(state_.name);
  const QString percent = qt(velloran::percentText(state_.volume.level()));

  opacity_->setEnabled(state_.isSilencedAbove);

  muteButton_->setMuted(isMuted);
  const QString muteText = qt(isMuted ? ViewsStrings::sourceRowUnmute(state_.name)
                                      : ViewsStrings::sourceRowMute(state_.name));
  setPlainToolTip(muteButton_, muteText);
  muteButton_->setAccessibleName(muteText);

  nameLabel_->setText(name);
  playingMark_->setVisible(state_.isPlaying);
  playingMark_->setSymbolStyle(SymbolStyle::monochrome(style::secondary(palette())));

  // The held slider keeps the pointer's position; the blocker stops setValue from echoing back as
  // levelRequested. Example: level 0.4567 rounds to 457.
  if (!slider_->isSliderDown()) {
    const QSignalBlocker blocker(slider_);
    slider_->setValue(static_cast<int>(std::lround(state_.volume.level() * kSliderSteps)));
  }
  // The slider starts from the row's palette on every apply, so leaving silence restores the
  // normal highlight.
  QPalette sliderPalette = palette();
  if (looksSilenced) {
    // Opaque, since a slider's groove is drawn with shades of this colour.
    sliderPalette.setColor(
        QPalette::Highlight,
        style::composite(style::secondary(palette()), palette().color(QPalette::Window)));
  }
  slider_->setPalette(sliderPalette);
  slider_->setAccessibleName(name);
  const QString valueText =
      looksSilenced ? qt(ViewsStrings::sourceRowMuted(percent.toStdString())) : percent;
  // The accessible value is the level in whole per cent (0.456 gives 46); when silenced the text
  // says muted, and only then is it also passed as the last argument.
  setAccessibleLevel(slider_, static_cast<int>(std::nearbyint(state_.volume.level() * 100)),
                     valueText, looksSilenced ? valueText : QString());

  percentLabel_->setText(percent);
  QPalette percentPalette = percentLabel_->palette();
  // Tertiary when silenced, secondary otherwise; both are alpha shades of the window text colour.
  percentPalette.setColor(QPalette::WindowText,
                          looksSilenced ? style::tertiary(palette()) : style::secondary(palette()));
  percentLabel_->setPalette(percentPalette);
}

}  // namespace velloran
