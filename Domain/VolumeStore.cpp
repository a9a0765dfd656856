#include "Domain/VolumeStore.hpp"

#include <nlohmann/json.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "Platform/Foundation/PlistValue.hpp"

namespace velloran {
namespace {

using Volumes = VolumeStoreClient::Volumes;

Volumes decodeVolumes(const PlistValue::Data& bytes) {
  try {
    const auto document = nlohmann::json::parse(bytes.begin(), bytes.end());
    if (!document.is_object()) return {};
    Volumes volumes;
    volumes.reserve(document.size());
    for (const auto& [name, member] : document.items()) {
      // Names that differ only in their Unicode composition are one identity; the later one wins.
      volumes.insert_or_assign(AppID(name), member.get<Volume>());
    }
    return volumes;
  } catch (const std::exception&) {
    // Not JSON, or a member that is not a volume (DecodingError): the whole table is unusable.
    return {};
  }
}

// None when the table cannot be written as JSON (an identity that is not valid UTF-8).
std::optional<PlistValue::Data> encodeVolumes(const Volumes& volumes) {
  try {
    // Ordered, so that each volume keeps "level" before "isMuted".
    auto document = nlohmann::ordered_json::object();
    for (const auto& [id, volume] : volumes) document[id.rawValue()] = volume;
    const std::string text = document.dump();
    return PlistValue::Data(text.begin(), text.end());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::shared_ptr<UserDefaults> VolumeStoreClient::defaults(std::optional<std::string> suiteName) {
  if (suiteName) {
    if (auto suite = UserDefaults::suite(*suiteName)) return suite;
  }
  return UserDefaults::standard();
}

VolumeStoreClient VolumeStoreClient::userDefaults(std::optional<std::string> suiteName) {
  return {
      .load =
          [suiteName] {
            const auto bytes = defaults(suiteName)->dataForKey(kAppVolumesKey);
            if (!bytes) return Volumes{};
            return decodeVolumes(*bytes);
          },
      .save =
          [suiteName](const Volumes& volumes) {
            auto bytes = encodeVolumes(volumes);
            if (!bytes) return;
            defaults(suiteName)->set(PlistValue(std::move(*bytes)), kAppVolumesKey);
          },
  };
}

const VolumeStoreClient& VolumeStoreClient::live() {
  static const auto* const shared = new VolumeStoreClient(userDefaults(std::nullopt));
  return *shared;
}

}  // namespace velloran
