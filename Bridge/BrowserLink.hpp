#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Bridge/BridgeServer.hpp"
#include "Bridge/Messages.hpp"
#include "Concurrency/AsyncStream.hpp"
#include "Concurrency/Mutex.hpp"
#include "Concurrency/Task.hpp"
#include "Domain/AppID.hpp"
#include "Domain/BrowserTab.hpp"
#include "Domain/ClientRecords.hpp"
#include "Domain/Volume.hpp"

namespace velloran {

// The app's model of the connected browsers. Each host connection that the bridge server admits
// reports its browser's tabs; the link publishes the tabs of every connection as one map, by
// browser, and turns one browser's tab volumes into a gain list for every connected host of that
// browser. The last list of a browser is replayed to each further host of it that connects.
//
//   auto link = BrowserLink::make(server);
//   BrowserLinkClient::Tabs ... = AsyncStream<...>(newest(1), [&](auto tabs) {
//     link->observeTabs(tabs);   // serves the socket while the stream is read
//   });
//   link->setTabVolumes({{5, Volume(0.5, false)}}, AppID("com.google.Chrome"));
//
// One lock guards all state. Registrations, tab lists and disconnections are published under it,
// so publications are totally ordered and each reflects every change before it. Nothing waits
// for input or output while it is held; handing a value to a newest-value stream never blocks.
class BrowserLink : public std::enable_shared_from_this<BrowserLink> {
 public:
  using TabMap = BrowserLinkClient::Tabs;
  using TabVolumes = BrowserLinkClient::TabVolumes;
  using TabStream = AsyncStream<TabMap>;
  using Gains = std::vector<TabGain>;
  using Outbox = AsyncStream<Gains>;

  // A favicon is a PNG data URL whose Base64 text is at most this long: the Base64 length of
  // 64 KiB. Longer text is refused by its length, before any decoding.
  static constexpr std::size_t maximumFaviconBase64Length = 87384;

  // A tab's title is cut to at most this many code points, at the end of a character: no row or
  // tool tip shows more, and a page's title of millions of characters would cost the window seconds
  // to lay out.
  static constexpr std::size_t maximumTitleLength = 2000;

  struct Connection {
    // The browser that the host's hello named.
    AppID browser;
    // The last tab list this connection reported; none until its first tabs message. Shared with
    // the maps published since, never copied into them.
    BrowserTabList::Part tabs;
    // What the connection's send loop sends; keeps only the newest list.
    Outbox::Continuation outbox;
  };

  struct State {
    // By connection id, which follows the order of registration and is never reused.
    std::map<std::int64_t, Connection> connections;
    std::int64_t nextID = 0;
    // The last gain list set for each browser with a registered connection; ordered by tab.
    std::unordered_map<AppID, Gains> gains;
  };

  static std::shared_ptr<BrowserLink> make(BridgeServer server);

  const BridgeServer& server() const { return server_; }

  // Serves the socket for the tab-map stream whose producer end is `tabs`, in a task of its own
  // on the shared pool, until that stream terminates (its consumer goes away) or the server can't
  // listen (logged; the stream is then finished). Returns at once.
  void observeTabs(TabStream::Continuation tabs);

  // Handles one admitted host from registration to disconnection; publishes to `tabs`.
  static Task<void> serve(std::shared_ptr<BrowserLink> link, BrowserSession session,
                          TabStream::Continuation tabs);

  // Stores one browser's gains and hands them to each of its connections; with no connection of
  // that browser, nothing is stored or sent. Never waits for input or output.
  void setTabVolumes(const TabVolumes& volumes, const AppID& browser);

  // One gain per tab: the volume's gain. Unordered.
  static Gains gains(const TabVolumes& volumes);

  // The tab map of the connections: every registered browser has an entry, with the tab lists of
  // its connections one after the other in ascending connection id. The lists are shared, not
  // copied: a publication costs a step per connection, however many tabs they list.
  static TabMap snapshot(const std::map<std::int64_t, Connection>& connections);

  // The bytes of a tab's favicon: a "data:image/png;base64," URL with at most
  // maximumFaviconBase64Length characters of strict Base64 after the prefix. None otherwise.
  static std::optional<std::vector<std::uint8_t>> favicon(const std::optional<std::string>& text);

  // A copy of the state, for inspection.
  State state() const;

 private:
  struct Key {
    explicit Key() = default;
  };

 public:
  BrowserLink(Key, BridgeServer server);

 private:
  static Task<void> serveTabs(std::shared_ptr<BrowserLink> link, TabStream::Continuation tabs);
  static Task<void> forwardGains(Outbox outbox, ExtensionSender sender);
  Task<void> receive(ExtensionMessages& messages, std::int64_t connection, AppID browser,
                     TabStream::Continuation tabs);
  // With the lock held.
  static void disconnect(State& state, std::int64_t connection, const AppID& browser,
                         const TabStream::Continuation& tabs);
  static void publish(const State& state, const TabStream::Continuation& tabs);

  BridgeServer server_;
  Mutex<State> state_;
};

}  // namespace velloran
