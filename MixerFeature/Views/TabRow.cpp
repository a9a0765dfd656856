/*
 * Fills a SourceRow from a browser tab. It names the row once and sets its icon again only when
 * the tab's favicon bytes change.
 */
#include "MixerFeature/Views/TabRow.hpp"

#include <string>

#include "MixerFeature/Views/ImageCaches.hpp"
#include "MixerFeature/ViewsStrings.hpp"
#include "Platform/Workspace/QtText.hpp"

namespace velloran {

TabRow::TabRow(QWidget* parent) : SourceRow(kFaviconSide, 12, parent) {}

void TabRow::setTab(const BrowserTab& tab, Volume volume, bool isBrowserMuted) {
  // A row shows one tab for life.
  if (objectName().isEmpty()) {
    setObjectName(qt("tabRow:" + tab.id.browser.rawValue() + ":" + std::to_string(tab.id.tab)));
  }
  setState({tab.title.empty() ? ViewsStrings::tabRowUntitled() : tab.title, tab.isAudible, volume,
            isBrowserMuted});
  // The first call always sets an icon, even when the tab has none. Later calls compare the bytes,
  // so an unchanged favicon is not decoded again.
  if (!hasIcon_ || iconBytes_ != tab.favicon) {
    hasIcon_ = true;
    iconBytes_ = tab.favicon;
    setIcon(tab.favicon ? favicon(*tab.favicon) : std::nullopt);
  }
}

}  // namespace velloran
