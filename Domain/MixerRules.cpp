#include "Domain/MixerRules.hpp"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "Domain/UnicodeText.hpp"

namespace velloran::MixerRules {
namespace {

template <typename Key>
bool isAdjusted(const std::unordered_map<Key, Volume>& volumes, const Key& key) {
  const auto found = volumes.find(key);
  return found != volumes.end() && !found->second.isUnity();
}

// A collator that orders names as a file list: the user's locale, digit runs by numeric value,
// letters before case and width, and a final comparison that keeps texts differing only in case,
// width or ignorable characters apart, so only equal texts compare the same.
std::unique_ptr<icu::Collator> makeNameCollator() {
  icu::Locale locale = icu::Locale::getDefault();
  // The C locale makes ICU pick "en_US_POSIX", whose ordering is ASCII order, capitals before every
  // lower-case letter. That locale states no language preference, so use the root ordering.
  if (std::strcmp(locale.getBaseName(), "en_US_POSIX") == 0) locale = icu::Locale::getRoot();
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(locale, status));
  if (U_FAILURE(status) || collator == nullptr) return nullptr;
  collator->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
  collator->setStrength(icu::Collator::IDENTICAL);
  if (U_FAILURE(status)) return nullptr;
  return collator;
}

// A byte string whose order is the collator's order of `text`; without a collator, the composed
// text itself, whose byte order is code-point order.
std::string nameKey(const icu::Collator* collator, std::string_view text) {
  if (collator == nullptr) return canonicalText(text);
  const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  const int32_t length = collator->getSortKey(unicode, nullptr, 0);
  std::string key(static_cast<std::size_t>(length), '\0');
  collator->getSortKey(unicode, reinterpret_cast<uint8_t*>(key.data()), length);
  return key;
}

}  // namespace

BrowserTabMap visibleTabs(const BrowserTabMap& tabs,
                          const std::unordered_map<BrowserTab::ID, Volume>& tabVolumes) {
  BrowserTabMap visible;
  for (const auto& [browser, browserTabs] : tabs) {
    std::vector<BrowserTab> kept;
    for (const BrowserTab& tab : browserTabs) {
      if (tab.isAudible || isAdjusted(tabVolumes, tab.id)) kept.push_back(tab);
    }
    if (!kept.empty()) visible.emplace(browser, std::move(kept));
  }
  return visible;
}

std::vector<AudioApp> visibleApps(const std::vector<AudioApp>& apps,
                                  const std::unordered_map<AppID, Volume>& volumes,
                                  const BrowserTabMap& tabs) {
  std::vector<const AudioApp*> kept;
  for (const AudioApp& app : apps) {
    const auto appTabs = tabs.find(app.id);
    if (app.isPlaying || isAdjusted(volumes, app.id) ||
        (appTabs != tabs.end() && !appTabs->second.empty())) {
      kept.push_back(&app);
    }
  }

  // One collator for the whole call; each name and identity is turned into its key once.
  const std::unique_ptr<icu::Collator> collator = makeNameCollator();
  struct Entry {
    std::string name;
    std::string id;
    const AudioApp* app;
  };
  std::vector<Entry> entries;
  entries.reserve(kept.size());
  for (const AudioApp* app : kept) {
    entries.push_back({nameKey(collator.get(), app->name), canonicalText(app->id.rawValue()), app});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.name != b.name) return a.name < b.name;
    return a.id < b.id;
  });

  std::vector<AudioApp> result;
  result.reserve(entries.size());
  for (const Entry& entry : entries) result.push_back(*entry.app);
  return result;
}

}  // namespace velloran::MixerRules
