#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velloran {

// The current user's preferred languages, most preferred first, as locale names without codeset
// or modifier ("de_DE.UTF-8@euro" gives "de_DE"). They come from the environment as the C library
// reads it: first the colon-separated list in LANGUAGE, then the message locale, the first set of
// LC_ALL, LC_MESSAGES and LANG. "C" and "POSIX" name no language. Read anew on every call, so a
// lookup always follows the current locale.
std::vector<std::string> preferredLanguages();

// The names of the localization folders ("<name>.lproj") to search, in order: for each preferred
// language its full name, the same with a hyphen ("de_DE", "de-DE"), then its language alone
// ("de"); then the bundle's development region ("en" when it names none); then "Base". Each name
// appears once.
std::vector<std::string> localizationSearchList(const std::vector<std::string>& languages,
                                                std::string_view developmentRegion);

}  // namespace velloran
