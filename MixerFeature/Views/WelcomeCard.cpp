/*
 * Builds the first-run card as a vertical stack: title, texts, crash-report checkbox, privacy link
 * and dismiss button. Each control's clicks go to the owner's callbacks in actions_, and an action
 * is skipped while its callback is empty. The card keeps the crash-report value and privacy URL
 * last given through setState. The checkbox only mirrors that value and asks the owner to flip it,
 * and the privacy link does nothing until setState has supplied a URL.
 */
#include "MixerFeature/Views/WelcomeCard.hpp"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "MixerFeature/Views/AskOnClick.hpp"
#include "MixerFeature/Views/LinkButton.hpp"
#include "MixerFeature/Views/SymbolView.hpp"
#include "MixerFeature/ViewsStrings.hpp"
#include "Platform/Workspace/QtText.hpp"

namespace velloran {

WelcomeCard::WelcomeCard(QWidget* parent)
    : Card(parent),
      crashReports_(new QCheckBox(qt(ViewsStrings::crashReportsToggle()), this)),
      privacy_(new LinkButton(qt(ViewsStrings::privacyPolicy()), std::nullopt,
                              style::font(style::TextStyle::caption), this)),
      dismiss_(new QPushButton(qt(ViewsStrings::welcomeDismiss()), this)) {
  crashReports_->setObjectName(QStringLiteral("crashReportsCheckBox"));
  privacy_->setObjectName(QStringLiteral("privacyLink"));
  dismiss_->setObjectName(QStringLiteral("dismissButton"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
  layout->setSpacing(kStackSpacing);

  auto* title = wrappingText(ViewsStrings::welcomeTitle(), style::TextStyle::headline, false);
  auto* symbol = new SymbolView(Symbol::sliderHorizontal3, title->fontMetrics().height(), this);
  symbol->setSymbolStyle(SymbolStyle::monochrome(style::primary(palette())));
  layout->addLayout(symbolLabel(symbol, title));
  layout->addWidget(wrappingText(ViewsStrings::welcomeMessage(), style::TextStyle::callout, true));
  layout->addWidget(wrappingText(ViewsStrings::welcomeTabs(), style::TextStyle::callout, true));
  layout->addLayout(paddedTop(crashReports_, 4));
  layout->addWidget(
      wrappingText(ViewsStrings::welcomeCrashReportsNote(), style::TextStyle::caption, true));
  layout->addWidget(privacy_, 0, Qt::AlignLeft);
  dismiss_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  layout->addLayout(paddedTop(dismiss_, 4));

  // The box asks for the opposite of the owner's value, whatever it shows.
  askOnClick(
      crashReports_,
      [this](bool) {
        // Uses sendsCrashReports_ rather than the bool passed in. For example, with a stored value
        // of false, a click requests true whatever the box's checked state is.
        if (actions_.setSendsCrashReports) actions_.setSendsCrashReports(!sendsCrashReports_);
      },
      [this] { return sendsCrashReports_; });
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
  // Blocks the box's signals while it is set, so showing the owner's value emits none of the box's
  // signals.
  const QSignalBlocker blocker(crashReports_);
  crashReports_->setChecked(sendsCrashReports);
}

QWidget* WelcomeCard::firstFocus() const {
  return dismiss_;
}

}  // namespace velloran
