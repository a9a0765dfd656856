/*
 * Builds the browser-link client records that the app reads tab lists and sets per-tab volumes
 * through. The live record's tab stream and volume setter both capture one shared BrowserLink over
 * a bridge server. The unavailable record ends every tab stream at once and ignores volume
 * changes. makeLiveBrowserLinkClient falls back to the unavailable record when there is no bundle
 * identifier or when setting up the bridge throws BridgeError.
 */
#include "Bridge/BrowserLinkClient.hpp"

#include <utility>

#include "Bridge/BridgeError.hpp"
#include "Bridge/BridgeLocation.hpp"
#include "Bridge/BridgeLog.hpp"
#include "Bridge/BrowserTable.hpp"
#include "Bridge/PeerRequirement.hpp"
#include "Platform/Foundation/Bundle.hpp"

namespace velloran {
namespace {

// A coroutine function rather than a coroutine lambda: the record that made the call may be copied
// or replaced while the call runs.
Task<void> applyTabVolumes(std::shared_ptr<BrowserLink> link, AppID browser,
                           BrowserLinkClient::TabVolumes volumes) {
  // The parameters are copied into the coroutine frame, so the link stays alive until this task
  // runs, whatever happens to the record.
  link->setTabVolumes(volumes, browser);
  co_return;
}

// A task that is already done, so the unavailable setter returns the same type as the live one.
Task<void> ignoreTabVolumes() {
  co_return;
}

}  // namespace

const BrowserLinkClient& liveBrowserLinkClient() {
  // Built once; concurrent first readers wait for it. Never destroyed, so tasks still serving at
  // exit find their link.
  static const BrowserLinkClient* const client =
      new BrowserLinkClient(makeLiveBrowserLinkClient(Bundle::main().bundleIdentifier()));
  return *client;
}

BrowserLinkClient makeLiveBrowserLinkClient(const std::optional<std::string>& bundleID) {
  if (!bundleID) {
    bridgeLog().error("The app has no bundle identifier: per-tab volume is off");
    return unavailableBrowserLinkClient();
  }
  try {
    // Building this requirement or the server may throw BridgeError; the catch below turns either
    // into the unavailable record.
    PeerRequirement requirement(hostSigningIdentifier);
    return liveBrowserLinkClient(
        BridgeServer(BridgeLocation::socketURL(*bundleID), std::move(requirement)));
  } catch (const BridgeError& error) {
    bridgeLog().error("Per-tab volume is off: %@", error);
    return unavailableBrowserLinkClient();
  }
}

BrowserLinkClient liveBrowserLinkClient(BridgeServer server) {
  return liveBrowserLinkClient(BrowserLink::make(std::move(server)));
}

BrowserLinkClient liveBrowserLinkClient(std::shared_ptr<BrowserLink> link) {
  BrowserLinkClient client;
  // Each call makes a new stream that keeps only the newest tab list, so a slow reader skips stale
  // lists. The shared link feeds the stream through the continuation.
  client.tabs = [link] {
    return AsyncStream<BrowserLinkClient::Tabs>(
        BufferingPolicy::newest(1),
        [&](AsyncStream<BrowserLinkClient::Tabs>::Continuation tabs) { link->observeTabs(tabs); });
  };
  client.setTabVolumes = [link](AppID browser, BrowserLinkClient::TabVolumes volumes) {
    return applyTabVolumes(link, std::move(browser), std::move(volumes));
  };
  // Every supported Chromium browser counts as served by the extension, keyed by its
  // bundle-identifier AppID.
  for (const auto& browser : ChromiumBrowser::all()) {
    client.extensionBrowsers.insert(browser.appID());
  }
  client.extensionPage = ExtensionIdentity::storePage();
  return client;
}

BrowserLinkClient unavailableBrowserLinkClient() {
  BrowserLinkClient client;
  client.tabs = [] {
    // The stream finishes before yielding anything, so a reader sees the end on its first read.
    return AsyncStream<BrowserLinkClient::Tabs>(
        BufferingPolicy::unbounded(),
        [](AsyncStream<BrowserLinkClient::Tabs>::Continuation tabs) { tabs.finish(); });
  };
  client.setTabVolumes = [](AppID, BrowserLinkClient::TabVolumes) { return ignoreTabVolumes(); };
  client.extensionBrowsers = {};
  client.extensionPage = std::nullopt;
  return client;
}

}  // namespace velloran
