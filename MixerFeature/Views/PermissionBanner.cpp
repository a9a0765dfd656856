/*
 * Builds the banner for denied audio capture: a headline with a warning symbol, a wrapping
 * message, and a button that opens the audio-capture privacy settings through the open-URL action
 * given by setOpenURL.
 */
#include "MixerFeature/Views/PermissionBanner.hpp"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "MixerFeature/Views/SymbolView.hpp"
#include "MixerFeature/ViewsStrings.hpp"
#include "Platform/Workspace/QtText.hpp"

namespace velloran {

PermissionBanner::PermissionBanner(QWidget* parent)
    : Card(parent),
      openSettings_(new QPushButton(qt(ViewsStrings::permissionOpenSettings()), this)) {
  openSettings_->setObjectName(QStringLiteral("openSettingsButton"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
  layout->setSpacing(kStackSpacing);
  auto* title = wrappingText(ViewsStrings::permissionTitle(), style::TextStyle::headline, false);
  // The symbol's side is the headline's line height, so it matches the title in any font.
  auto* symbol =
      new SymbolView(Symbol::exclamationmarkTriangleFill, title->fontMetrics().height(), this);
  symbol->setSymbolStyle(SymbolStyle::multicolour());
  layout->addLayout(symbolLabel(symbol, title));
  layout->addWidget(
      wrappingText(ViewsStrings::permissionMessage(), style::TextStyle::callout, true));
  openSettings_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  layout->addWidget(openSettings_, 0, Qt::AlignLeft);
  // The action is read at click time, so setOpenURL may come after construction; without an action
  // the click does nothing.
  connect(openSettings_, &QPushButton::clicked, this, [this] {
    if (openURL_) openURL_(privacySettingsURL());
  });
}

const URL& PermissionBanner::privacySettingsURL() {
  // Parsed on the first call and kept, so every call returns the same object.
  static const URL url =
      *URL::parse("x-apple.systempreferences:com.apple.preference.security?Privacy_AudioCapture");
  return url;
}

}  // namespace velloran
