/*
 * Serves the bridge for as long as the tab stream is read, and keeps one lock-guarded record of
 * every admitted host. serveTabs runs the server and hands each host to serve. serve registers the
 * host, replays any stored gains into its outbox and publishes. It then runs forwardGains, which
 * drains the outbox into the host's sender, next to receive, which turns tab messages into the
 * host's tab list. When input ends it disconnects the host. setTabVolumes feeds the same outboxes
 * from outside, and every change to the record is published while the lock is still held.
 */
#include "Bridge/BrowserLink.hpp"

#include <algorithm>
#include <exception>
#include <unordered_set>
#include <utility>

#include "Bridge/BridgeError.hpp"
#include "Bridge/BridgeLog.hpp"
#include "Bridge/Frame.hpp"
#include "Concurrency/Cancellation.hpp"
#include "Concurrency/Executor.hpp"
#include "Concurrency/TaskGroup.hpp"
#include "Domain/UnicodeText.hpp"
#include "Platform/Foundation/Base64.hpp"

namespace velloran {
namespace {

// Only PNG data URLs carry a favicon; any other URL, or one of another image type, gives none.
constexpr std::string_view faviconPrefix = "data:image/png;base64,";

// Pairs each tab's id with the browser so ids from different browsers never collide, cuts the
// title, and turns a favicon that is not accepted into none.
std::vector<BrowserTab> browserTabs(const AppID& browser, const std::vector<TabInfo>& infos) {
  std::vector<BrowserTab> tabs;
  tabs.reserve(infos.size());
  for (const auto& info : infos) {
    tabs.push_back(BrowserTab{
        .id = {browser, info.id},
        .windowID = info.windowID,
        .title = std::string(textPrefix(info.title, BrowserLink::maximumTitleLength)),
        .favicon = BrowserLink::favicon(info.favicon),
        .isAudible = info.isAudible,
    });
  }
  return tabs;
}

}  // namespace

std::shared_ptr<BrowserLink> BrowserLink::make(BridgeServer server) {
  return std::make_shared<BrowserLink>(Key{}, std::move(server));
}

BrowserLink::BrowserLink(Key, BridgeServer server) : server_(std::move(server)) {}

BrowserLink::State BrowserLink::state() const {
  return state_.withLock([](const State& state) { return state; });
}

void BrowserLink::observeTabs(TabStream::Continuation tabs) {
  // shared_from_this keeps the link alive while it serves, and it requires the link to have been
  // made by make; otherwise it throws std::bad_weak_ptr.
  auto serving = spawn(globalExecutor(), serveTabs(shared_from_this(), tabs));
  // The server stops when the tab stream's consumer goes away.
  tabs.onTermination([serving](TerminationReason) { serving.cancel(); });
}

Task<void> BrowserLink::serveTabs(std::shared_ptr<BrowserLink> link, TabStream::Continuation tabs) {
  // Named rather than made inside the co_await expressions: GCC 12 destroys some temporaries of
  // a co_await expression twice.
  BridgeServer::Handler handler = [link, tabs](BrowserSession session) {
    return serve(link, std::move(session), tabs);
  };
  try {
    auto running = link->server_.run(std::move(handler));
    co_await std::move(running);
  } catch (const BridgeError& error) {
    bridgeLog().error("The bridge to the browsers is closed: %@", error);
  }
  // Reached after cancellation as well as after a listening failure, so the stream's consumer
  // always sees its end.
  tabs.finish();
}

Task<void> BrowserLink::serve(std::shared_ptr<BrowserLink> link, BrowserSession session,
                              TabStream::Continuation tabs) {
  const AppID browser(session.browser);
  auto ends = Outbox::makeStream(BufferingPolicy::newest(1));
  Outbox outbox = std::move(ends.first);
  const Outbox::Continuation outboxProducer = ends.second;
  // The new connection starts with no tabs but is still published, so its browser appears in the
  // map at once; the first host gets id 0 and leaves nextID at 1.
  const std::int64_t id = link->state_.withLock([&](State& state) {
    const std::int64_t connection = state.nextID;
    state.connections.emplace(connection, Connection{browser, nullptr, outboxProducer});
    // A further host of a browser gets the browser's current gains before any newer list.
    if (const auto stored = state.gains.find(browser); stored != state.gains.end()) {
      // The outbox keeps only the newest list, so a list set after this one simply replaces it
      // before the send loop reads it.
      outboxProducer.yield(stored->second);
    }
    publish(state, tabs);
    state.nextID = connection + 1;
    return connection;
  });

  // The send loop runs as a child task while receive runs inline; the group returns only when both
  // are done, so the sender is not in use afterwards.
  co_await withDiscardingTaskGroup([&](TaskGroup& group) -> Task<void> {
    group.addTask(forwardGains(std::move(outbox), session.sender));
    auto receiving = link->receive(session.messages, id, browser, tabs);
    co_await std::move(receiving);
    // Ends the send loop; a write already under way is waited for.
    group.cancelAll();
  });

  // Runs only after the send loop has ended, so finishing the outbox here cannot cut off a write.
  link->state_.withLock([&](State& state) { disconnect(state, id, browser, tabs); });
}

void BrowserLink::setTabVolumes(const TabVolumes& volumes, const AppID& browser) {
  // Sorted by tab so that the stored list stays ordered by tab, as State::gains promises.
  Gains list = gains(volumes);
  std::sort(list.begin(), list.end(),
            [](const TabGain& a, const TabGain& b) { return a.tab < b.tab; });
  state_.withLock([&](State& state) {
    bool connected = false;
    for (const auto& [id, connection] : state.connections) {
      if (connection.browser != browser) continue;
      connected = true;
      connection.outbox.yield(list);
    }
    // Gains for a browser with no host are dropped rather than kept, so they are never replayed to
    // a later host.
    if (connected) state.gains[browser] = std::move(list);
  });
}

BrowserLink::Gains BrowserLink::gains(const TabVolumes& volumes) {
  Gains list;
  list.reserve(volumes.size());
  for (const auto& [tab, volume] : volumes) list.push_back(TabGain{tab, volume.gain()});
  return list;
}

BrowserLink::TabMap BrowserLink::snapshot(const std::map<std::int64_t, Connection>& connections) {
  TabMap map;
  // The map is ordered by id, which is the order of registration.
  for (const auto& [id, connection] : connections) map[connection.browser].append(connection.tabs);
  return map;
}

std::optional<std::vector<std::uint8_t>> BrowserLink::favicon(
    const std::optional<std::string>& text) {
  if (!text || !text->starts_with(faviconPrefix)) return std::nullopt;
  const std::string_view base64 = std::string_view(*text).substr(faviconPrefix.size());
  if (base64.size() > maximumFaviconBase64Length) return std::nullopt;
  return decodeBase64(base64);
}

Task<void> BrowserLink::forwardGains(Outbox outbox, ExtensionSender sender) {
  // next gives none once disconnect finishes the outbox, which ends the loop.
  while (auto list = co_await outbox.next()) {
    // A cancelled send loop sends nothing more, not even a list that was already waiting.
    if (isCancelled()) break;
    try {
      const auto message = AppMessage::gains(std::move(*list));
      auto sending = sender.send(message);
      co_await std::move(sending);
    } catch (const std::exception&) {
      // A list that can't be written is dropped; the next one may well get through.
    }
  }
}

Task<void> BrowserLink::receive(ExtensionMessages& messages, std::int64_t connection, AppID browser,
                                TabStream::Continuation tabs) {
  try {
    // The server already read the first hello; a later hello with a version below the minimum ends
    // the connection through the catch below.
    while (auto message = co_await messages.next()) {
      if (const auto* hello = std::get_if<ExtensionMessage::Hello>(&message->value())) {
        if (hello->protocolVersion < ProtocolVersion::minimumSupported) {
          throw BridgeError::unsupportedProtocol(hello->protocolVersion);
        }
      } else if (const auto* list = std::get_if<ExtensionMessage::Tabs>(&message->value())) {
        auto reported =
            std::make_shared<const std::vector<BrowserTab>>(browserTabs(browser, list->tabs));
        state_.withLock([&](State& state) {
          // at cannot miss: the connection is registered before receive starts and removed only
          // after it returns.
          state.connections.at(connection).tabs = std::move(reported);
          publish(state, tabs);
        });
      }
      // Kinds this app doesn't know are ignored.
    }
  } catch (const std::exception& error) {
    // Errors are logged rather than passed on, so serve still reaches its cancelAll and its
    // disconnect.
    bridgeLog().error("The extension of %s failed: %@", browser.rawValue(), error);
  }
}

void BrowserLink::disconnect(State& state, std::int64_t connection, const AppID& browser,
                             const TabStream::Continuation& tabs) {
  const auto removed = state.connections.find(connection);
  const BrowserTabList::Part leftTabs = std::move(removed->second.tabs);
  removed->second.outbox.finish();
  state.connections.erase(removed);

  const bool othersRemain =
      std::any_of(state.connections.begin(), state.connections.end(),
                  [&](const auto& entry) { return entry.second.browser == browser; });
  // For example, if host A reported tabs 5 and 7, host B reported tab 9 and the stored gains cover
  // 5, 7 and 9, then A leaving keeps only 9. If B was the last host, the whole list goes, and a
  // later host gets nothing replayed.
  if (!othersRemain) {
    state.gains.erase(browser);
  } else if (const auto stored = state.gains.find(browser); stored != state.gains.end()) {
    // The tabs that went with this host are gone; what the others reported stays as it was.
    std::unordered_set<std::int64_t> gone;
    if (leftTabs) {
      for (const auto& tab : *leftTabs) gone.insert(tab.id.tab);
    }
    std::erase_if(stored->second, [&](const TabGain& gain) { return gone.contains(gain.tab); });
  }
  publish(state, tabs);
}

void BrowserLink::publish(const State& state, const TabStream::Continuation& tabs) {
  // Yielding to a newest-value stream never blocks, so this is safe to call with the lock held.
  tabs.yield(snapshot(state.connections));
}

}  // namespace velloran
