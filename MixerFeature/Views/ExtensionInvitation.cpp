/*
 * Builds a link indented under a browser's row. Once setState gives it a browser and a page, a
 * click opens that page with that browser's bundle through the shared workspace.
 */
#include "MixerFeature/Views/ExtensionInvitation.hpp"

#include <QHBoxLayout>

#include "MixerFeature/Views/LinkButton.hpp"
#include "MixerFeature/Views/Styles.hpp"
#include "MixerFeature/ViewsStrings.hpp"
#include "Platform/Workspace/QtText.hpp"
#include "Platform/Workspace/Workspace.hpp"

namespace velloran {

ExtensionInvitation::ExtensionInvitation(QWidget* parent)
    : QWidget(parent),
      link_(new LinkButton(qt(ViewsStrings::extensionInvitation()), Symbol::puzzlepieceExtension,
                           style::font(style::TextStyle::callout), this)) {
  link_->setObjectName(QStringLiteral("link"));
  auto* layout = new QHBoxLayout(this);
  // The 28-pixel application icon and the row's 10-pixel spacing: the link starts under the
  // browser's name.
  layout->setContentsMargins(38, 0, 0, 0);
  layout->addWidget(link_, 0, Qt::AlignLeft);
  link_->setToolTip(qt(ViewsStrings::extensionInvitationHelp()));
  connect(link_, &QAbstractButton::clicked, this, [this] {
    // Before setState has run there is nothing to open, so a click does nothing.
    if (!browser_ || !page_) return;
    Workspace::shared().open({*page_}, browser_->bundleURL, Workspace::OpenConfiguration{});
  });
}

void ExtensionInvitation::setState(const AudioApp& browser, const URL& page) {
  // The name is set only for the first browser; later calls keep it even if the browser differs.
  if (!browser_) setObjectName(qt("invitation:" + browser.id.rawValue()));
  browser_ = browser;
  page_ = page;
  link_->setAccessibleName(qt(ViewsStrings::extensionInvitationAccessibility(browser.name)));
}

}  // namespace velloran
