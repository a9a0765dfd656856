/*
 * Converts a Volume to and from its JSON object form for both nlohmann::json and
 * nlohmann::ordered_json. One template does the work in each direction, and the four overloads,
 * found by argument-dependent lookup, just forward to it. Decoding checks each key in turn.
 */
#include "Domain/Volume.hpp"

#include <nlohmann/json.hpp>

#include <string>

#include "Domain/DecodingError.hpp"

namespace velloran {
namespace {

template <typename Json>
void encodeVolume(Json& json, const Volume& volume) {
  // Replacing the value with an empty object first drops whatever the caller's json held, so the
  // result has exactly these two members.
  json = Json::object();
  json["level"] = volume.level();
  json["isMuted"] = volume.isMuted();
}

template <typename Json>
Volume decodeVolume(const Json& json) {
  using Kind = DecodingError::Kind;
  if (!json.is_object()) {
    throw DecodingError(
        Kind::typeMismatch,
        std::string("Expected a JSON object for a volume, found ") + json.type_name() + ".");
  }
  const auto level = json.find("level");
  if (level == json.end()) {
    throw DecodingError(Kind::keyNotFound, "A volume has no \"level\".");
  }
  if (level->is_null()) {
    throw DecodingError(Kind::valueNotFound, "The \"level\" of a volume is null.");
  }
  // is_number also accepts integers, so a level written as 0 or 1 decodes.
  if (!level->is_number()) {
    throw DecodingError(Kind::typeMismatch,
                        std::string("Expected a number for the \"level\" of a volume, found ") +
                            level->type_name() + ".");
  }
  bool isMuted = false;
  if (const auto muted = json.find("isMuted"); muted != json.end() && !muted->is_null()) {
    if (!muted->is_boolean()) {
      throw DecodingError(
          Kind::typeMismatch,
          std::string("Expected a boolean for the \"isMuted\" of a volume, found ") +
              muted->type_name() + ".");
    }
    // The template keyword is required because Json is a dependent type.
    isMuted = muted->template get<bool>();
  }
  // The constructor clamps, so a stored level of 1.5 comes back as 1 and -0.2 as 0.
  return Volume(level->template get<double>(), isMuted);
}

}  // namespace

void to_json(nlohmann::json& json, const Volume& volume) {
  encodeVolume(json, volume);
}
void to_json(nlohmann::ordered_json& json, const Volume& volume) {
  encodeVolume(json, volume);
}
void from_json(const nlohmann::json& json, Volume& volume) {
  volume = decodeVolume(json);
}
void from_json(const nlohmann::ordered_json& json, Volume& volume) {
  volume = decodeVolume(json);
}

}  // namespace velloran
