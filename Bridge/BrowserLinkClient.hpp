#pragma once

#include <memory>
#include <optional>
#include <string>

#include "Bridge/BridgeServer.hpp"
#include "Bridge/BrowserLink.hpp"
#include "Domain/ClientRecords.hpp"

namespace velloran {

// The values of the browser-link client that the app runs with.
//
// The live value connects the mixer to the browsers through one BrowserLink over one bridge
// server. Reading it starts nothing: the socket is served only while one of its tab streams is
// read, each stream by a serving task of its own over the one shared link.
//
// It is built once, on the first read, safely against concurrent first reads. When the app has no
// bundle identifier, or its own signature names no team (so no host could ever be admitted), the
// reason is logged and the unavailable value takes its place for the life of the process.
const BrowserLinkClient& liveBrowserLinkClient();

// What the first read of liveBrowserLinkClient() builds for an app with this bundle identifier
// (none: the app has none), logging the reason when per-tab volume is off.
BrowserLinkClient makeLiveBrowserLinkClient(const std::optional<std::string>& bundleID);

// The live record over a new BrowserLink around `server`.
BrowserLinkClient liveBrowserLinkClient(BridgeServer server);
// The same over a given link, for code that needs to see the link.
BrowserLinkClient liveBrowserLinkClient(std::shared_ptr<BrowserLink> link);

// Per-tab volume off: every tab stream ends at once, setting tab volumes does nothing, no browser
// is served by the extension and there is no store page.
BrowserLinkClient unavailableBrowserLinkClient();

}  // namespace velloran
