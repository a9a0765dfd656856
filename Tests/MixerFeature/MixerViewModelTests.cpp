/*
 * Tests MixerViewModel by wiring it to fake clients the test controls: stream sources that feed
 * application lists, permission and tab maps, a call log that can hold the asynchronous volume
 * calls, an in-memory volume store and a login item. The fixture's makeModel builds each model
 * from these fakes. startRun spawns model.run() on the test loop and drains it, advance moves the
 * manual clock and drains, and endRun cancels a run and waits for it to finish. The fakes live
 * behind shared pointers captured by the client closures, so the model and the test see the same
 * state. The cases cover restore and replay, one-at-a-time delivery, save pacing, how runs end,
 * tab bookkeeping, the extension invitation, change notifications and launch at login.
 */
#include "MixerFeature/MixerViewModel.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Concurrency/AsyncStream.hpp"
#include "Concurrency/Clock.hpp"
#include "Tests/Concurrency/ConcurrencyFixture.hpp"

namespace velloran {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using Field = MixerViewModel::Field;
using Tabs = MixerViewModel::Tabs;
using Volumes = MixerViewModel::Volumes;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Passed to the model as its extension wait; the invitation tests treat this much clock time as
// passed and one millisecond less as not.
constexpr auto kExtensionWait = seconds(35);

// kBrowser is the only extension browser makeModel serves by default; kOtherBrowser is added only
// where a test passes its own set.
const AppID kPlayer("com.example.player");
const AppID kRadio("com.example.radio");
const AppID kBrowser("com.example.browser");
const AppID kOtherBrowser("com.example.other");

// Level, then "m" if muted, in default stream formatting: Volume(0.3, true) gives "0.3m" and a
// full level prints as "1", which is why expected calls read "player 1".
std::string describe(const Volume& volume) {
  std::ostringstream text;
  text << volume.level() << (volume.isMuted() ? "m" : "");
  return text.str();
}

// Orders entries by raw id through std::map, so the text does not depend on the table's iteration
// order: {radio 0.3m, player 0.9} gives "{com.example.player=0.9 com.example.radio=0.3m}", and an
// empty table gives "{}".
std::string describe(const Volumes& volumes) {
  std::map<std::string, std::string> sorted;
  for (const auto& entry : volumes) sorted[entry.first.rawValue()] = describe(entry.second);
  std::string text;
  for (const auto& entry : sorted)
    text += (text.empty() ? "" : " ") + entry.first + "=" + entry.second;
  return "{" + text + "}";
}

// Same form for one browser's gains, keyed by tab number: a muted full tab 7 alone gives "{7=1m}".
std::string describe(const BrowserLinkClient::TabVolumes& gains) {
  std::map<std::int64_t, std::string> sorted;
  for (const auto& entry : gains) sorted[entry.first] = describe(entry.second);
  std::string text;
  for (const auto& entry : sorted) {
    text += (text.empty() ? "" : " ") + std::to_string(entry.first) + "=" + entry.second;
  }
  return "{" + text + "}";
}

// A stream maker whose streams the test feeds: every stream made so far gets each value.
template <class T>
class StreamSource {
 public:
  // Each call makes a fresh stream that keeps only the newest value, records its producer, and
  // counts it as live until its consumer terminates. The closure holds the shared state, so it
  // stays valid after being copied into a client, and every run that subscribes gets its own
  // stream.
  std::function<AsyncStream<T>()> maker() {
    return [state = state_] {
      auto pair = AsyncStream<T>::makeStream(BufferingPolicy::newest(1));
      pair.second.onTermination([state](TerminationReason) { state->live -= 1; });
      state->producers.push_back(pair.second);
      state->live += 1;
      return std::move(pair.first);
    };
  }
  // Goes to every producer made so far, finished or not, so two overlapping runs both receive the
  // value.
  void send(const T& value) const {
    for (const auto& producer : state_->producers) producer.yield(value);
  }
  // Ends only the streams made so far; a stream made by a later run starts open.
  void finish() const {
    for (const auto& producer : state_->producers) producer.finish();
  }
  // Streams made so far, and those whose consumer is still there.
  size_t made() const { return state_->producers.size(); }
  int live() const { return state_->live; }

 private:
  struct State {
    std::vector<typename AsyncStream<T>::Continuation> producers;
    int live = 0;
  };
  // Shared between the source and every maker closure it hands out.
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// What the asynchronous clients were asked, in order. While `holding`, each call waits until the
// test releases it (or its task is cancelled), so the test sees how many calls are in flight.
struct CallLog {
  // The text of each call in the order it started, e.g. "app com.example.player 0.5" or "tabs
  // com.example.browser {1=0.5}".
  std::vector<std::string> calls;
  bool holding = false;
  // One producer per held call, oldest first; yielding to it lets that call finish.
  std::vector<StreamContinuation<int>> held;

  // Releases the oldest held call first. With nothing held the assertion fails and returns from
  // this helper only.
  void releaseOne() {
    ASSERT_FALSE(held.empty());
    held.front().yield(0);
    held.erase(held.begin());
  }
};

// Records the call as soon as the task body runs. Unless holding, it finishes at once. Otherwise
// it parks on a private stream until releaseOne yields to it.
Task<void> recordCall(std::shared_ptr<CallLog> log, std::string call) {
  log->calls.push_back(std::move(call));
  if (!log->holding) co_return;
  auto pair = AsyncStream<int>::makeStream();
  log->held.push_back(pair.second);
  // Moved into a local so the stream is owned by the coroutine frame while it waits.
  auto gate = std::move(pair.first);
  co_await gate.next();
}

// stored is what load returns and what the next save overwrites; saves keeps every saved table in
// order.
struct Store {
  Volumes stored;
  std::vector<Volumes> saves;
};

struct Login {
  bool enabled = false;
  // Whether the login item follows a request; it may wait for the user's approval instead.
  bool follows = true;
  // Every argument passed to setEnabled, including requests that did not take effect.
  std::vector<bool> requests;
};

// The bundle URL is built from the id, e.g. kPlayer gives "/Applications/com.example.player.app/".
AudioApp app(const AppID& id, std::string name, bool isPlaying) {
  return AudioApp{id, std::move(name),
                  URL::fileURL("/Applications/" + id.rawValue() + ".app/", true), isPlaying};
}

// Tab ids are {browser, number} and titles read "Tab N"; the other fields are fixed, so tabs
// differ only in id and audibility.
BrowserTab tab(const AppID& browser, std::int64_t number, bool isAudible) {
  return BrowserTab{{browser, number}, 1, "Tab " + std::to_string(number), std::nullopt, isAudible};
}

class MixerViewModelTest : public testing::ConcurrencyTest {
 protected:
  std::unique_ptr<MixerViewModel> makeModel(
      std::unordered_set<AppID> extensionBrowsers = {kBrowser},
      std::optional<URL> page = URL::parse("https://store.example/velloran")) {
    // Copies of the fixture's pointers, captured by value below so the closures share the
    // fixture's objects without capturing this.
    auto calls = log;
    auto volumeStore = store;
    auto loginItem = login;
    return std::make_unique<MixerViewModel>(
        AudioProcessClient{.apps = apps.maker()},
        AppVolumeClient{.setVolume =
                            [calls](AppID id, Volume volume) {
                              return recordCall(calls,
                                                "app " + id.rawValue() + " " + describe(volume));
                            },
                        .permissionDenied = permission.maker()},
        BrowserLinkClient{.tabs = tabs.maker(),
                          .setTabVolumes =
                              [calls](AppID browser, BrowserLinkClient::TabVolumes gains) {
                                return recordCall(
                                    calls, "tabs " + browser.rawValue() + " " + describe(gains));
                              },
                          .extensionBrowsers = std::move(extensionBrowsers),
                          .extensionPage = std::move(page)},
        VolumeStoreClient{.load = [volumeStore] { return volumeStore->stored; },
                          .save =
                              [volumeStore](const Volumes& volumes) {
                                volumeStore->stored = volumes;
                                volumeStore->saves.push_back(volumes);
                              }},
        LaunchAtLoginClient{.isEnabled = [loginItem] { return loginItem->enabled; },
                            .setEnabled =
                                [loginItem](bool enabled) {
                                  loginItem->requests.push_back(enabled);
                                  // With follows false the request is recorded but enabled keeps
                                  // its value, like an item still awaiting approval.
                                  if (loginItem->follows) loginItem->enabled = enabled;
                                }},
        kExtensionWait, clock);
  }

  // Draining before returning lets the run do everything it does before it first waits on a stream
  // or the clock: restore, replay and the start-up save.
  TaskHandle<void> startRun(MixerViewModel& model) {
    auto handle = spawn(loop, model.run());
    loop->drain();
    return handle;
  }
  // Waits until the task is done, so whatever the run does on the way out has happened before the
  // test checks it.
  void endRun(const TaskHandle<void>& handle) {
    handle.cancel();
    loop->runUntil([&] { return handle.isDone(); });
  }
  // Draining after the clock moves lets timers that are now due fire before the test looks.
  void advance(ContinuousClock::duration by) {
    clock->advance(by);
    loop->drain();
  }
  // Returns the calls so far and empties the log.
  std::vector<std::string> takeCalls() { return std::exchange(log->calls, {}); }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  StreamSource<std::vector<AudioApp>> apps;
  StreamSource<bool> permission;
  StreamSource<Tabs> tabs;
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  std::shared_ptr<Store> store = std::make_shared<Store>();
  std::shared_ptr<Login> login = std::make_shared<Login>();
};

// Counts the notifications of each field.
class NotificationCounter {
 public:
  explicit NotificationCounter(MixerViewModel& model)
      : subscription_(model.observable().observe([this](Field field) { counts_[field] += 1; })) {}
  // Looks up with find, so reading a field that never notified gives 0 and adds no entry.
  int operator[](Field field) const {
    const auto found = counts_.find(field);
    return found == counts_.end() ? 0 : found->second;
  }
  void reset() { counts_.clear(); }

 private:
  // Declared before subscription_, so the map exists before the callback can be registered and
  // outlives the subscription on destruction.
  std::map<Field, int> counts_;
  Observable<Field>::Subscription subscription_;
};

TEST_F(MixerViewModelTest, BuildingTheModelTouchesNoClient) {
  // Every unimplemented member stops the program when it is called.
  MixerViewModel model(AudioProcessClient::unimplemented(), AppVolumeClient::unimplemented(),
                       BrowserLinkClient::unimplemented(), VolumeStoreClient::unimplemented(),
                       LaunchAtLoginClient::unimplemented(), kExtensionWait, clock);
  // With unimplemented clients, this call, launchesAtLogin and the run accessors show that none of
  // them reaches a client.
  model.setLevel(0.5, kPlayer);  // no run: stored, not applied
  EXPECT_EQ(model.volume(kPlayer), Volume(0.5, false));
  EXPECT_FALSE(model.launchesAtLogin());
  EXPECT_EQ(model.runCount(), 0);
  EXPECT_EQ(model.queuesRun(), std::nullopt);
}

// Each case checks the stored entry after one gesture: levels clamp below at zero, a level that is
// not a number counts as full, full and unmuted removes the entry, and muting an app without an
// entry stores full and muted.
TEST_F(MixerViewModelTest, GesturesStoreClampedVolumesAndDropUnity) {
  struct Case {
    std::string name;
    std::optional<Volume> before;
    std::function<void(MixerViewModel&)> gesture;
    std::optional<Volume> stored;  // none: no entry
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases = {
      {"slider", std::nullopt, [](auto& m) { m.setLevel(0.25, kPlayer); }, Volume(0.25, false)},
      {"slider to full removes", Volume(0.5, false), [](auto& m) { m.setLevel(1.0, kPlayer); },
       std::nullopt},
      {"not a number is full", Volume(0.5, false), [nan](auto& m) { m.setLevel(nan, kPlayer); },
       std::nullopt},
      {"below zero", std::nullopt, [](auto& m) { m.setLevel(-2, kPlayer); }, Volume(0, false)},
      {"slider unmutes", Volume(0.4, true), [](auto& m) { m.setLevel(0.4, kPlayer); },
       Volume(0.4, false)},
      {"mute without entry", std::nullopt, [](auto& m) { m.toggleMute(kPlayer); },
       Volume(1.0, true)},
      {"unmute at full removes", Volume(1.0, true), [](auto& m) { m.toggleMute(kPlayer); },
       std::nullopt},
      {"unmute keeps level", Volume(0.3, true), [](auto& m) { m.toggleMute(kPlayer); },
       Volume(0.3, false)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log->calls.clear();
    *store = {};
    // A fresh store and model per case, so no entry or save carries over.
    auto model = makeModel();
    if (c.before) model->setVolume(*c.before, kPlayer);
    auto run = startRun(*model);
    takeCalls();
    // After the pause the gesture's save goes out at once, so exactly one save follows it.
    advance(milliseconds(500));  // the start-up save's pause is over
    store->saves.clear();

    c.gesture(*model);
    loop->drain();
    const auto found = model->volumes().find(kPlayer);
    EXPECT_EQ(found == model->volumes().end() ? std::nullopt : std::optional(found->second),
              c.stored);
    // The app stays adjusted even when its entry is removed, so a later run still replays it at
    // unity.
    EXPECT_TRUE(model->adjustedApps().contains(kPlayer));
    // The change goes out as set, unity included, and the save writes the table without it.
    EXPECT_THAT(takeCalls(), ElementsAre("app " + kPlayer.rawValue() + " " +
                                         describe(c.stored.value_or(Volume::unity))));
    ASSERT_EQ(store->saves.size(), 1U);
    EXPECT_EQ(store->saves[0], model->volumes());
    endRun(run);
  }
}

// The stored table has three entries. The quiet app at unity is neither replayed nor saved, and
// the gesture made before the run replaces the stored 0.2 for the player.
TEST_F(MixerViewModelTest, RunRestoresAndReplaysBeforeAnyGesture) {
  store->stored = {{kPlayer, Volume(0.2, false)},
                   {kRadio, Volume(0.3, true)},
                   {AppID("com.example.quiet"), Volume::unity}};
  auto model = makeModel();
  model->setLevel(0.9, kPlayer);  // before the run: newer than the stored volume

  auto run = startRun(*model);
  // Made after the run has started, so its call must come after both replayed calls.
  model->setLevel(0.4, AppID("com.example.late"));
  loop->drain();

  const auto calls = takeCalls();
  ASSERT_EQ(calls.size(), 3U);
  // The two replayed calls may come in either order, as set order is unspecified.
  EXPECT_THAT(std::vector(calls.begin(), calls.begin() + 2),
              UnorderedElementsAre("app com.example.player 0.9", "app com.example.radio 0.3m"));
  EXPECT_EQ(calls[2], "app com.example.late 0.4");
  EXPECT_EQ(model->volume(kPlayer), Volume(0.9, false));
  EXPECT_FALSE(model->adjustedApps().contains(AppID("com.example.quiet")));
  // The start-up save writes the restored table back.
  ASSERT_EQ(store->saves.size(), 1U);
  // The saved table keeps the player's newer 0.9 and leaves out the unity entry.
  EXPECT_EQ(describe(store->saves[0]), "{com.example.player=0.9 com.example.radio=0.3m}");
  endRun(run);
}

// The first run adjusts the player back to full and sets tab gains in two browsers; the second run
// must replay every adjusted app and browser, even those back at unity.
TEST_F(MixerViewModelTest, SecondRunReplaysEverythingAdjustedSoFar) {
  store->stored = {{kRadio, Volume(0.3, false)}};
  auto model = makeModel({kBrowser, kOtherBrowser});
  auto first = startRun(*model);
  tabs.send({{kBrowser, {tab(kBrowser, 1, true)}}, {kOtherBrowser, {tab(kOtherBrowser, 3, true)}}});
  loop->drain();
  model->setLevel(0.5, kPlayer);
  model->setLevel(1.0, kPlayer);
  model->setLevel(0.5, BrowserTab::ID{kBrowser, 1});
  model->setLevel(1.0, BrowserTab::ID{kBrowser, 1});  // the last adjusted tab: empty gains
  model->setLevel(0.2, BrowserTab::ID{kOtherBrowser, 3});
  loop->drain();
  // Every gesture is sent separately. Each tab change sends that browser's whole gain map, and a
  // tab back at full leaves it empty, giving "{}".
  EXPECT_THAT(takeCalls(),
              ElementsAre("app com.example.radio 0.3", "app com.example.player 0.5",
                          "app com.example.player 1", "tabs com.example.browser {1=0.5}",
                          "tabs com.example.browser {}", "tabs com.example.other {3=0.2}"));
  endRun(first);
  takeCalls();

  // Meanwhile the store changed: only the application not adjusted yet is restored.
  store->stored = {{kRadio, Volume(0.9, false)}, {AppID("com.example.new"), Volume(0.6, false)}};
  auto second = startRun(*model);
  EXPECT_EQ(model->runCount(), 2);
  const auto calls = takeCalls();
  // Three apps (player at unity, radio at its first-run 0.3 rather than the new stored 0.9, and
  // the new app at 0.6) plus two browsers.
  ASSERT_EQ(calls.size(), 5U);
  // Applications first, then browsers, each in the set's own order.
  EXPECT_THAT(std::vector(calls.begin(), calls.begin() + 3),
              UnorderedElementsAre("app com.example.player 1", "app com.example.radio 0.3",
                                   "app com.example.new 0.6"));
  EXPECT_THAT(
      std::vector(calls.begin() + 3, calls.end()),
      UnorderedElementsAre("tabs com.example.browser {}", "tabs com.example.other {3=0.2}"));
  endRun(second);
}

TEST_F(MixerViewModelTest, ChangesReachTheClientsOneAtATimeInOrderUnmerged) {
  auto model = makeModel();
  auto run = startRun(*model);
  tabs.send({{kBrowser, {tab(kBrowser, 7, true)}}});
  loop->drain();
  // From here each call waits for releaseOne, so the log shows how many calls have started.
  log->holding = true;

  // Four slider steps stay four calls; none is folded into the last.
  for (const double level : {0.1, 0.2, 0.3, 0.4}) model->setLevel(level, kPlayer);
  model->toggleMute(BrowserTab::ID{kBrowser, 7});
  model->toggleMute(kPlayer);
  loop->drain();
  const std::vector<std::string> expected = {
      "app com.example.player 0.1",      "app com.example.player 0.2",
      "app com.example.player 0.3",      "app com.example.player 0.4",
      "tabs com.example.browser {7=1m}", "app com.example.player 0.4m"};
  // Before the k-th release exactly k calls have started, so only one call is in flight at a time,
  // apps and tabs share one queue, and the order is the gesture order.
  for (size_t done = 1; done <= expected.size(); ++done) {
    // The next change waits until the call before it has returned.
    EXPECT_EQ(log->calls, std::vector(expected.begin(), expected.begin() + done));
    log->releaseOne();
    loop->drain();
  }
  EXPECT_EQ(log->calls, expected);
  endRun(run);
}

// The start-up save happens at once. After a 500 ms quiet spell the first gesture saves
// immediately; the next nine within the following 500 ms fold into one save when that interval
// ends.
TEST_F(MixerViewModelTest, SavesAtOnceThenAtMostEveryHalfSecond) {
  auto model = makeModel();
  auto run = startRun(*model);
  ASSERT_EQ(store->saves.size(), 1U);  // the start-up save
  advance(milliseconds(500));
  takeCalls();

  // Ten slider steps within 0.1 s.
  for (int step = 1; step <= 10; ++step) {
    // Levels 1/20 to 10/20: the first save holds 0.05 and the folded one holds the last value,
    // 0.5.
    model->setLevel(step / 20.0, kPlayer);
    loop->drain();
    // The ten steps end 100 ms after the first save.
    advance(milliseconds(10));
  }
  EXPECT_EQ(takeCalls().size(), 10U);
  ASSERT_EQ(store->saves.size(), 2U);
  EXPECT_EQ(describe(store->saves[1]), "{com.example.player=0.05}");

  advance(milliseconds(399));  // 499 ms after the first gesture's save
  EXPECT_EQ(store->saves.size(), 2U);
  advance(milliseconds(1));
  ASSERT_EQ(store->saves.size(), 3U);
  EXPECT_EQ(describe(store->saves[2]), "{com.example.player=0.5}");
  // Nothing changed after the third save, so no further save follows.
  advance(seconds(5));
  EXPECT_EQ(store->saves.size(), 3U);
  endRun(run);
}

// How a run ends: its task is cancelled, or the application list ends.
struct Ending {
  std::string name;
  std::function<void(StreamSource<std::vector<AudioApp>>& apps, const TaskHandle<void>& run)> end;
};

class MixerRunEndingTest : public MixerViewModelTest,
                           public ::testing::WithParamInterface<Ending> {};

// With one call held and two queued, either ending must still send all three in order, make the
// held save and a last one, end every subscription, and clear queuesRun.
TEST_P(MixerRunEndingTest, EndingDrainsTheQueuesAndSavesOnceMore) {
  auto model = makeModel();
  auto run = startRun(*model);
  // The start-up save's pause is still running, so the gesture's save below must wait for it.
  store->saves.clear();  // the start-up save; its pause is still running
  takeCalls();
  log->holding = true;
  model->setLevel(0.1, kPlayer);
  model->setLevel(0.2, kPlayer);
  model->setLevel(0.3, kRadio);
  loop->drain();
  ASSERT_EQ(log->calls.size(), 1U);  // one in flight, two queued

  GetParam().end(apps, run);
  loop->runUntil([&] { return run.isDone(); });

  EXPECT_THAT(takeCalls(), ElementsAre("app com.example.player 0.1", "app com.example.player 0.2",
                                       "app com.example.radio 0.3"));
  // The request that waited for the pause, then the last save.
  ASSERT_EQ(store->saves.size(), 2U);
  EXPECT_EQ(describe(store->saves[1]), "{com.example.player=0.2 com.example.radio=0.3}");
  EXPECT_EQ(model->queuesRun(), std::nullopt);
  EXPECT_EQ(apps.live(), 0);
  EXPECT_EQ(permission.live(), 0);
  EXPECT_EQ(tabs.live(), 0);
  // The run ended before the extension wait, so the flag stays clear.
  EXPECT_FALSE(model->hasWaitedForExtensions());

  // Without a run a gesture is stored, not applied; the next run replays it.
  log->holding = false;
  model->setLevel(0.7, kPlayer);
  loop->drain();
  EXPECT_THAT(log->calls, IsEmpty());
  EXPECT_EQ(store->saves.size(), 2U);
  // The radio is replayed too, because it was adjusted during the ended run.
  auto next = startRun(*model);
  EXPECT_THAT(takeCalls(),
              UnorderedElementsAre("app com.example.player 0.7", "app com.example.radio 0.3"));
  endRun(next);
}

INSTANTIATE_TEST_SUITE_P(
    Endings, MixerRunEndingTest,
    ::testing::Values(Ending{"cancelled", [](auto&, const auto& run) { run.cancel(); }},
                      Ending{"application list ended",
                             [](auto& appLists, const auto&) { appLists.finish(); }}),
    [](const ::testing::TestParamInfo<Ending>& ending) {
      // Test names come from the index, since the Ending names contain spaces, which parameter
      // names may not.
      return std::string(ending.index == 0 ? "Cancelled" : "ApplicationListEnded");
    });

// When the permission and tab streams end, the run keeps going, keeps their last values and still
// applies gestures.
TEST_F(MixerViewModelTest, OtherStreamsEndingLeaveTheRunGoing) {
  auto model = makeModel();
  auto run = startRun(*model);
  permission.send(true);
  tabs.send({{kBrowser, {tab(kBrowser, 1, true)}}});
  loop->drain();
  permission.finish();
  tabs.finish();
  loop->drain();
  EXPECT_FALSE(run.isDone());
  EXPECT_TRUE(model->isPermissionMissing());  // the last value stays
  EXPECT_EQ(model->browserTabs().size(), 1U);
  takeCalls();
  model->setLevel(0.5, kPlayer);
  loop->drain();
  EXPECT_THAT(takeCalls(), ElementsAre("app com.example.player 0.5"));
  endRun(run);
}

// A tab that closes loses its stored volume without any call to the link. A tab that falls quiet
// stays listed because it still has a volume, and a reopened tab starts at unity.
TEST_F(MixerViewModelTest, TabMapDropsVolumesOfVanishedTabsWithoutTellingTheLink) {
  auto model = makeModel();
  auto run = startRun(*model);
  apps.send({app(kBrowser, "Browser", false)});
  tabs.send({{kBrowser, {tab(kBrowser, 1, true), tab(kBrowser, 2, true)}}});
  loop->drain();
  model->setLevel(0.3, BrowserTab::ID{kBrowser, 1});
  model->setLevel(0.6, BrowserTab::ID{kBrowser, 2});
  loop->drain();
  ASSERT_EQ(takeCalls().size(), 2U);

  // Tab 2 closes and tab 1 falls quiet: tab 1 keeps its row through its volume.
  tabs.send({{kBrowser, {tab(kBrowser, 1, false)}}});
  loop->drain();
  EXPECT_EQ(model->tabVolumes().size(), 1U);
  EXPECT_EQ(model->volume(BrowserTab::ID{kBrowser, 1}), Volume(0.3, false));
  ASSERT_EQ(model->tabs().at(kBrowser).size(), 1U);
  EXPECT_THAT(model->apps(), ElementsAre(app(kBrowser, "Browser", false)));
  EXPECT_THAT(takeCalls(), IsEmpty());

  // A returning tab starts at unity.
  tabs.send({{kBrowser, {tab(kBrowser, 1, false), tab(kBrowser, 2, true)}}});
  loop->drain();
  EXPECT_EQ(model->volume(BrowserTab::ID{kBrowser, 2}), Volume::unity);

  // The row's own identity: setting the quiet tab to full removes the row while the gesture runs.
  model->setLevel(1.0, model->tabs().at(kBrowser).front().id);
  loop->drain();
  EXPECT_THAT(takeCalls(), ElementsAre("tabs com.example.browser {}"));
  EXPECT_TRUE(model->tabVolumes().empty());
  endRun(run);
}

// Neither id is a listed tab: tab 2 was never sent, and the other browser has no entry at all.
TEST_F(MixerViewModelTest, GesturesOnUnknownTabsDoNothing) {
  auto model = makeModel();
  auto run = startRun(*model);
  tabs.send({{kBrowser, {tab(kBrowser, 1, true)}}});
  loop->drain();
  takeCalls();
  NotificationCounter notifications(*model);
  for (const auto& id : {BrowserTab::ID{kBrowser, 2}, BrowserTab::ID{kOtherBrowser, 1}}) {
    model->setLevel(0.5, id);
    model->toggleMute(id);
  }
  loop->drain();
  EXPECT_THAT(takeCalls(), IsEmpty());
  EXPECT_TRUE(model->adjustedBrowsers().empty());
  // Neither field notifies, so ignored gestures do not even touch the maps.
  EXPECT_EQ(notifications[Field::tabVolumes] + notifications[Field::adjustedBrowsers], 0);
  endRun(run);
}

// The invitation needs all four conditions: the wait has passed, a store page is set, the browser
// is served, and the browser has no tab entry. Each case breaks one.
TEST_F(MixerViewModelTest, InvitesTheExtensionAfterTheWaitUnderBrowsersWithoutHost) {
  struct Case {
    std::string name;
    bool waitPassed;
    bool hasPage;
    bool servesBrowser;
    bool browserHasTabs;
    bool invites;
  };
  const std::vector<Case> cases = {
      {"all hold", true, true, true, false, true},
      {"wait not passed", false, true, true, false, false},
      {"no store page", true, false, true, false, false},
      {"browser not served", true, true, false, false, false},
      {"a host is connected", true, true, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Leaving kBrowser out of the served set is the "browser not served" case.
    auto model = makeModel(c.servesBrowser ? std::unordered_set{kBrowser, kOtherBrowser}
                                           : std::unordered_set{kOtherBrowser},
                           c.hasPage ? URL::parse("https://store.example/velloran") : std::nullopt);
    auto run = startRun(*model);
    // An entry, even without tabs, means an extension of that browser is there.
    if (c.browserHasTabs) tabs.send({{kBrowser, {}}});
    // One millisecond short of the wait must not count as passed.
    advance(c.waitPassed ? kExtensionWait : kExtensionWait - milliseconds(1));
    EXPECT_EQ(model->shouldInviteExtension(kBrowser), c.invites);
    endRun(run);
    // The flag outlives its run.
    EXPECT_EQ(model->hasWaitedForExtensions(), c.waitPassed);
  }
}

// A run cancelled before the wait leaves no timer behind. Once a later run has waited, the flag
// lets a third run invite at once, until an entry for the browser arrives.
TEST_F(MixerViewModelTest, LaterRunInvitesAtOnceAndCancelledWaitDoesNotSetTheFlag) {
  auto model = makeModel();
  auto first = startRun(*model);
  endRun(first);  // before the wait has passed
  advance(kExtensionWait);
  EXPECT_FALSE(model->hasWaitedForExtensions());

  auto second = startRun(*model);
  advance(kExtensionWait);
  EXPECT_TRUE(model->shouldInviteExtension(kBrowser));
  endRun(second);

  auto third = startRun(*model);
  EXPECT_TRUE(model->shouldInviteExtension(kBrowser));
  tabs.send({{kBrowser, {tab(kBrowser, 1, false)}}});
  loop->drain();
  EXPECT_FALSE(model->shouldInviteExtension(kBrowser));
  endRun(third);
}

// Assigning a value equal to the current one stays silent, while edits to the volume table and
// adjusted set notify even when nothing changes.
TEST_F(MixerViewModelTest, EqualAssignmentsAreSilentAndEditsAlwaysNotify) {
  auto model = makeModel();
  NotificationCounter notifications(*model);
  auto run = startRun(*model);
  // Starting a run notifies the run counter and the queue owner once each.
  EXPECT_EQ(notifications[Field::runCount], 1);
  EXPECT_EQ(notifications[Field::queues], 1);

  const std::vector<AudioApp> list = {app(kPlayer, "Player", true)};
  apps.send(list);
  loop->drain();
  // The same list again, the initial permission value and an empty tab map: none of these
  // notifies.
  apps.send(list);
  permission.send(false);  // the initial value
  tabs.send({});           // equal to the empty map
  loop->drain();
  EXPECT_EQ(notifications[Field::audioApps], 1);
  EXPECT_EQ(notifications[Field::apps], 1);
  EXPECT_EQ(notifications[Field::isPermissionMissing], 0);
  EXPECT_EQ(notifications[Field::browserTabs], 0);
  EXPECT_EQ(notifications[Field::tabVolumes], 0);
  EXPECT_EQ(notifications[Field::tabs], 0);

  permission.send(true);
  loop->drain();
  permission.send(true);
  loop->drain();
  EXPECT_EQ(notifications[Field::isPermissionMissing], 1);

  // Setting the stored volume again edits the map and the set in place: both notify, the rows
  // stay as they are.
  notifications.reset();
  model->setLevel(0.5, kPlayer);
  model->setLevel(0.5, kPlayer);
  // Two equal settings notify twice, while the derived rows stay silent.
  EXPECT_EQ(notifications[Field::volumes], 2);
  EXPECT_EQ(notifications[Field::adjustedApps], 2);
  EXPECT_EQ(notifications[Field::apps], 0);

  notifications.reset();
  advance(kExtensionWait);
  endRun(run);
  // Waiting past the extension wait sets the flag once, and ending the run clears the queue owner
  // once.
  EXPECT_EQ(notifications[Field::hasWaitedForExtensions], 1);
  EXPECT_EQ(notifications[Field::queues], 1);

  // A second run: the counter notifies again, the flag that is already set does not.
  notifications.reset();
  auto second = startRun(*model);
  advance(kExtensionWait);
  EXPECT_EQ(notifications[Field::runCount], 1);
  EXPECT_EQ(notifications[Field::hasWaitedForExtensions], 0);
  endRun(second);
}

// Two runs at once: the newer one owns the queues, each subscribes to the application list, and a
// gesture is sent only once.
TEST_F(MixerViewModelTest, OverlappingRunsLeaveTheQueuesWithTheNewer) {
  auto model = makeModel();
  auto older = startRun(*model);
  auto newer = startRun(*model);
  EXPECT_EQ(model->queuesRun(), 2);
  EXPECT_EQ(apps.live(), 2);  // each run subscribes itself
  takeCalls();

  model->setLevel(0.5, kPlayer);
  loop->drain();
  EXPECT_THAT(takeCalls(), ElementsAre("app com.example.player 0.5"));  // one run applies it

  store->saves.clear();
  endRun(older);
  // Ending the older run leaves the newer one as owner; the older run still makes its last save
  // and drops its subscription.
  EXPECT_EQ(model->queuesRun(), 2);
  EXPECT_EQ(store->saves.size(), 1U);  // the older run's last save
  EXPECT_EQ(apps.live(), 1);
  model->setLevel(0.6, kPlayer);
  loop->drain();
  EXPECT_THAT(takeCalls(), ElementsAre("app com.example.player 0.6"));

  endRun(newer);
  EXPECT_EQ(model->queuesRun(), std::nullopt);
}

// The model reads the login item only on refresh. After a request it shows the state the item
// reached, not the requested value.
TEST_F(MixerViewModelTest, LaunchAtLoginShowsTheStateTheLoginItemReached) {
  auto model = makeModel();
  login->enabled = true;
  EXPECT_FALSE(model->launchesAtLogin());  // not read until asked
  model->refreshLaunchAtLogin();
  EXPECT_TRUE(model->launchesAtLogin());

  model->setLaunchesAtLogin(false);
  EXPECT_FALSE(model->launchesAtLogin());
  // Awaiting the user's approval: the item stays off.
  login->follows = false;
  model->setLaunchesAtLogin(true);
  EXPECT_FALSE(model->launchesAtLogin());
  EXPECT_EQ(login->requests, (std::vector{false, true}));
}

}  // namespace
}  // namespace velloran
