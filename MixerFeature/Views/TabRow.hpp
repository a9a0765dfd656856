#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "Domain/BrowserTab.hpp"
#include "Domain/Volume.hpp"
#include "MixerFeature/Views/SourceRow.hpp"

namespace velloran {

// A tab's row: its title (or "tabRowUntitled"), its favicon at 16 pixels (or "globe"), indented
// 12 pixels, silenced while its browser is muted. Named "tabRow:<browser's identifier>:<tab>"
// once it shows a tab.
class TabRow : public SourceRow {
 public:
  explicit TabRow(QWidget* parent = nullptr);
  void setTab(const BrowserTab& tab, Volume volume, bool isBrowserMuted);

 private:
  bool hasIcon_ = false;
  std::optional<std::vector<std::uint8_t>> iconBytes_;
};

}  // namespace velloran
