/*
 * Converts application identities to and from JSON, for both plain and ordered documents. Encoding
 * writes the bare string, and both decoders share one template.
 */
#include "Domain/AppID.hpp"

#include <nlohmann/json.hpp>

#include "Domain/DecodingError.hpp"

namespace velloran {
namespace {

template <typename Json>
AppID decodeAppID(const Json& json) {
  if (!json.is_string()) {
    // For a JSON number, the message ends "found number."
    throw DecodingError(DecodingError::Kind::typeMismatch,
                        std::string("Expected a JSON string for an application identity, found ") +
                            json.type_name() + ".");
  }
  // `template` is required because `get_ref` is a member template of a dependent type.
  return AppID(json.template get_ref<const std::string&>());
}

}  // namespace

void to_json(nlohmann::json& json, const AppID& id) {
  json = id.rawValue();
}
void to_json(nlohmann::ordered_json& json, const AppID& id) {
  json = id.rawValue();
}
void from_json(const nlohmann::json& json, AppID& id) {
  id = decodeAppID(json);
}
void from_json(const nlohmann::ordered_json& json, AppID& id) {
  id = decodeAppID(json);
}

}  // namespace velloran
