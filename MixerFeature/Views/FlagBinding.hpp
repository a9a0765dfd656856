#pragma once

#include <functional>
#include <memory>
#include <string>

namespace velloran {

class UserDefaults;

// A stored Boolean that a view reads on every redraw and may set.
struct FlagBinding {
  std::function<bool()> get;
  std::function<void(bool)> set;
  // Calls the given action after each change of the stored value, made here or elsewhere, while
  // the returned token is held; absent when the value changes only through `set`.
  std::function<std::shared_ptr<void>(std::function<void()>)> observe;
};

// A flag kept under `key` in `defaults`; false while absent.
FlagBinding storedFlag(std::shared_ptr<UserDefaults> defaults, std::string key);

}  // namespace velloran
