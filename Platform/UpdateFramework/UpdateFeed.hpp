#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Platform/UpdateFramework/UpdateError.hpp"
#include "Platform/UpdateFramework/UpdateItem.hpp"

namespace velloran {

// Compares version texts part by part: runs of digits as numbers, other runs as text, "." and "-"
// only separate. A missing part counts as less than a present one ("1.2" < "1.2.1").
std::strong_ordering compareVersions(std::string_view lhs, std::string_view rhs);

// The update feed: an RSS 2.0 document whose items are releases, with the framework's elements
// in the namespace `UpdateFeed::xmlNamespace`:
//
//   <rss version="2.0" xmlns:velloran="urn:app.corbelwick.velloran:update-feed">
//     <channel>
//       <item>
//         <title>Velloran 1.3</title>
//         <velloran:version>35</velloran:version>                         build number (required)
//         <velloran:shortVersionString>1.3</velloran:shortVersionString>   display version
//         <velloran:minimumSystemVersion>6.1</velloran:minimumSystemVersion>
//         <description>What changed, as plain text.</description>
//         <velloran:releaseNotesLink>https://example.org/1.3</velloran:releaseNotesLink>
//         <enclosure url="https://example.org/Velloran-1.3.tar.xz" length="123456"
//                    type="application/octet-stream" velloran:signature="(base64 Ed25519)"/>
//       </item>
//     </channel>
//   </rss>
class UpdateFeed {
 public:
  static constexpr std::string_view xmlNamespace = "urn:app.corbelwick.velloran:update-feed";
  // Larger feeds are refused before they are parsed.
  static constexpr std::size_t maxSize = 1 << 20;

  // The items of a feed; an error of code `feedMalformed` for anything that is not well-formed
  // XML, not an RSS channel, or has an item without a build number or a complete enclosure.
  // Archives are on https or http; a feed fetched from an https `feedURL` must name https archives
  // only.
  static std::variant<std::vector<UpdateItem>, UpdateError> parse(std::string_view document,
                                                                  std::string_view feedURL = {});
};

// Which item of a feed is the update for the running app.
struct UpdateChoice {
  // The update, when there is one.
  std::optional<UpdateItem> item;
  // Otherwise why there is none.
  NoUpdateFoundReason reason = NoUpdateFoundReason::unknown;
  // The newest item of the feed, when it has any.
  std::optional<UpdateItem> latest;

  // The newest item whose build is newer than `runningBuild` and whose minimum system
  // `systemVersion` meets; none when that is `skippedBuild` or older and `honourSkipped` is set.
  static UpdateChoice choose(const std::vector<UpdateItem>& items, std::string_view runningBuild,
                             std::string_view systemVersion,
                             const std::optional<std::string>& skippedBuild, bool honourSkipped);
};

}  // namespace velloran
