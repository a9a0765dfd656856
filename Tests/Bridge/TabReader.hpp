#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "Bridge/BrowserLink.hpp"
#include "Concurrency/Executor.hpp"
#include "Concurrency/Task.hpp"
#include "Tests/Dispatch/DescriptorFixtures.hpp"

namespace velloran::bridgetest {

using TabMap = BrowserLink::TabMap;

// The tab numbers of one browser in a published map; none when the browser isn't listed.
inline std::optional<std::vector<std::int64_t>> tabNumbers(const TabMap& map,
                                                           const AppID& browser) {
  const auto found = map.find(browser);
  if (found == map.end()) return std::nullopt;
  std::vector<std::int64_t> numbers;
  for (const auto& tab : found->second) numbers.push_back(tab.id.tab);
  return numbers;
}

// Lets go of `link` and waits until it has stopped serving. The link serves on the shared pool
// until its last connection has ended and logged so, which may come after the test that started it:
// a test waits for that before it ends, or those lines land in the next test's capture. Every task
// that serves holds the link, so it has stopped once nothing holds it any more.
inline bool stopsServing(std::shared_ptr<BrowserLink>& link) {
  const std::weak_ptr<BrowserLink> serving = link;
  link.reset();
  return dispatchtest::eventually([&] { return serving.expired(); });
}

// Reads a tab stream on the shared pool and keeps the newest map.
class TabReader {
 public:
  explicit TabReader(AsyncStream<TabMap> stream)
      : state_(std::make_shared<State>()),
        reading_(spawn(globalExecutor(), read(std::move(stream), state_))) {}
  ~TabReader() {
    reading_.cancel();
    EXPECT_TRUE(dispatchtest::eventually([&] { return reading_.isDone(); }));
  }

  std::optional<TabMap> latest() const {
    std::lock_guard lock(state_->mutex);
    return state_->latest;
  }
  bool hasEnded() const { return reading_.isDone(); }
  void cancel() const { reading_.cancel(); }

  // Waits until the newest map satisfies `condition`.
  template <class Condition>
  bool shows(Condition condition) const {
    return dispatchtest::eventually([&] {
      const auto map = latest();
      return map && condition(*map);
    });
  }
  bool lists(const AppID& browser, const std::vector<std::int64_t>& numbers) const {
    return shows([&](const TabMap& map) { return tabNumbers(map, browser) == numbers; });
  }

 private:
  struct State {
    std::mutex mutex;
    std::optional<TabMap> latest;
  };
  static Task<void> read(AsyncStream<TabMap> stream, std::shared_ptr<State> state) {
    while (auto map = co_await stream.next()) {
      std::lock_guard lock(state->mutex);
      state->latest = std::move(*map);
    }
  }

  std::shared_ptr<State> state_;
  TaskHandle<void> reading_;
};

}  // namespace velloran::bridgetest
