#pragma once

#include <unordered_map>
#include <vector>

#include "Domain/AppID.hpp"
#include "Domain/AudioApp.hpp"
#include "Domain/BrowserTab.hpp"
#include "Domain/BrowserTabList.hpp"
#include "Domain/Volume.hpp"

namespace velloran::MixerRules {

// Which sources become rows of the mixer. A source keeps its row while it plays sound or while its
// volume is adjusted, so a source the user turned down or muted stays on screen while it is quiet.
// Both functions are pure.

// The tabs that get a row: for each browser, its audible tabs and its tabs with an adjusted volume,
// in the browser's own order. A browser left without such a tab is not in the result at all.
BrowserTabMap visibleTabs(const BrowserTabMap& tabs,
                          const std::unordered_map<BrowserTab::ID, Volume>& tabVolumes);

// The applications that get a row, in row order: those that play, have an adjusted volume or have
// a visible tab (pass the result of visibleTabs). They are ordered by name as a file list is in the
// user's locale (case-insensitive first, digit runs by their numeric value), then by identity text
// in code-point order; entries that tie on both keep their given order.
std::vector<AudioApp> visibleApps(const std::vector<AudioApp>& apps,
                                  const std::unordered_map<AppID, Volume>& volumes,
                                  const BrowserTabMap& tabs);

}  // namespace velloran::MixerRules
