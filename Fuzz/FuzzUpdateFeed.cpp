// Parses the input as an update feed. Parsing may fail only with the framework's malformed-feed
// error; every item of a feed that parses has a build number, a display version and a complete
// enclosure, and choosing among the items never fails.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "Platform/UpdateFramework/UpdateFeed.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velloran;
  const auto parsed =
      UpdateFeed::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (const auto* error = std::get_if<UpdateError>(&parsed)) {
    if (error->domain != UpdateError::domainName || error->code != UpdateError::feedMalformed) {
      std::abort();
    }
    return 0;
  }
  const auto& items = std::get<std::vector<UpdateItem>>(parsed);
  for (const auto& item : items) {
    if (item.version.empty() || item.displayVersion.empty() || item.enclosure.url.empty() ||
        item.enclosure.signature.empty()) {
      std::abort();
    }
  }
  const auto choice = UpdateChoice::choose(items, "34", "6.1", "35", true);
  if (choice.item && compareVersions(choice.item->version, "35") <= 0) std::abort();
  return 0;
}
