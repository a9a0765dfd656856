/*
 * Builds the update card: a download symbol beside a wrapping title, with a fixed-size button,
 * laid out in one row. The title's text arrives later through setVersion, and clicks reach the
 * owner through the callback given to setShowUpdate.
 */
#include "MixerFeature/Views/UpdateBanner.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

#include "MixerFeature/Views/SymbolView.hpp"
#include "MixerFeature/ViewsStrings.hpp"
#include "Platform/Workspace/QtText.hpp"

namespace velloran {

UpdateBanner::UpdateBanner(QWidget* parent)
    : Card(parent),
      title_(wrappingText({}, style::TextStyle::body, false)),
      show_(new QPushButton(qt(ViewsStrings::updateShow()), this)) {
  title_->setObjectName(QStringLiteral("title"));
  show_->setObjectName(QStringLiteral("showButton"));
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
  // Sized to the title font's line height so the symbol matches one line of text.
  auto* symbol = new SymbolView(Symbol::arrowDownCircleFill, title_->fontMetrics().height(), this);
  symbol->setSymbolStyle(SymbolStyle::palette(Qt::white, style::accent(palette())));
  layout->addLayout(symbolLabel(symbol, title_), 1);
  layout->addSpacing(8);
  show_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  layout->addWidget(show_, 0, Qt::AlignVCenter);
  // A click before setShowUpdate has supplied a callback does nothing.
  connect(show_, &QPushButton::clicked, this, [this] {
    if (showUpdate_) showUpdate_();
  });
}

void UpdateBanner::setVersion(const std::string& version) {
  title_->setText(qt(ViewsStrings::updateTitle(version)));
}

}  // namespace velloran
