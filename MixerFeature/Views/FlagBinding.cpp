/*
 * Builds a FlagBinding over one key of the user defaults.
 */
#include "MixerFeature/Views/FlagBinding.hpp"

#include <string_view>

#include "Platform/Foundation/UserDefaults.hpp"

namespace velloran {

FlagBinding storedFlag(std::shared_ptr<UserDefaults> defaults, std::string key) {
  return {
      .get = [defaults, key] { return defaults->boolForKey(key); },
      .set = [defaults, key](bool value) { defaults->set(PlistValue(value), key); },
      .observe =
          [defaults, key](std::function<void()> action) {
            // The observer is told of every changed key, so the action runs only for this one; the
            // defaults' token is passed back as it is.
            return defaults->observe([key, action = std::move(action)](std::string_view changed) {
              if (changed == key) action();
            });
          },
  };
}

}  // namespace velloran
