/*
 * Turns the locale environment variables into an ordered, duplicate-free list of language names,
 * and expands such a list into the folder names to search. Every name goes through appendOnce,
 * which drops empty names and names already listed, so each name keeps the place of its first
 * occurrence.
 */
#include "Platform/Foundation/PreferredLanguages.hpp"

#include <algorithm>
#include <cstdlib>

namespace velloran {
namespace {

// "de_DE.UTF-8@euro" -> "de_DE"; none for the C locale and for empty names.
std::string languageOfLocale(std::string_view locale) {
  // find_first_of gives npos when neither separator is present, and substr(0, npos) keeps the
  // whole name; an empty name stays empty, and appendOnce later drops it.
  locale = locale.substr(0, locale.find_first_of(".@"));
  if (locale == "C" || locale == "POSIX") return {};
  return std::string(locale);
}

std::string_view environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string_view() : std::string_view(value);
}

void appendOnce(std::vector<std::string>& list, std::string name) {
  // Dropping empty names here is what removes the C locale and empty LANGUAGE entries from every
  // list.
  if (name.empty() || std::find(list.begin(), list.end(), name) != list.end()) return;
  list.push_back(std::move(name));
}

}  // namespace

std::vector<std::string> preferredLanguages() {
  std::vector<std::string> languages;
  std::string_view list = environment("LANGUAGE");
  while (!list.empty()) {
    const auto colon = list.find(':');
    appendOnce(languages, languageOfLocale(list.substr(0, colon)));
    // After the last entry the colon is npos and the loop ends; "de::fr" yields "de", an empty
    // entry that is skipped, then "fr".
    list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const std::string_view locale = environment(name);
    if (locale.empty()) continue;
    appendOnce(languages, languageOfLocale(locale));
    // Only the first variable that is set counts, even when its locale is C and adds nothing:
    // LC_ALL=C hides LANG.
    break;
  }
  return languages;
}

std::vector<std::string> localizationSearchList(const std::vector<std::string>& languages,
                                                std::string_view developmentRegion) {
  std::vector<std::string> names;
  for (const std::string& language : languages) {
    appendOnce(names, language);
    std::string hyphenated = language;
    std::replace(hyphenated.begin(), hyphenated.end(), '_', '-');
    appendOnce(names, hyphenated);
    // For "de_DE" this adds "de"; for a name without a separator it repeats the name, which is
    // then dropped.
    appendOnce(names, language.substr(0, language.find_first_of("_-")));
  }
  appendOnce(names, developmentRegion.empty() ? std::string("en") : std::string(developmentRegion));
  appendOnce(names, "Base");
  return names;
}

}  // namespace velloran
