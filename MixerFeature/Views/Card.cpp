#include "MixerFeature/Views/Card.hpp"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "MixerFeature/Views/Styles.hpp"
#include "MixerFeature/ViewsStrings.hpp"
#include "Platform/Workspace/QtText.hpp"
#include "Platform/Workspace/Workspace.hpp"

namespace velloran {
namespace {

constexpr int kCardPadding = 10;
constexpr qreal kCardRadius = 8;
constexpr int kStackSpacing = 6;

QLabel* wrappingText(const std::string& text, style::TextStyle textStyle, bool isSecondary,
                     QWidget* parent) {
  auto* label = new QLabel(qt(text), parent);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  label->setFont(style::font(textStyle));
  // Preferred, not Minimum: a wrapping label's own size hint assumes a narrower, taller shape,
  // and the layout would keep that height as the least the label may have.
  // The height follows the width: a policy set after the wrap would drop that.
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  label->setSizePolicy(policy);
  if (isSecondary) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, style::secondary(palette));
    label->setPalette(palette);
  }
  return label;
}

// A label: a symbol before a title that wraps.
QHBoxLayout* symbolLabel(SymbolView* symbol, QLabel* title) {
  auto* layout = new QHBoxLayout();
  layout->setSpacing(6);
  layout->addWidget(symbol, 0, Qt::AlignTop);
  layout->addWidget(title, 1);
  return layout;
}

// A layout that adds `top` pixels above its one widget.
QVBoxLayout* paddedTop(QWidget* widget, int top) {
  auto* layout = new QVBoxLayout();
  layout->setContentsMargins(0, top, 0, 0);
  layout->addWidget(widget, 0, Qt::AlignLeft);
  return layout;
}

}  // namespace

LinkButton::LinkButton(const QString& text, std::optional<Symbol> symbol, const QFont& font,
                       QWidget* parent)
    : QAbstractButton(parent), symbol_(symbol) {
  setText(text);
  setFont(font);
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

int LinkButton::symbolSide() const {
  return symbol_ ? fontMetrics().height() : 0;
}

QSize LinkButton::sizeHint() const {
  const int gap = symbol_ ? 4 : 0;
  return QSize(symbolSide() + gap + fontMetrics().horizontalAdvance(text()) + 2,
               fontMetrics().height() + 2);
}

void LinkButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QColor color = style::accent(palette());
  int x = 1;
  if (symbol_) {
    const int side = symbolSide();
    painter.drawImage(
        QPointF(x, (height() - side) / 2.0),
        renderSymbol(*symbol_, side, devicePixelRatioF(), SymbolStyle::monochrome(color)));
    x += side + 4;
  }
  QFont font = this->font();
  font.setUnderline(underMouse() || hasFocus());
  painter.setFont(font);
  painter.setPen(color);
  painter.drawText(QRect(x, 0, width() - x, height()), Qt::AlignLeft | Qt::AlignVCenter, text());
}

Card::Card(QWidget* parent) : QWidget(parent) {}

void Card::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  path.addRoundedRect(QRectF(rect()), kCardRadius, kCardRadius);
  painter.fillPath(path, style::quaternaryFill(palette()));
}

UpdateBanner::UpdateBanner(QWidget* parent)
    : Card(parent),
      title_(wrappingText({}, style::TextStyle::body, false, this)),
      show_(new QPushButton(qt(ViewsStrings::updateShow()), this)) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(kCardPadding, kCardPadding, kCardPadding, kCardPadding);
  auto* symbol = new SymbolView(Symbol::arrowDownCircleFill, title_->fontMetrics().height(), this);
  symbol->setSymbolStyle(SymbolStyle::palette(Qt::white, style::accent(palette())));
  layout->addLayout(symbolLabel(symbol, title_), 1);
  layout->addSpacing(8);
  show_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  layout->addWidget(show_, 0, Qt::AlignVCenter);
  connect(show_, &QPushButton::clicked, this, [this] {
    if (showUpdate_) showUpdate_();
  });
}

void UpdateBanner::setVersion(const std::string& version) {
  title_->setText(qt(ViewsStrings::updateTitle(version)));
}

WelcomeCard::WelcomeCard(QWidget* parent)
    : Card(parent),
      crashReports_(new QCheckBox(qt(ViewsStrings::crashReportsToggle()), this)),
      privacy_(new LinkButton(qt(ViewsStrings::privacyPolicy()), std::nullopt,
                              style::font(style::TextStyle::caption), this)),
      dismiss_(new QPushButton(qt(ViewsStrings::welcomeDismiss()), this)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(kCardPadding, kCardPadding, kCardPadding, kCardPadding);
  layout->setSpacing(kStackSpacing);

  auto* title = wrappingText(ViewsStrings::welcomeTitle(), style::TextStyle::headline, false, this);
  auto* symbol = new SymbolView(Symbol::sliderHorizontal3, title->fontMetrics().height(), this);
  symbol->setSymbolStyle(SymbolStyle::monochrome(style::primary(palette())));
  layout->addLayout(symbolLabel(symbol, title));
  layout->addWidget(
      wrappingText(ViewsStrings::welcomeMessage(), style::TextStyle::callout, true, this));
  layout->addWidget(
      wrappingText(ViewsStrings::welcomeTabs(), style::TextStyle::callout, true, this));
  layout->addLayout(paddedTop(crashReports_, 4));
  layout->addWidget(
      wrappingText(ViewsStrings::welcomeCrashReportsNote(), style::TextStyle::caption, true, this));
  layout->addWidget(privacy_, 0, Qt::AlignLeft);
  dismiss_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  layout->addLayout(paddedTop(dismiss_, 4));

  connect(crashReports_, &QCheckBox::clicked, this, [this] {
    // The box asks for the opposite of what it shows and goes back to the owner's value; it
    // follows only when the owner's value changes (the owner's redraw comes first).
    if (actions_.setSendsCrashReports) actions_.setSendsCrashReports(!sendsCrashReports_);
    QTimer::singleShot(0, this, [this] {
      const QSignalBlocker blocker(crashReports_);
      crashReports_->setChecked(sendsCrashReports_);
    });
  });
  connect(privacy_, &QAbstractButton::clicked, this, [this] {
    if (actions_.openURL && privacyPolicyURL_) actions_.openURL(*privacyPolicyURL_);
  });
  connect(dismiss_, &QPushButton::clicked, this, [this] {
    if (actions_.dismiss) actions_.dismiss();
  });
}

void WelcomeCard::setState(bool sendsCrashReports, const URL& privacyPolicyURL) {
  sendsCrashReports_ = sendsCrashReports;
  privacyPolicyURL_ = privacyPolicyURL;
  const QSignalBlocker blocker(crashReports_);
  crashReports_->setChecked(sendsCrashReports);
}

PermissionBanner::PermissionBanner(QWidget* parent)
    : Card(parent),
      openSettings_(new QPushButton(qt(ViewsStrings::permissionOpenSettings()), this)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(kCardPadding, kCardPadding, kCardPadding, kCardPadding);
  layout->setSpacing(kStackSpacing);
  auto* title =
      wrappingText(ViewsStrings::permissionTitle(), style::TextStyle::headline, false, this);
  auto* symbol =
      new SymbolView(Symbol::exclamationmarkTriangleFill, title->fontMetrics().height(), this);
  symbol->setSymbolStyle(SymbolStyle::multicolour());
  layout->addLayout(symbolLabel(symbol, title));
  layout->addWidget(
      wrappingText(ViewsStrings::permissionMessage(), style::TextStyle::callout, true, this));
  openSettings_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  layout->addWidget(openSettings_, 0, Qt::AlignLeft);
  connect(openSettings_, &QPushButton::clicked, this, [this] {
    if (openURL_) openURL_(privacySettingsURL());
  });
}

const URL& PermissionBanner::privacySettingsURL() {
  static const URL url =
      *URL::parse("x-apple.systempreferences:com.apple.preference.security?Privacy_AudioCapture");
  return url;
}

ExtensionInvitation::ExtensionInvitation(QWidget* parent)
    : QWidget(parent),
      link_(new LinkButton(qt(ViewsStrings::extensionInvitation()), Symbol::puzzlepieceExtension,
                           style::font(style::TextStyle::callout), this)) {
  auto* layout = new QHBoxLayout(this);
  // The 28-pixel application icon and the row's 10-pixel spacing: the link starts under the
  // browser's name.
  layout->setContentsMargins(38, 0, 0, 0);
  layout->addWidget(link_, 0, Qt::AlignLeft);
  link_->setToolTip(qt(ViewsStrings::extensionInvitationHelp()));
  connect(link_, &QAbstractButton::clicked, this, [this] {
    if (!browser_ || !page_) return;
    Workspace::shared().open({*page_}, browser_->bundleURL, Workspace::OpenConfiguration{});
  });
}

void ExtensionInvitation::setState(const AudioApp& browser, const URL& page) {
  browser_ = browser;
  page_ = page;
  link_->setAccessibleName(qt(ViewsStrings::extensionInvitationAccessibility(browser.name)));
}

}  // namespace velloran
