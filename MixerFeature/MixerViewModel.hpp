#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "Concurrency/AsyncStream.hpp"
#include "Concurrency/Clock.hpp"
#include "Concurrency/Task.hpp"
#include "Concurrency/TaskGroup.hpp"
#include "Domain/AppID.hpp"
#include "Domain/AudioApp.hpp"
#include "Domain/BrowserTab.hpp"
#include "Domain/ClientRecords.hpp"
#include "Domain/Volume.hpp"
#include "MixerFeature/Observable.hpp"
#include "Platform/Foundation/URL.hpp"

namespace velloran {

// The mixer's central logic: it keeps the latest application list and tab map, the volumes the
// user has set and the rows the window shows; it turns gestures into stored volumes and hands each
// change to its current run, which applies it through the clients and saves the application
// volumes. It also restores the saved volumes, decides where the extension invitation shows and
// keeps the launch-at-login switch.
//
// One long-lived object on the main thread: every operation, every run and its destruction happen
// there. The views read the fields below and hear of their changes through `observable()`:
// assigning a whole value that equals the current one is silent, while an edit in place (one map
// entry set or removed, a set insertion, the run counter's increment) always notifies.
class MixerViewModel {
 public:
  // The observed fields, one name each.
  enum class Field {
    apps,
    tabs,
    volumes,
    tabVolumes,
    isPermissionMissing,
    launchesAtLogin,
    hasWaitedForExtensions,
    audioApps,
    browserTabs,
    adjustedApps,
    adjustedBrowsers,
    queues,
    runCount,
  };

  using Tabs = BrowserLinkClient::Tabs;
  using Volumes = VolumeStoreClient::Volumes;
  using TabVolumes = std::unordered_map<BrowserTab::ID, Volume>;
  // A browser's tab volumes by the browser's own tab number.
  using TabGains = BrowserLinkClient::TabVolumes;

  // Nothing is loaded, read or started here; the app passes an extension wait of 35 seconds.
  // `clock` times the save pause and the extension wait.
  MixerViewModel(AudioProcessClient audioProcesses, AppVolumeClient appVolumes,
                 BrowserLinkClient browserLink, VolumeStoreClient volumeStore,
                 LaunchAtLoginClient launchAtLogin, ContinuousClock::duration extensionWait,
                 std::shared_ptr<Clock> clock = continuousClock());
  MixerViewModel(const MixerViewModel&) = delete;
  MixerViewModel& operator=(const MixerViewModel&) = delete;

  Observable<Field>& observable() { return observable_; }

  // The application rows, in display order.
  const std::vector<AudioApp>& apps() const { return apps_; }
  // The tab rows under each browser row.
  const Tabs& tabs() const { return tabs_; }
  // The application volumes that differ from unity.
  const Volumes& volumes() const { return volumes_; }
  // The tab volumes that differ from unity; kept in memory only.
  const TabVolumes& tabVolumes() const { return tabVolumes_; }
  // Audio capture seems denied: the window shows the permission banner.
  bool isPermissionMissing() const { return isPermissionMissing_; }
  // The login item's state as last read.
  bool launchesAtLogin() const { return launchesAtLogin_; }
  // The extension wait of some run has passed; never cleared.
  bool hasWaitedForExtensions() const { return hasWaitedForExtensions_; }
  // The latest application list, unfiltered.
  const std::vector<AudioApp>& audioApps() const { return audioApps_; }
  // The latest tab map, unfiltered.
  const Tabs& browserTabs() const { return browserTabs_; }
  // Every application whose volume was set or restored since the object was built.
  const std::unordered_set<AppID>& adjustedApps() const { return adjustedApps_; }
  // Every browser one of whose tab volumes was set since the object was built.
  const std::unordered_set<AppID>& adjustedBrowsers() const { return adjustedBrowsers_; }
  // The number of the run whose queues receive the gestures; none between runs.
  std::optional<std::int64_t> queuesRun() const;
  // The number of runs started.
  std::int64_t runCount() const { return runCount_; }

  // The stored volume, or unity when there is none.
  Volume volume(const AppID& app) const;
  Volume volume(const BrowserTab::ID& tab) const;

  // Slider: the clamped level, unmuted, whatever the volume was.
  //
  // The gestures take identities by value: a view passes the identity of a row it reads from this
  // object, and the rows are replaced while the gesture is still using it.
  void setLevel(double level, AppID app);
  void setLevel(double level, BrowserTab::ID tab);
  // Icon button: the current level with the mute flag flipped.
  void toggleMute(AppID app);
  void toggleMute(BrowserTab::ID tab);

  // Stores one application volume (unity removes the entry), refreshes the rows and hands the
  // change and a save request to the current run, if any.
  void setVolume(Volume volume, AppID app);
  // The same for a tab the latest tab map holds (others are ignored); tab volumes are not saved.
  void setVolume(Volume volume, BrowserTab::ID tab);

  // Whether the invitation to install the extension shows under the row of `app`.
  bool shouldInviteExtension(const AppID& app) const;
  // The extension's store page.
  const std::optional<URL>& extensionPage() const { return browserLink_.extensionPage; }

  // Switches the login item, then shows the state it actually reached.
  void setLaunchesAtLogin(bool enabled);
  void refreshLaunchAtLogin();

  // Connects the object to its clients until the calling task is cancelled or the application
  // list ends. Restores the saved volumes, sends every volume adjusted so far, then applies the
  // gestures in order and saves the application volumes at most every half second (and once more
  // at the end). May be called again for a new run; a newer run takes over the gestures.
  Task<void> run();

 private:
  // One volume change for the clients.
  struct Change {
    // The new volume of one application.
    struct App {
      AppID app;
      Volume volume;
    };
    // Every non-unity tab volume of one browser.
    struct TabsOf {
      AppID browser;
      TabGains gains;
    };
    std::variant<App, TabsOf> value;

    static Change app(AppID app, Volume volume) { return {App{std::move(app), volume}}; }
    static Change tabs(AppID browser, TabGains gains) {
      return {TabsOf{std::move(browser), std::move(gains)}};
    }
  };
  struct SaveRequest {};
  // The producer ends of the queues of the run in progress.
  struct Queues {
    std::int64_t run = 0;
    AsyncStream<Change>::Continuation changes;
    AsyncStream<SaveRequest>::Continuation saves;
  };

  void refreshRows();
  void restoreSavedVolumes();
  TabGains tabGains(const AppID& browser) const;
  void finishRun(std::int64_t run);

  Task<void> applyChanges(AsyncStream<Change> changes);
  Task<void> throttleSaves(AsyncStream<SaveRequest> saves);
  Task<void> watchPermission();
  Task<void> watchTabs();
  Task<void> waitForExtensions();
  Task<void> watchApps(TaskGroup& group);

  Observable<Field> observable_;

  std::vector<AudioApp> apps_;
  Tabs tabs_;
  Volumes volumes_;
  TabVolumes tabVolumes_;
  bool isPermissionMissing_ = false;
  bool launchesAtLogin_ = false;
  bool hasWaitedForExtensions_ = false;
  std::vector<AudioApp> audioApps_;
  Tabs browserTabs_;
  std::unordered_set<AppID> adjustedApps_;
  std::unordered_set<AppID> adjustedBrowsers_;
  std::optional<Queues> queues_;
  std::int64_t runCount_ = 0;

  const AudioProcessClient audioProcesses_;
  const AppVolumeClient appVolumes_;
  const BrowserLinkClient browserLink_;
  const VolumeStoreClient volumeStore_;
  const LaunchAtLoginClient launchAtLogin_;
  const ContinuousClock::duration extensionWait_;
  const std::shared_ptr<Clock> clock_;
};

}  // namespace velloran
