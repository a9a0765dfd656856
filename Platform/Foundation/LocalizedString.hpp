#pragma once

#include <string>
#include <string_view>

#include "Platform/Foundation/Bundle.hpp"

namespace velloran {

// The text of `key` in the string table `table` of `bundle`, in the current user's language:
// "<resources>/<language>.lproj/<table>.strings", where <resources> is the bundle's resource
// folder (its own folder for a flat bundle that has none) and the languages are tried in the order
// of localizationSearchList over preferredLanguages() and the bundle's "CFBundleDevelopmentRegion".
// The first of those folders that holds the table decides: when that table has no entry for the
// key (or cannot be parsed), the result is `defaultValue`; so it is when no folder holds the table.
//
// Each table file is read and parsed once per process, on first use, and kept, as is the finding
// that a file is absent: files added or changed later are not seen. Safe to call from any thread.
std::string localizedString(std::string_view key, std::string_view table, const Bundle& bundle,
                            std::string_view defaultValue);

// Fills the one text placeholder of a localized format: each "%1$@", and the first "%@", become
// `argument`; "%%" becomes "%". A placeholder that names a further argument ("%2$@", a second
// "%@") has none to show and is left out; anything else is kept as it stands, and a format without
// a placeholder comes back unchanged.
std::string formatWithArgument(std::string_view format, std::string_view argument);

}  // namespace velloran
