#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Tests/Support/TestSupport.hpp"

namespace velloran::testsupport {

// Sets the locale variables (LANGUAGE, LC_ALL, LC_MESSAGES, LANG) to the given values and unsets
// the others, so that the user's own locale never leaks into a test; restores them afterwards.
class LocaleEnvironment {
 public:
  using Values = std::vector<std::pair<std::string, std::string>>;

  explicit LocaleEnvironment(const Values& values = {}) {
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
      std::optional<std::string> value;
      for (const auto& [key, text] : values) {
        if (key == name) value = text;
      }
      variables_.push_back(std::make_unique<ScopedEnvironment>(name, value));
    }
  }
  // Only LANGUAGE, set to `languages` (a colon-separated list).
  static LocaleEnvironment languages(const std::string& languages) {
    return LocaleEnvironment({{"LANGUAGE", languages}});
  }

 private:
  std::vector<std::unique_ptr<ScopedEnvironment>> variables_;
};

}  // namespace velloran::testsupport
