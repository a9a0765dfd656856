#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Domain/AppID.hpp"
#include "Domain/HashCombine.hpp"
#include "Domain/UnicodeText.hpp"

namespace velloran {

// One tab of a browser, as the browser last reported it.
struct BrowserTab {
  // Which tab of which browser. Browsers number their tabs independently, so the same tab number
  // in two browsers names two different tabs.
  struct ID {
    // The browser's bundle identifier.
    AppID browser;
    std::int64_t tab = 0;

    friend bool operator==(const ID&, const ID&) = default;
  };

  ID id;
  // The browser's id of the window that holds the tab.
  std::int64_t windowID = 0;
  std::string title;
  // Image data of the tab's icon; absent when the browser gave none.
  std::optional<std::vector<std::uint8_t>> favicon = std::nullopt;
  // The browser reports the tab as playing sound.
  bool isAudible = false;

  friend bool operator==(const BrowserTab& a, const BrowserTab& b) {
    return a.id == b.id && a.windowID == b.windowID && textEquals(a.title, b.title) &&
           a.favicon == b.favicon && a.isAudible == b.isAudible;
  }
};

}  // namespace velloran

template <>
struct std::hash<velloran::BrowserTab::ID> {
  std::size_t operator()(const velloran::BrowserTab::ID& id) const {
    std::size_t seed = std::hash<velloran::AppID>{}(id.browser);
    velloran::hashCombine(seed, std::hash<std::int64_t>{}(id.tab));
    return seed;
  }
};

template <>
struct std::hash<velloran::BrowserTab> {
  std::size_t operator()(const velloran::BrowserTab& tab) const {
    std::size_t seed = std::hash<velloran::BrowserTab::ID>{}(tab.id);
    velloran::hashCombine(seed, std::hash<std::int64_t>{}(tab.windowID));
    velloran::hashCombine(seed, velloran::textHash(tab.title));
    // A presence mark keeps an absent icon apart from an empty one.
    if (tab.favicon) {
      velloran::hashCombine(seed, 1);
      const std::string_view bytes(reinterpret_cast<const char*>(tab.favicon->data()),
                                   tab.favicon->size());
      velloran::hashCombine(seed, std::hash<std::string_view>{}(bytes));
    } else {
      velloran::hashCombine(seed, 0);
    }
    velloran::hashCombine(seed, tab.isAudible ? 1 : 0);
    return seed;
  }
};
