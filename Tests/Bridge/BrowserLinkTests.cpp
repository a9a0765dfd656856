/*
 * Tests for the browser link: each fixture makes a fresh temporary folder, builds a link serving
 * "bridge.sock" in it with a check that returns true for any int, and wraps it in a live client.
 * Tests connect `Host` peers to that socket, send framed hellos and tab lists, and watch the maps
 * the link publishes through a `TabReader` on the client's tab stream. They also read the gains
 * frames sent back to hosts, inspect `link->state()`, and compare captured error logs. Teardown
 * must drop the reader, then the client, before expecting the link to stop serving. Favicon
 * parsing and the ready-made clients are tested on their own.
 */
#include "Bridge/BrowserLink.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Bridge/BrowserLinkClient.hpp"
#include "Bridge/BrowserTable.hpp"
#include "Bridge/Messages.hpp"
#include "Concurrency/Executor.hpp"
#include "Concurrency/Task.hpp"
#include "Platform/Foundation/LogCapture.hpp"
#include "Tests/Bridge/HostEnd.hpp"
#include "Tests/Bridge/TabReader.hpp"
#include "Tests/Support/LogMessages.hpp"
#include "Tests/Support/TestSupport.hpp"

namespace velloran {
namespace {

using namespace bridgetest;
using TabMap = BrowserLink::TabMap;

const AppID chrome("com.google.Chrome");
const AppID brave("com.brave.Browser");

// The leading 1 is the same protocol number that the raw hello in the protocol test shows being
// accepted, while 0 ends the connection.
Bytes hello(const AppID& browser) {
  return frame(HostHello{1, browser.rawValue()}.jsonData());
}

// Each id becomes an audible tab in window 1 titled "Tab <id>" with no favicon, so {4, 9} gives
// "Tab 4" and "Tab 9"; the test of host order checks exactly these fields.
Bytes tabsMessage(const std::vector<std::int64_t>& ids) {
  std::vector<TabInfo> tabs;
  for (const auto id : ids) tabs.push_back(TabInfo{id, 1, "Tab " + std::to_string(id), {}, true});
  return frame(ExtensionMessage::tabs(std::move(tabs)).jsonData());
}

// Tests compare these bytes with what a host reads, so the order of the gains list must match the
// link's own sorting.
Bytes gainsFrame(std::vector<TabGain> gains) {
  return frame(AppMessage::gains(std::move(gains)).jsonData());
}

class BrowserLinkTest : public ::testing::Test {
 protected:
  // mkdtemp needs the trailing XXXXXX and fills it in place; nothing can run without the folder,
  // hence the abort.
  BrowserLinkTest() {
    char folder[] = "/tmp/velloran-link-XXXXXX";
    if (::mkdtemp(folder) == nullptr) std::abort();
    folder_ = folder;
    socketURL = URL::fileURL(folder_ + "/bridge.sock");
    link = BrowserLink::make(BridgeServer(socketURL, [](int) { return true; }));
    client = liveBrowserLinkClient(link);
  }
  // Order matters: the reader's tab stream and the client both keep the link serving, so both are
  // dropped before checking that it stops.
  ~BrowserLinkTest() override {
    reader.reset();
    client = BrowserLinkClient{};  // which holds the link too
    EXPECT_TRUE(stopsServing(link)) << "the link still serves";
    // The listener removes its socket file on its own queue, maybe while the folder goes.
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  // Each test opens the stream before connecting hosts; after cancelling, the test below shows
  // that no connection survives without one.
  void startReading() { reader.emplace(client.tabs()); }
  // Only error-level records count, so tests that expect an empty vector still allow lower-level
  // logging.
  std::vector<std::string> errors() const {
    std::vector<std::string> result;
    for (const auto& record : capture.records()) {
      if (record.level == LogLevel::error) result.push_back(record.message);
    }
    return result;
  }
  void setVolumes(const AppID& browser, BrowserLink::TabVolumes volumes) {
    link->setTabVolumes(volumes, browser);
  }
  // Returns nullopt when the browser has no entry at all, which the tests keep apart from a stored
  // empty list.
  std::optional<BrowserLink::Gains> storedGains(const AppID& browser) const {
    const auto state = link->state();
    const auto found = state.gains.find(browser);
    if (found == state.gains.end()) return std::nullopt;
    return found->second;
  }
  // Waits until the link has registered `count` connections.
  bool registered(std::size_t count) const {
    return eventually([&] { return link->state().connections.size() == count; });
  }

  LogCapture capture;
  URL socketURL = URL::fileURL("/");
  std::shared_ptr<BrowserLink> link;
  BrowserLinkClient client;
  std::optional<TabReader> reader;

 private:
  std::string folder_;
};

// A hello alone lists the browser with no tabs, an empty tab list keeps it listed, and only the
// host's departure removes it.
TEST_F(BrowserLinkTest, ASilentHostListsItsBrowserWithNoTabsUntilItLeaves) {
  startReading();
  // Held in an optional so the test can disconnect it with reset() partway through.
  std::optional<Host> host(std::in_place, socketURL);
  host->send(hello(chrome));
  EXPECT_TRUE(reader->lists(chrome, {}));
  host->send(tabsMessage({}));
  host->send(tabsMessage({4, 9}));
  EXPECT_TRUE(reader->lists(chrome, {4, 9}));
  host->send(tabsMessage({}));
  EXPECT_TRUE(reader->lists(chrome, {})) << "an empty list keeps the browser listed";
  host.reset();
  EXPECT_TRUE(reader->shows([](const TabMap& map) { return map.empty(); }));
  EXPECT_EQ(errors(), std::vector<std::string>{});
}

// Waiting for each registration fixes the connection order before the next host connects, so the
// expected {5, 7, 3} comes from connection order, not from the order in which reports arrive.
TEST_F(BrowserLinkTest, TabsOfOneBrowserFollowTheOrderItsHostsConnectedIn) {
  startReading();
  Host first(socketURL);
  first.send(hello(chrome));
  ASSERT_TRUE(registered(1));
  Host second(socketURL);
  second.send(hello(chrome));
  ASSERT_TRUE(registered(2));
  Host other(socketURL);
  other.send(concat({hello(brave), tabsMessage({1})}));
  // The later host reports first; its tabs still come second.
  second.send(tabsMessage({7, 3}));
  first.send(tabsMessage({5}));
  EXPECT_TRUE(reader->shows([](const TabMap& map) {
    return tabNumbers(map, chrome) == std::vector<std::int64_t>{5, 7, 3} &&
           tabNumbers(map, brave) == std::vector<std::int64_t>{1};
  }));
  const auto map = *reader->latest();
  // Index 1 is tab 7, the first of the second host's tabs, which follow the first host's single
  // tab 5.
  const auto& tab = map.at(chrome)[1];
  EXPECT_EQ(tab.id, (BrowserTab::ID{chrome, 7}));
  EXPECT_EQ(tab.title, "Tab 7");
  EXPECT_TRUE(tab.isAudible);
  EXPECT_EQ(tab.windowID, 1);
}

TEST_F(BrowserLinkTest, GainsAreSortedByTabAndSentToEveryHostOfTheBrowserOnly) {
  startReading();
  Host chromeHost(socketURL);
  chromeHost.send(hello(chrome));
  Host braveHost(socketURL);
  braveHost.send(hello(brave));
  ASSERT_TRUE(registered(2));
  // Tab 5 is given before tab 2, yet the frame lists 2 first. Volume(0.5, false) becomes gain 0.25
  // and Volume(0.8, true) becomes 0.0.
  setVolumes(chrome, {{5, Volume(0.8, true)}, {2, Volume(0.5, false)}});
  const auto expected = BrowserLink::Gains{{2, 0.25}, {5, 0.0}};
  EXPECT_EQ(chromeHost.readFrame(), gainsFrame(expected));
  EXPECT_EQ(storedGains(chrome), expected);
  EXPECT_EQ(storedGains(brave), std::nullopt);
  // An empty map stores and sends an empty list.
  setVolumes(chrome, {});
  EXPECT_EQ(chromeHost.readFrame(), gainsFrame({}));
  EXPECT_EQ(storedGains(chrome), BrowserLink::Gains{});
  // Ending its sending side lets reading to the end finish; getting no bytes shows the other
  // browser's host was sent nothing.
  braveHost.finishSending();
  EXPECT_EQ(braveHost.readToEnd(), Bytes{}) << "nothing was sent to the other browser";
}

// Volumes set while a browser has no hosts are dropped, so a host connecting later receives only
// lists set after it registered.
TEST_F(BrowserLinkTest, VolumesOfABrowserWithoutHostsAreNeitherStoredNorSentLater) {
  startReading();
  setVolumes(chrome, {{1, Volume(0.5, false)}});
  EXPECT_EQ(storedGains(chrome), std::nullopt);
  Host host(socketURL);
  host.send(hello(chrome));
  ASSERT_TRUE(registered(1));
  setVolumes(chrome, {{3, Volume(0.1, false)}});
  // The first frame the host gets is the newer list: nothing was kept from before it connected.
  const auto received = host.readFrame();
  ASSERT_TRUE(received);
  // subspan(4) skips the four bytes that frame() puts before the message body, leaving the JSON to
  // decode.
  EXPECT_EQ(AppMessage::decode(std::span(*received).subspan(4)),
            AppMessage::gains({{3, Volume(0.1, false).gain()}}));
}

// The volumes are given from tab 4 down to tab 1, but the stored and sent list runs from 1 up to
// 4.
TEST_F(BrowserLinkTest, AFurtherHostGetsTheStoredGainsFirstAndLeavingPrunesThem) {
  startReading();
  std::optional<Host> first(std::in_place, socketURL);
  first->send(concat({hello(chrome), tabsMessage({2, 3})}));
  ASSERT_TRUE(reader->lists(chrome, {2, 3}));
  const BrowserLink::Gains all{{1, 0.25}, {2, 0.25}, {3, 0.25}, {4, 0.25}};
  setVolumes(chrome, {{4, Volume(0.5, false)},
                      {3, Volume(0.5, false)},
                      {2, Volume(0.5, false)},
                      {1, Volume(0.5, false)}});
  EXPECT_EQ(first->readFrame(), gainsFrame(all));

  std::optional<Host> second(std::in_place, socketURL);
  second->send(hello(chrome));
  // A host that says hello for a browser with stored gains is sent them before anything else.
  EXPECT_EQ(second->readFrame(), gainsFrame(all)) << "replayed at once";

  // The first host leaves with tabs 2 and 3: their gains go, the others keep their order.
  first.reset();
  ASSERT_TRUE(registered(1));
  // Only the tabs the leaving host had listed (2 and 3) lose their gains; 1 and 4 stay although no
  // host lists them.
  EXPECT_EQ(storedGains(chrome), (BrowserLink::Gains{{1, 0.25}, {4, 0.25}}));
  second.reset();
  ASSERT_TRUE(registered(0));
  EXPECT_EQ(storedGains(chrome), std::nullopt) << "the last host took the list with it";
}

// A second hello with protocol 1 and an unknown "ping" kind are skipped without errors, but a
// hello with protocol 0 closes the connection, unlists the browser and logs one error naming it.
TEST_F(BrowserLinkTest, HellosAndUnknownKindsChangeNothingButAnOldProtocolEndsTheConnection) {
  startReading();
  Host host(socketURL);
  host.send(concat({hello(chrome), tabsMessage({8}), framed(R"({"type":"hello","protocol":1})"),
                    framed(R"({"type":"ping"})"), tabsMessage({8, 9})}));
  EXPECT_TRUE(reader->lists(chrome, {8, 9})) << "the connection went on";
  EXPECT_EQ(errors(), std::vector<std::string>{});

  host.send(framed(R"({"type":"hello","protocol":0})"));
  EXPECT_TRUE(host.isClosedByServer());
  EXPECT_TRUE(reader->shows([](const TabMap& map) { return map.empty(); }));
  EXPECT_EQ(errors(), std::vector<std::string>{"The extension of com.google.Chrome failed: "
                                               "Protocol version 0 is no longer supported"});
}

// A tab with only an id cannot be read as a tab, so the server closes that connection and logs
// once for brave, while chrome's host goes on.
TEST_F(BrowserLinkTest, ADamagedMessageEndsOnlyItsOwnConnection) {
  startReading();
  Host broken(socketURL);
  Host healthy(socketURL);
  broken.send(concat({hello(brave), tabsMessage({1})}));
  healthy.send(concat({hello(chrome), tabsMessage({2})}));
  ASSERT_TRUE(reader->shows([](const TabMap& map) { return map.size() == 2; }));
  broken.send(framed(R"({"type":"tabs","tabs":[{"id":1}]})"));
  EXPECT_TRUE(broken.isClosedByServer());
  EXPECT_TRUE(reader->shows([](const TabMap& map) {
    return map.size() == 1 && tabNumbers(map, chrome) == std::vector<std::int64_t>{2};
  }));
  const auto logged = errors();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(logged[0].starts_with("The extension of com.brave.Browser failed: ")) << logged[0];
}

TEST_F(BrowserLinkTest, CancellingTheTabStreamEndsEveryConnectionAndSendsNoMoreGains) {
  startReading();
  Host first(socketURL);
  Host second(socketURL);
  first.send(hello(chrome));
  second.send(concat({hello(brave), tabsMessage({3})}));
  ASSERT_TRUE(reader->lists(brave, {3}));
  // Cancelling the stream closes every connection and removes the socket file. Because no host is
  // left, the later setVolumes stores nothing.
  reader->cancel();
  EXPECT_TRUE(first.isClosedByServer());
  EXPECT_TRUE(second.isClosedByServer());
  EXPECT_TRUE(registered(0));
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(socketURL.path()); }));
  setVolumes(chrome, {{1, Volume(0.5, false)}});
  EXPECT_EQ(storedGains(chrome), std::nullopt);

  // A new stream serves again, over the same state.
  reader.reset();
  // Opening a new stream on the same link listens again, and a new host is served normally.
  startReading();
  Host again(socketURL);
  again.send(concat({hello(chrome), tabsMessage({6})}));
  EXPECT_TRUE(reader->lists(chrome, {6}));
}

// A message of one host costs the link as much whatever the others listed: every map it publishes
// shares each connection's last list instead of copying it.
TEST_F(BrowserLinkTest, PublishedMapsShareEachHostsTabsInsteadOfCopyingThem) {
  startReading();
  Host first(socketURL);
  first.send(concat({hello(chrome), tabsMessage({1, 2, 3})}));
  ASSERT_TRUE(reader->lists(chrome, {1, 2, 3}));
  const auto before = *reader->latest();
  Host second(socketURL);
  second.send(concat({hello(brave), tabsMessage({7})}));
  ASSERT_TRUE(reader->lists(brave, {7}));
  const auto after = *reader->latest();
  // Equal addresses mean the second map points at the same tab storage as the first, rather than a
  // copy.
  EXPECT_EQ(&after.at(chrome)[0], &before.at(chrome)[0]) << "the first host's tabs were copied";
  // The link's connection record holds the very tab the published map shows.
  EXPECT_EQ(&link->state().connections.begin()->second.tabs->front(), &after.at(chrome)[0]);
}

std::string repeated(std::string_view piece, std::size_t count) {
  std::string text;
  text.reserve(piece.size() * count);
  for (std::size_t i = 0; i < count; ++i) text += piece;
  return text;
}

// A page's title is cut as the link receives it, at the end of a character: never inside a
// multibyte code point, nor between a letter and its accent or the two halves of a flag.
TEST_F(BrowserLinkTest, LongTitlesAreCutWhereACharacterEnds) {
  // The limit counts code points, not bytes: `most` two-byte é or four-byte emoji pass whole. An
  // accented e and a flag are two code points each, so after the leading x only (most - 1) / 2 of
  // them fit. For example, with most = 6, x plus two pairs is five code points and a third pair
  // would make seven, so the cut falls back to five.
  constexpr std::size_t most = BrowserLink::maximumTitleLength;
  const std::string acute = "e\u0301";  // e and a combining accent: one character, 3 bytes
  const std::string flag = "\U0001F1EB\U0001F1F7";  // two regional indicators: one flag
  struct Case {
    const char* name;
    std::string title;
    std::string shown;
  };
  const Case cases[] = {
      {"eight million letters", std::string(8'000'000, 'a'), std::string(most, 'a')},
      {"as long as allowed", repeated("\u00e9", most), repeated("\u00e9", most)},
      {"two-byte letters", repeated("\u00e9", 5000), repeated("\u00e9", most)},
      {"four-byte emoji", repeated("\U0001F600", 5000), repeated("\U0001F600", most)},
      {"an accent past the limit", "x" + repeated(acute, 3000),
       "x" + repeated(acute, (most - 1) / 2)},
      {"a flag across the limit", "x" + repeated(flag, 3000), "x" + repeated(flag, (most - 1) / 2)},
  };
  startReading();
  Host host(socketURL);
  host.send(hello(chrome));
  for (const Case& test : cases) {
    // Each failure names its case, since one test runs them all over a single connection.
    SCOPED_TRACE(test.name);
    host.send(
        frame(ExtensionMessage::tabs({TabInfo{1, 1, test.title, std::nullopt, true}}).jsonData()));
    // Set inside the predicate so the failure message can show the size of the last title seen.
    std::size_t shown = 0;
    EXPECT_TRUE(reader->shows([&](const TabMap& map) {
      const auto tabs = map.find(chrome);
      if (tabs == map.end() || tabs->second.size() != 1) return false;
      shown = tabs->second[0].title.size();
      return tabs->second[0].title == test.shown;
    })) << "a title of "
        << shown << " bytes, not " << test.shown.size();
    // Let the next case start from a map that isn't this one's.
    host.send(tabsMessage({}));
    ASSERT_TRUE(reader->lists(chrome, {}));
  }
  EXPECT_EQ(errors(), std::vector<std::string>{});
}

// A plain file sits where the socket's folder should be, so listening fails, the tab stream ends,
// and the failure is logged once with the path.
TEST_F(BrowserLinkTest, AServerThatCantListenEndsTheTabStreamAndSaysWhy) {
  // A plain file where the socket's folder should be.
  const std::string file = std::filesystem::path(socketURL.path()).parent_path() / "file";
  testsupport::writeFile(file, "");
  // Replaces the fixture's link and client, so the destructor's checks apply to this failing one.
  link = BrowserLink::make(
      BridgeServer(URL::fileURL(file + "/bridge.sock"), [](int) { return true; }));
  client = liveBrowserLinkClient(link);
  startReading();
  EXPECT_TRUE(eventually([&] { return reader->hasEnded(); }));
  EXPECT_EQ(errors(), std::vector<std::string>{"The bridge to the browsers is closed: Creating " +
                                               file + " failed: Permission denied"});
}

struct FaviconCase {
  std::string name;
  std::optional<std::string> text;
  std::optional<std::vector<std::uint8_t>> favicon;
};

// The length should be a multiple of four. 87384 characters decode to 65538 bytes, which are
// accepted; 87388 decode to 65541, which are refused.
std::string longBase64(std::size_t length) {
  // "AAAA" decodes to three zero bytes.
  return std::string(length, 'A');
}

class FaviconTest : public ::testing::TestWithParam<FaviconCase> {};

// Only the exact lowercase "data:image/png;base64," prefix with standard, strictly padded base64
// and no blanks decodes. "iVBORw==" gives 89 50 4E 47, and an empty body gives empty bytes rather
// than nothing.
TEST_P(FaviconTest, OnlyAPngDataURLWithStrictBase64WithinTheLimitGivesBytes) {
  EXPECT_EQ(BrowserLink::favicon(GetParam().text), GetParam().favicon);
}

// The name generator uses each case's name, so a failure reads as, for example,
// Favicons/FaviconTest.OnePad.
INSTANTIATE_TEST_SUITE_P(
    Favicons, FaviconTest,
    ::testing::Values(
        FaviconCase{"Absent", std::nullopt, std::nullopt},
        FaviconCase{"Png", "data:image/png;base64,iVBORw==",
                    std::vector<std::uint8_t>{0x89, 0x50, 0x4e, 0x47}},
        FaviconCase{"Empty", "data:image/png;base64,", std::vector<std::uint8_t>{}},
        FaviconCase{"OnePad", "data:image/png;base64,YWI=", std::vector<std::uint8_t>{'a', 'b'}},
        FaviconCase{"AtTheLimit", "data:image/png;base64," + longBase64(87384),
                    std::vector<std::uint8_t>(65538, 0)},
        FaviconCase{"AboveTheLimit", "data:image/png;base64," + longBase64(87388), std::nullopt},
        FaviconCase{"UpperCasePrefix", "DATA:IMAGE/PNG;BASE64,iVBORw==", std::nullopt},
        FaviconCase{"Jpeg", "data:image/jpeg;base64,iVBORw==", std::nullopt},
        FaviconCase{"Link", "https://example.com/favicon.png", std::nullopt},
        FaviconCase{"LineBreak", "data:image/png;base64,iVBO\nRw==", std::nullopt},
        FaviconCase{"Blank", "data:image/png;base64,iVBO Rw==", std::nullopt},
        FaviconCase{"UrlSafeAlphabet", "data:image/png;base64,ab-_", std::nullopt},
        FaviconCase{"MissingPadding", "data:image/png;base64,YWI", std::nullopt},
        FaviconCase{"PaddingInside", "data:image/png;base64,YW==YWJj", std::nullopt},
        FaviconCase{"ThreePads", "data:image/png;base64,Y===", std::nullopt}),
    [](const ::testing::TestParamInfo<FaviconCase>& test) { return test.param.name; });

// Two calls show that every stream, not just the first, ends with no value. setTabVolumes
// completes without effect, and no browsers or store page are offered.
TEST(BrowserLinkClientTest, UnavailableEndsEveryTabStreamAtOnceAndOffersNothing) {
  const auto client = unavailableBrowserLinkClient();
  for (int call = 0; call < 2; ++call) {
    auto tabs = client.tabs();
    EXPECT_FALSE(blockOn(RunLoop::make(), [](AsyncStream<TabMap> stream) -> Task<bool> {
      co_return (co_await stream.next()).has_value();
    }(std::move(tabs))));
  }
  blockOn(RunLoop::make(), client.setTabVolumes(chrome, {{1, Volume(0.5, false)}}));
  EXPECT_TRUE(client.extensionBrowsers.empty());
  EXPECT_EQ(client.extensionPage, std::nullopt);
}

// Each refusal logs exactly one error in the BrowserBridge category: first the missing team for
// the unsigned program, then the missing identifier.
TEST(BrowserLinkClientTest, PerTabVolumeIsOffWithoutABundleIdentifierOrATeam) {
  LogCapture capture;
  // This test program is unsigned: no host could ever be admitted.
  const auto unsignedApp = makeLiveBrowserLinkClient("app.corbelwick.velloran");
  EXPECT_TRUE(unsignedApp.extensionBrowsers.empty());
  EXPECT_EQ(unsignedApp.extensionPage, std::nullopt);
  const auto noIdentifier = makeLiveBrowserLinkClient(std::nullopt);
  EXPECT_TRUE(noIdentifier.extensionBrowsers.empty());
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 2u) << ::testing::PrintToString(testsupport::messages(records));
  EXPECT_EQ(records[0].message, "Per-tab volume is off: This process isn't signed by a team");
  EXPECT_EQ(records[1].message, "The app has no bundle identifier: per-tab volume is off");
  for (const auto& record : records) {
    EXPECT_EQ(record.level, LogLevel::error);
    EXPECT_EQ(record.category, "BrowserBridge");
  }
}

// The live value offers all seven entries of ChromiumBrowser::all() and the web store page, even
// for a socket path under a folder that isn't there.
TEST(BrowserLinkClientTest, TheLiveValueOffersEverySupportedBrowserAndTheStorePage) {
  const auto client = liveBrowserLinkClient(
      BridgeServer(URL::fileURL("/nowhere/bridge.sock"), [](int) { return true; }));
  EXPECT_EQ(client.extensionBrowsers.size(), 7u);
  for (const auto& browser : ChromiumBrowser::all()) {
    EXPECT_TRUE(client.extensionBrowsers.contains(AppID(browser.bundleID))) << browser.name;
  }
  EXPECT_EQ(client.extensionPage, URL::parse("https://chromewebstore.google.com/detail/"
                                             "gkdnefaoblpmhcijkoapgnbdmelfhcji"));
}

}  // namespace
}  // namespace velloran
