#pragma once

#include <string_view>

#include "Domain/ClientRecords.hpp"
#include "Platform/Foundation/UserDefaults.hpp"

namespace velloran {

// The live volume store: the per-application volumes in the user defaults, as one compact UTF-8
// JSON document held as data under kAppVolumesKey. The document is an object whose member names
// are the applications' identities and whose members are volumes in their JSON form, for example
// {"com.example.player":{"level":0.5,"isMuted":false}}.
//
// - `VolumeStoreClient::live()`: the store on the standard user defaults; one shared value, built
//   on first use and never destroyed, so that a last save while the program exits still works.
// - `VolumeStoreClient::userDefaults(suiteName)`: a store on
// `VolumeStoreClient::defaults(suiteName)`.
//   The user-defaults object is looked up afresh on every load and every save.
// - `VolumeStoreClient::defaults(suiteName)`: the user defaults of the suite when a name is given
//   and the suite opens, otherwise the standard user defaults.
//
// The store forgives and keeps quiet. Load gives an empty table when nothing is stored, when the
// entry is not data, or when the document is damaged in any way (not JSON, not an object, any one
// member not a volume: one bad member discards the whole table); a damaged entry stays as it is
// until the next save replaces it. Save stores the table as given (unity volumes included; an
// empty table as an empty object) and, when it cannot encode the table, leaves the previous entry.
// Nothing is logged and nothing is reported.
inline constexpr std::string_view kAppVolumesKey = "appVolumes";

}  // namespace velloran
