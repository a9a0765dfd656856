#pragma once

#include "Platform/Foundation/URL.hpp"

namespace velloran {

// The user's folders, as folder URLs. Read from the environment on every call; nothing is
// created. Environment values that are empty or not absolute paths are ignored, as the XDG base
// directory rules say.
class Folders {
 public:
  Folders() = delete;

  // $HOME, else the home folder of the user database entry for this user, else "/".
  static URL homeDirectory();
  // Where applications keep their support files: $XDG_DATA_HOME, else ~/.local/share.
  static URL applicationSupportDirectory();
  // Where applications keep files they can make again: $XDG_CACHE_HOME, else ~/.cache.
  static URL cachesDirectory();
  // The user's configuration folder: $XDG_CONFIG_HOME, else ~/.config.
  static URL configurationDirectory();
  // The user-defaults folder: "velloran-defaults" inside $XDG_CONFIG_HOME, else inside ~/.config.
  static URL userDefaultsDirectory();
};

}  // namespace velloran
