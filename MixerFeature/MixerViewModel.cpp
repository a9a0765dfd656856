#include "MixerFeature/MixerViewModel.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "Concurrency/Cancellation.hpp"
#include "Concurrency/Executor.hpp"
#include "Domain/MixerRules.hpp"

namespace velloran {

namespace {

// Saves of the volume table are at least this far apart while a run goes on.
constexpr auto kSavePause = std::chrono::milliseconds(500);

}  // namespace

MixerViewModel::MixerViewModel(AudioProcessClient audioProcesses, AppVolumeClient appVolumes,
                               BrowserLinkClient browserLink, VolumeStoreClient volumeStore,
                               LaunchAtLoginClient launchAtLogin,
                               ContinuousClock::duration extensionWait,
                               std::shared_ptr<Clock> clock)
    : audioProcesses_(std::move(audioProcesses)),
      appVolumes_(std::move(appVolumes)),
      browserLink_(std::move(browserLink)),
      volumeStore_(std::move(volumeStore)),
      launchAtLogin_(std::move(launchAtLogin)),
      extensionWait_(extensionWait),
      clock_(clock ? std::move(clock) : continuousClock()) {}

std::optional<std::int64_t> MixerViewModel::queuesRun() const {
  if (!queues_) return std::nullopt;
  return queues_->run;
}

Volume MixerViewModel::volume(const AppID& app) const {
  const auto found = volumes_.find(app);
  return found == volumes_.end() ? Volume::unity : found->second;
}

Volume MixerViewModel::volume(const BrowserTab::ID& tab) const {
  const auto found = tabVolumes_.find(tab);
  return found == tabVolumes_.end() ? Volume::unity : found->second;
}

void MixerViewModel::setLevel(double level, AppID app) {
  setVolume(Volume(level, false), std::move(app));
}

void MixerViewModel::setLevel(double level, BrowserTab::ID tab) {
  setVolume(Volume(level, false), std::move(tab));
}

void MixerViewModel::toggleMute(AppID app) {
  const Volume current = volume(app);
  setVolume(Volume(current.level(), !current.isMuted()), std::move(app));
}

void MixerViewModel::toggleMute(BrowserTab::ID tab) {
  const Volume current = volume(tab);
  setVolume(Volume(current.level(), !current.isMuted()), std::move(tab));
}

void MixerViewModel::setVolume(Volume volume, AppID app) {
  observable_.edit(Field::volumes, volumes_, [&](Volumes& volumes) {
    if (volume.isUnity()) {
      volumes.erase(app);
    } else {
      volumes.insert_or_assign(app, volume);
    }
  });
  observable_.edit(Field::adjustedApps, adjustedApps_,
                   [&](std::unordered_set<AppID>& adjusted) { adjusted.insert(app); });
  refreshRows();
  // The change goes out as set, unity included, so the client drops what it applied before.
  if (queues_) queues_->changes.yield(Change::app(app, volume));
  // An observer may have touched the queues meanwhile: look again.
  if (queues_) queues_->saves.yield(SaveRequest{});
}

void MixerViewModel::setVolume(Volume volume, BrowserTab::ID tab) {
  // Only a tab that the browser reported can be set; a stale row's gesture does nothing.
  const auto browser = browserTabs_.find(tab.browser);
  if (browser == browserTabs_.end() ||
      std::none_of(browser->second.begin(), browser->second.end(),
                   [&](const BrowserTab& known) { return known.id == tab; })) {
    return;
  }
  observable_.edit(Field::tabVolumes, tabVolumes_, [&](TabVolumes& volumes) {
    if (volume.isUnity()) {
      volumes.erase(tab);
    } else {
      volumes.insert_or_assign(tab, volume);
    }
  });
  observable_.edit(Field::adjustedBrowsers, adjustedBrowsers_,
                   [&](std::unordered_set<AppID>& adjusted) { adjusted.insert(tab.browser); });
  refreshRows();
  // The browser link takes a browser's tab volumes whole; tab volumes are never saved.
  if (queues_) queues_->changes.yield(Change::tabs(tab.browser, tabGains(tab.browser)));
}

bool MixerViewModel::shouldInviteExtension(const AppID& app) const {
  if (!hasWaitedForExtensions_) return false;
  if (!browserLink_.extensionPage) return false;
  if (!browserLink_.extensionBrowsers.contains(app)) return false;
  // Any tab map entry means an extension of that browser is connected.
  return !browserTabs_.contains(app);
}

void MixerViewModel::setLaunchesAtLogin(bool enabled) {
  launchAtLogin_.setEnabled(enabled);
  // The login item may stay off (awaiting the user's approval): show what it reached.
  observable_.assign(Field::launchesAtLogin, launchesAtLogin_, launchAtLogin_.isEnabled());
}

void MixerViewModel::refreshLaunchAtLogin() {
  observable_.assign(Field::launchesAtLogin, launchesAtLogin_, launchAtLogin_.isEnabled());
}

void MixerViewModel::refreshRows() {
  auto visibleTabs = MixerRules::visibleTabs(browserTabs_, tabVolumes_);
  auto visibleApps = MixerRules::visibleApps(audioApps_, volumes_, visibleTabs);
  // Unchanged rows stay silent, so the window doesn't redraw them.
  observable_.assign(Field::tabs, tabs_, std::move(visibleTabs));
  observable_.assign(Field::apps, apps_, std::move(visibleApps));
}

void MixerViewModel::restoreSavedVolumes() {
  const Volumes saved = volumeStore_.load();
  for (const auto& entry : saved) {
    // A volume the user set (or an earlier run restored) is newer than the stored one.
    if (adjustedApps_.contains(entry.first) || entry.second.isUnity()) continue;
    observable_.edit(Field::volumes, volumes_, [&](Volumes& volumes) {
      volumes.insert_or_assign(entry.first, entry.second);
    });
    observable_.edit(Field::adjustedApps, adjustedApps_,
                     [&](std::unordered_set<AppID>& adjusted) { adjusted.insert(entry.first); });
  }
  refreshRows();
}

MixerViewModel::TabGains MixerViewModel::tabGains(const AppID& browser) const {
  TabGains gains;
  for (const auto& entry : tabVolumes_) {
    if (entry.first.browser == browser) gains.emplace(entry.first.tab, entry.second);
  }
  return gains;
}

void MixerViewModel::finishRun(std::int64_t run) {
  // A newer run that started meanwhile keeps its queues.
  if (queues_ && queues_->run == run) observable_.replace(Field::queues, queues_, std::nullopt);
}

Task<void> MixerViewModel::run() {
  co_await hopTo(mainExecutor());

  observable_.edit(Field::runCount, runCount_, [](std::int64_t& count) { ++count; });
  const std::int64_t number = runCount_;

  auto changeQueue = AsyncStream<Change>::makeStream(BufferingPolicy::unbounded());
  // At most one save request waits: requests made during a pause merge into one.
  auto saveQueue = AsyncStream<SaveRequest>::makeStream(BufferingPolicy::newest(1));
  observable_.replace(Field::queues, queues_, Queues{number, changeQueue.second, saveQueue.second});

  restoreSavedVolumes();
  saveQueue.second.yield(SaveRequest{});
  // The clients learn every volume adjusted so far before any gesture of this run; applications
  // set back to unity are sent unity, browsers without adjusted tabs an empty map.
  for (const AppID& app : adjustedApps_) changeQueue.second.yield(Change::app(app, volume(app)));
  for (const AppID& browser : adjustedBrowsers_) {
    changeQueue.second.yield(Change::tabs(browser, tabGains(browser)));
  }

  auto& changes = changeQueue.first;
  auto& saves = saveQueue.first;
  co_await withDiscardingTaskGroup([this, &changes, &saves](TaskGroup& group) {
    const auto main = mainExecutor();
    group.addTask(main, applyChanges(std::move(changes)));
    group.addTask(main, throttleSaves(std::move(saves)));
    group.addTask(main, watchPermission());
    group.addTask(main, watchTabs());
    group.addTask(main, waitForExtensions());
    return watchApps(group);
  });

  finishRun(number);
}

Task<void> MixerViewModel::applyChanges(AsyncStream<Change> changes) {
  // One change in flight at a time, in queue order, never merged: every slider step reaches the
  // client. After cancellation the queue still hands out what it holds, so nothing queued is lost.
  while (auto change = co_await changes.next()) {
    try {
      if (auto* app = std::get_if<Change::App>(&change->value)) {
        co_await appVolumes_.setVolume(app->app, app->volume);
      } else {
        auto& tabs = std::get<Change::TabsOf>(change->value);
        co_await browserLink_.setTabVolumes(tabs.browser, tabs.gains);
      }
    } catch (const CancellationError&) {
      // A call cut short by the end of the run; the changes after it are still applied.
    }
  }
}

Task<void> MixerViewModel::throttleSaves(AsyncStream<SaveRequest> saves) {
  while (co_await saves.next()) {
    volumeStore_.save(volumes_);
    try {
      co_await sleep(kSavePause, *clock_);
    } catch (const CancellationError&) {
      // The run is ending: serve what is waiting, then make the last save.
    }
  }
  volumeStore_.save(volumes_);
}

Task<void> MixerViewModel::watchPermission() {
  auto stream = appVolumes_.permissionDenied();
  while (auto denied = co_await stream.next()) {
    observable_.assign(Field::isPermissionMissing, isPermissionMissing_, *denied);
  }
}

Task<void> MixerViewModel::watchTabs() {
  auto stream = browserLink_.tabs();
  while (auto map = co_await stream.next()) {
    observable_.assign(Field::browserTabs, browserTabs_, std::move(*map));
    std::unordered_set<BrowserTab::ID> present;
    for (const auto& browser : browserTabs_) {
      for (const auto& tab : browser.second) present.insert(tab.id);
    }
    // A tab that left forgets its volume and comes back at unity. The browser link isn't told:
    // the tab is gone there too.
    TabVolumes kept;
    for (const auto& entry : tabVolumes_) {
      if (present.contains(entry.first)) kept.insert(entry);
    }
    observable_.assign(Field::tabVolumes, tabVolumes_, std::move(kept));
    refreshRows();
  }
}

Task<void> MixerViewModel::waitForExtensions() {
  try {
    co_await sleep(extensionWait_, *clock_);
  } catch (const CancellationError&) {
    // Checked below.
  }
  // A run that ends early doesn't show the invitation.
  if (!isCancelled()) {
    observable_.assign(Field::hasWaitedForExtensions, hasWaitedForExtensions_, true);
  }
}

Task<void> MixerViewModel::watchApps(TaskGroup& group) {
  auto stream = audioProcesses_.apps();
  while (auto list = co_await stream.next()) {
    observable_.assign(Field::audioApps, audioApps_, std::move(*list));
    refreshRows();
  }
  // Without the application list the mixer has nothing to show: the whole run ends.
  group.cancelAll();
}

}  // namespace velloran
