/*
 * Tests the update feed's reading and the choice of a release. compareVersions orders version
 * strings; UpdateFeed::parse turns an RSS document into UpdateItems or an UpdateError, and it
 * checks each archive URL's scheme against the URL the feed came from. UpdateChoice::choose picks
 * one parsed item against the running build, the system version and a skipped version. Each
 * table-driven case runs under SCOPED_TRACE, so a failure names its case. The later tests build
 * their feeds with the fixture's feedOf, which writes one item per Release and declares the
 * velloran namespace on the root.
 */
#include "Platform/UpdateFramework/UpdateFeed.hpp"

#include <gtest/gtest.h>

#include "Tests/UpdateFramework/UpdateFixture.hpp"

namespace velloran {
namespace {

using testing::feedOf;
using testing::Release;

// The cases fix the ordering rules. "1.2.10" is above "1.2.9", so numeric parts compare as
// numbers, not as text. "1.2" is below "1.2.1", so a missing part counts lower. "007" equals "7",
// so leading zeros do not count. The 30-digit pair shows that numbers beyond a 64-bit integer
// still compare correctly, and "" sorts below "0".
TEST(VersionTest, ComparesPartByPart) {
  struct Case {
    const char* lhs;
    const char* rhs;
    std::strong_ordering order;
  };
  const Case cases[] = {
      {"34", "34", std::strong_ordering::equal},
      {"9", "10", std::strong_ordering::less},
      {"1.2.10", "1.2.9", std::strong_ordering::greater},
      {"1.2", "1.2.1", std::strong_ordering::less},
      {"1.0-beta", "1.0.1", std::strong_ordering::less},
      {"1.0a", "1.0b", std::strong_ordering::less},
      {"007", "7", std::strong_ordering::equal},
      {"123456789012345678901234567890", "123456789012345678901234567889",
       std::strong_ordering::greater},
      {"", "0", std::strong_ordering::less},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.lhs) + " vs " + c.rhs);
    EXPECT_EQ(compareVersions(c.lhs, c.rhs), c.order);
    // Each case is also checked with its operands swapped. `c.order <=> 0` yields the expected
    // ordering, and `0 <=>` that reverses it: less becomes greater, and equal stays equal. So the
    // comparison must be antisymmetric.
    EXPECT_EQ(compareVersions(c.rhs, c.lhs), 0 <=> (c.order <=> 0));
  }
}

// The feed holds an element from another namespace with the same local name (other:version, 99).
// The expected version 35 proves only velloran-namespaced elements are read. The padded " 35 "
// shows the text is trimmed, and the CDATA description shows its `&` and `<` come through as
// literal characters.
TEST(UpdateFeedTest, ReadsEveryFieldOfAnItem) {
  const auto feed = std::string(R"(<?xml version="1.0"?>
<rss version="2.0" xmlns:velloran="urn:app.corbelwick.velloran:update-feed"
     xmlns:other="urn:example:other"><channel><title>Velloran</title>
<item><title>Velloran 1.3</title><other:version>99</other:version>
<velloran:version> 35 </velloran:version>
<velloran:shortVersionString>1.3</velloran:shortVersionString>
<velloran:minimumSystemVersion>6.1</velloran:minimumSystemVersion>
<description><![CDATA[Faster & <quieter>.]]></description>
<velloran:releaseNotesLink>https://example.org/1.3</velloran:releaseNotesLink>
<enclosure url="https://example.org/V.tar.xz" length="1234" velloran:signature="c2ln"/></item>
<item><velloran:version>36</velloran:version>
<enclosure url="https://example.org/W.tar.xz" length="0" velloran:signature="c2ln"/></item>
</channel></rss>)");
  const auto parsed = UpdateFeed::parse(feed);
  // The text after << is built only when the assertion fails, that is, when parsed holds an
  // UpdateError, so the std::get there finds its alternative.
  ASSERT_TRUE(std::holds_alternative<std::vector<UpdateItem>>(parsed))
      << std::get<UpdateError>(parsed).description;
  const auto& items = std::get<std::vector<UpdateItem>>(parsed);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], (UpdateItem{.title = "Velloran 1.3",
                                  .version = "35",
                                  .displayVersion = "1.3",
                                  .minimumSystemVersion = "6.1",
                                  .releaseNotes = "Faster & <quieter>.",
                                  .releaseNotesURL = "https://example.org/1.3",
                                  .enclosure = {"https://example.org/V.tar.xz", 1234, "c2ln"}}));
  // Without a display version, the build number is shown.
  EXPECT_EQ(items[1].displayVersion, "36");
  // A length of 0 is read as 0, while "-1" in the next test is refused.
  EXPECT_EQ(items[1].enclosure.length, 0u);
}

// Every malformed input must come back as an UpdateError of the framework's domain with code
// feedMalformed, never as a list of items. The cases cover an empty or non-XML text, a wrong root,
// a missing channel, a cut-off document, and items lacking a version or an enclosure. They also
// cover an unprefixed signature attribute, negative or out-of-range lengths, undeclared and
// DOCTYPE-declared entities, a second root, and a title of maxSize characters, which pushes the
// whole document past the limit.
TEST(UpdateFeedTest, MalformedFeedsAreErrorsOfTheFrameworkDomain) {
  const std::string ns = R"(xmlns:velloran="urn:app.corbelwick.velloran:update-feed")";
  // `good` is an enclosure that passes on its own, so the "item without version" case fails only
  // for its missing version.
  const std::string good = R"(<enclosure url="u" length="1" velloran:signature="s"/>)";
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"not XML", "{\"items\": []}"},
      {"another root", "<feed " + ns + "><channel/></feed>"},
      {"no channel", "<rss " + ns + "/>"},
      {"cut short", "<rss " + ns + "><channel><item><velloran:version>3"},
      {"item without version",
       "<rss " + ns + "><channel><item>" + good + "</item></channel></rss>"},
      {"item without enclosure",
       "<rss " + ns +
           "><channel><item><velloran:version>3</velloran:version></item></channel></rss>"},
      {"signature outside the namespace",
       "<rss " + ns + "><channel><item><velloran:version>3</velloran:version>" +
           R"(<enclosure url="u" length="1" signature="s"/></item></channel></rss>)"},
      {"length not a number",
       "<rss " + ns + "><channel><item><velloran:version>3</velloran:version>" +
           R"(<enclosure url="u" length="-1" velloran:signature="s"/></item></channel></rss>)"},
      {"length out of range",
       "<rss " + ns + "><channel><item><velloran:version>3</velloran:version>" +
           R"(<enclosure url="u" length="99999999999999999999" velloran:signature="s"/>)" +
           "</item></channel></rss>"},
      {"undeclared entity", "<rss " + ns + "><channel><title>&secret;</title></channel></rss>"},
      {"external entity", R"(<!DOCTYPE rss [<!ENTITY secret SYSTEM "file:///etc/passwd">]><rss )" +
                              ns + "><channel><title>&secret;</title></channel></rss>"},
      {"garbage after the root", "<rss " + ns + "><channel/></rss><rss/>"},
      {"larger than the limit", "<rss " + ns + "><channel><title>" +
                                    std::string(UpdateFeed::maxSize, 'x') +
                                    "</title></channel></rss>"},
  };
  for (const auto& [name, document] : cases) {
    SCOPED_TRACE(name);
    const auto parsed = UpdateFeed::parse(document);
    ASSERT_TRUE(std::holds_alternative<UpdateError>(parsed));
    EXPECT_EQ(std::get<UpdateError>(parsed).domain, UpdateError::domainName);
    EXPECT_EQ(std::get<UpdateError>(parsed).code, UpdateError::feedMalformed);
  }
}

// Schemes are compared without regard to case: "HTTPS" and "Https" are accepted. A feed fetched
// over https admits only https archives. A feed fetched over http or from a file admits http and
// https. An archive named by file, ftp or a bare relative name is refused in every case, and each
// refusal must carry feedMalformed.
TEST(UpdateFeedTest, ArchivesAreOnHttpOrHttpsAndOnHttpsForAFeedFromHttps) {
  struct Case {
    const char* feed;
    const char* archive;
    bool accepted;
  };
  const Case cases[] = {
      {"https://example.org/feed.xml", "https://example.org/V.tar.xz", true},
      {"HTTPS://example.org/feed.xml", "Https://example.org/V.tar.xz", true},
      {"https://example.org/feed.xml", "http://example.org/V.tar.xz", false},
      {"Https://example.org/feed.xml", "file:///tmp/V.tar.xz", false},
      {"https://example.org/feed.xml", "V.tar.xz", false},
      {"http://example.org/feed.xml", "http://example.org/V.tar.xz", true},
      {"http://example.org/feed.xml", "https://example.org/V.tar.xz", true},
      {"http://example.org/feed.xml", "file:///tmp/V.tar.xz", false},
      {"http://example.org/feed.xml", "FILE:///tmp/V.tar.xz", false},
      {"http://example.org/feed.xml", "ftp://example.org/V.tar.xz", false},
      {"file:///tmp/feed.xml", "file:///tmp/V.tar.xz", false},
      {"file:///tmp/feed.xml", "http://example.org/V.tar.xz", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.feed) + " naming " + c.archive);
    // The first release's archive is always https, so the outcome rests on the second release
    // alone. One refused enclosure fails the whole parse rather than dropping that item.
    const auto parsed =
        UpdateFeed::parse(feedOf({Release{"34", "1.2", std::nullopt, "https://example.org/A"},
                                  Release{"35", "1.3", std::nullopt, c.archive}}),
                          c.feed);
    EXPECT_EQ(std::holds_alternative<std::vector<UpdateItem>>(parsed), c.accepted);
    if (const auto* error = std::get_if<UpdateError>(&parsed)) {
      EXPECT_EQ(error->code, UpdateError::feedMalformed);
    }
  }
}

// The running build is "34" on system "6.1.0". The newest item by version wins, provided the
// system meets its minimum and it is not the skipped one. When nothing is chosen, the reason tells
// why: the newest equals the running build, the newest is older, every newer one needs a newer
// system, or the newer one was skipped. An empty feed gives unknown.
TEST(UpdateChoiceTest, PicksTheNewestSupportedReleaseOrSaysWhyNot) {
  const auto items = [](const std::vector<Release>& releases) {
    // Every feed here is well formed, so std::get on the vector is expected to succeed.
    return std::get<std::vector<UpdateItem>>(UpdateFeed::parse(feedOf(releases)));
  };
  const Release r33{"33", "1.1"};
  const Release r34{"34", "1.2"};
  const Release r35{"35", "1.3"};
  const Release r36{"36", "1.4"};
  // Requires system 7.0, above the running 6.1.0. r37new's "9" is likewise above it, which is why
  // "newest needs a newer system" falls back to 1.3.
  const Release r36new{"36", "1.4", "7.0"};
  const Release r37new{"37", "1.5", "9"};
  struct Case {
    const char* name;
    std::vector<Release> releases;
    std::optional<std::string> skipped;
    bool honourSkipped;
    std::optional<std::string> chosen;
    NoUpdateFoundReason reason;
  };
  const Case cases[] = {
      {"newest of several",
       {r33, r36, r35},
       std::nullopt,
       true,
       "1.4",
       NoUpdateFoundReason::unknown},
      {"running the latest",
       {r33, r34},
       std::nullopt,
       true,
       std::nullopt,
       NoUpdateFoundReason::onLatestVersion},
      {"running a newer one",
       {r33},
       std::nullopt,
       true,
       std::nullopt,
       NoUpdateFoundReason::onNewerThanLatestVersion},
      {"empty feed", {}, std::nullopt, true, std::nullopt, NoUpdateFoundReason::unknown},
      {"only newer systems",
       {r34, r36new},
       std::nullopt,
       true,
       std::nullopt,
       NoUpdateFoundReason::systemIsTooOld},
      {"newest needs a newer system",
       {r35, r37new},
       std::nullopt,
       true,
       "1.3",
       NoUpdateFoundReason::unknown},
      {"system met exactly",
       {Release{"35", "1.3", "6.1.0"}},
       std::nullopt,
       true,
       "1.3",
       NoUpdateFoundReason::unknown},
      {"skipped", {r35}, "35", true, std::nullopt, NoUpdateFoundReason::skippedVersion},
      {"skipped, shown on request", {r35}, "35", false, "1.3", NoUpdateFoundReason::unknown},
      {"newer than the skipped one", {r35, r36}, "35", true, "1.4", NoUpdateFoundReason::unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto choice =
        UpdateChoice::choose(items(c.releases), "34", "6.1.0", c.skipped, c.honourSkipped);
    // Items are compared by display version, since each Release here has its own. The reason is
    // checked only when nothing is chosen; the chosen cases list unknown, but it is never
    // compared.
    EXPECT_EQ(choice.item ? std::optional(choice.item->displayVersion) : std::nullopt, c.chosen);
    if (!c.chosen) {
      EXPECT_EQ(choice.reason, c.reason);
    }
  }
}

}  // namespace
}  // namespace velloran
