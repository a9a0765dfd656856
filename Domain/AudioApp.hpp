#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "Domain/AppID.hpp"
#include "Domain/HashCombine.hpp"
#include "Domain/UnicodeText.hpp"
#include "Platform/Foundation/URL.hpp"

namespace velloran {

// An application that owns audio processes, as one snapshot; a change of any field, the playing
// state alone included, makes a new snapshot differ from the old one.
struct AudioApp {
  AppID id;
  std::string name;
  // The application's bundle folder; the views take its icon from there.
  URL bundleURL;
  // Some audio process of the application is running output.
  bool isPlaying = false;

  friend bool operator==(const AudioApp& a, const AudioApp& b) {
    return a.id == b.id && textEquals(a.name, b.name) && a.bundleURL == b.bundleURL &&
           a.isPlaying == b.isPlaying;
  }
};

}  // namespace velloran

template <>
struct std::hash<velloran::AudioApp> {
  std::size_t operator()(const velloran::AudioApp& app) const {
    std::size_t seed = std::hash<velloran::AppID>{}(app.id);
    velloran::hashCombine(seed, velloran::textHash(app.name));
    velloran::hashCombine(seed, std::hash<velloran::URL>{}(app.bundleURL));
    velloran::hashCombine(seed, app.isPlaying ? 1 : 0);
    return seed;
  }
};
